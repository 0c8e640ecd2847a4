// SPDX-License-Identifier: Apache-2.0
// A primary with a streaming standby made by pg_basebackup, as a hotel group runs it: a
// desk on a standby spools and alarms; with several hosts and target_session_attrs=
// read-write a desk rides out the primary's stop and the standby's promotion.

#include "base/OperatorAlarmUnit.h"
#include "log/LogFileUnit.h"
#include "records/CheckInTimeRuleUnit.h"
#include "records/DbConnectionUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/SysOptionUnit.h"
#include "tests/support/PgTestServer.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

using TRows = std::vector<std::vector<std::string>>;

// The database's URI on another server of the same cluster: host:port replaced by hosts.
std::string OnHosts(const TPgTestDatabase& db, const TPgTestServer& primary, const std::string& hosts) {
    const std::string& uri = db.Uri();
    const std::string primaryHost = "@127.0.0.1:" + primary.Port() + "/";
    const std::size_t at = uri.find(primaryHost);
    return uri.substr(0, at) + "@" + hosts + "/" + uri.substr(at + primaryHost.size());
}

// Waits up to a minute for done; false when it never came.
bool Eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

class StoreFailoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogFile = &FLog;
        ResetOperatorAlarmsForTesting();
        FSettings.UseNativeDoorlockDb = true;
        FSettings.SaveDoorlockRecord = true;
        FSettings.RoomLockTimeout = 10;
    }
    void TearDown() override {
        FStore.reset();
        ResetOperatorAlarmsForTesting();
        LogFile = nullptr;
    }

    void Start(const std::string& connection) {
        FStore = StartDoorlockRecordManager(FFolder.Path(), TStoreConnection{connection, 2, 2, 1});
    }

    TCheckInRuleResult Issue(const std::string& roomNo, bool isCopy, std::int64_t cardNo) {
        TCheckInRuleInput input;
        input.RoomNo = roomNo;
        input.IsCopy = isCopy;
        input.CheckOutTime = DbTextToDateTime("2030-07-16 12:00:00");
        input.RegisterId = "R-" + std::to_string(cardNo);
        return ApplyCheckInTimeRule(input, FSettings, FStore.get(),
                                    [cardNo](TDateTime, std::int64_t& written) {
                                        written = cardNo;
                                        return true;
                                    });
    }

    TTempDataFolder FFolder;
    TLogFile FLog{FFolder.File("test.LOG")};
    TSysOptionValues FSettings;
    std::unique_ptr<TDoorlockRecordManager> FStore;
};

TEST_F(StoreFailoverTest, ADeskOnAStandbySpoolsAndAlarmsUntilItIsPromoted) {
    TPgTestServer primary;
    TPgTestDatabase db(primary.AdminUri());
    TPgTestServer standby(primary);
    const std::string onStandby = OnHosts(db, primary, "127.0.0.1:" + standby.Port());
    Start(onStandby);

    const TCheckInRuleResult result = Issue("2781", false, 4711);
    EXPECT_TRUE(result.Written); // the card, whatever the store
    EXPECT_NE(result.StoreError.find("read-only"), std::string::npos) << result.StoreError;
    EXPECT_EQ(FStore->SpooledCount(), 2u); // the room's time and the record
    EXPECT_TRUE(OperatorAlarmRaised("room-store"));
    EXPECT_EQ(PgQuery(onStandby, "select count(*) from T_IssueCardRecord"), (TRows{{"0"}}));

    standby.Promote();
    ASSERT_TRUE(Eventually([&] { return FStore->SpooledCount() == 0; }));
    EXPECT_FALSE(OperatorAlarmRaised("room-store"));
    EXPECT_EQ(PgQuery(onStandby, "select CardNo from T_IssueCardRecord"), (TRows{{"4711"}}));
    EXPECT_EQ(PgQuery(onStandby, "select count(*) from T_Room where RoomNo = '2781'"), (TRows{{"1"}}));
}

TEST_F(StoreFailoverTest, PrimaryStoppedAndStandbyPromotedMidStreamLosesNothingAndWritesNothingTwice) {
    TPgTestServer primary;
    TPgTestDatabase db(primary.AdminUri());
    TPgTestServer standby(primary);
    // Both hosts; libpq takes the one that takes writes.
    Start(OnHosts(db, primary, "127.0.0.1:" + primary.Port() + ",127.0.0.1:" + standby.Port()) +
          "?target_session_attrs=read-write");
    const std::string onStandby = OnHosts(db, primary, "127.0.0.1:" + standby.Port());

    // Rooms with a hot spot, new keys and copies, one desk's stream.
    constexpr int Issues = 30;
    std::atomic<int> issued{0};
    std::size_t mostSpooled = 0;
    std::vector<std::int64_t> answered; // cards whose key was answered (a 200)
    std::thread desk([&] {
        for (int i = 0; i < Issues; ++i) {
            const std::string room = i % 3 == 0 ? "2781" : "27" + std::to_string(80 + i % 5);
            if (Issue(room, i % 4 == 3, 5000 + i).Written) {
                answered.push_back(5000 + i);
            }
            mostSpooled = std::max(mostSpooled, FStore->SpooledCount());
            ++issued;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const bool stopped = Eventually([&] { return issued >= 8; });
    if (stopped) {
        primary.Halt();
    }
    const bool promoted = stopped && Eventually([&] { return issued >= 16; });
    if (promoted) {
        standby.Promote();
    }
    desk.join();
    ASSERT_TRUE(promoted);
    ASSERT_TRUE(Eventually([&] { return FStore->SpooledCount() == 0; }));

    EXPECT_GT(mostSpooled, 0u); // the outage was met
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(Issues));
    std::map<std::int64_t, int> stored; // card number: its records
    for (const auto& row :
         PgQuery(onStandby, "select CardNo, count(*) from T_IssueCardRecord group by CardNo")) {
        stored[std::stoll(row[0])] = std::stoi(row[1]);
    }
    std::map<std::int64_t, int> once;
    for (const std::int64_t card : answered) {
        once[card] = 1;
    }
    EXPECT_EQ(stored, once);
}

} // namespace
