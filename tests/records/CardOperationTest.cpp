// The card operations every request protocol and the test dialog share, with a
// fake door lock device and a real Client.mdb.

#include "records/CardOperationLockUnit.h"
#include "records/CardOperationUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/BaseDoorlockUnit.h"
#include "shell/LogFileUnit.h"
#include "tests/support/TestSupport.h"

#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace testsupport;

using TRows = std::vector<std::vector<std::string>>;

// Whether another thread finds the card operation lock taken right now.
bool CardOperationLockTaken() {
    return std::async(std::launch::async,
                      [] {
                          if (!CardOperationLock.try_lock()) {
                              return true;
                          }
                          CardOperationLock.unlock();
                          return false;
                      })
        .get();
}

// Records each call, whether the lock was held during it, and answers as told.
class TFakeDoorlock : public TBaseDoorlock {
public:
    bool WriteCard(const std::string& RegisterId, const std::string& BuildingCode,
                   const std::string& FloorCode, const std::string& RoomCode, const std::string& GuestName,
                   TDateTime CheckInTime, TDateTime CheckInTime2, TDateTime CheckOutTime,
                   TDateTime CheckOutTime2, bool IsCopy, std::int64_t& CardNo) override {
        Calls.push_back(RegisterId + "|" + BuildingCode + "|" + FloorCode + "|" + RoomCode + "|" + GuestName +
                        "|" + FormatDateTime("yyyy-mm-dd hh:nn:ss", CheckInTime) + "|" +
                        FormatDateTime("yyyy-mm-dd hh:nn:ss", CheckInTime2) + "|" +
                        FormatDateTime("yyyy-mm-dd hh:nn:ss", CheckOutTime) + "|" +
                        FormatDateTime("yyyy-mm-dd hh:nn:ss", CheckOutTime2) + "|" +
                        (IsCopy ? "copy" : "new"));
        return Outcome(CardNo);
    }
    bool ReadCard(std::int64_t& CardNo) override {
        Calls.emplace_back("read");
        return Outcome(CardNo);
    }
    bool EraseCard() override {
        Calls.emplace_back("erase");
        std::int64_t unused = 0;
        return Outcome(unused);
    }

    std::vector<std::string> Calls;
    std::vector<bool> LockHeld;
    bool Succeed = true;
    bool Raise = false;

private:
    bool Outcome(std::int64_t& cardNo) {
        LockHeld.push_back(CardOperationLockTaken());
        if (Raise) {
            throw std::runtime_error("device failure");
        }
        // A failing device that still scribbles on the number must not leak it.
        cardNo = Succeed ? 101080715 : 999;
        return Succeed;
    }
};

class CardOperationTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetClockForTesting([] { return EncodeDateTime(2008, 7, 15, 9, 5, 7); });
        LogFile = &FLog;
        FSettings.Load();
        SystemSettings = &FSettings;
        DoorlockDevice = &FDevice;
        CreateClientDb(FFolder.File("Client.mdb"));
        StartDoorlockRecordManager(FFolder.Path());
    }
    void TearDown() override {
        StopDoorlockRecordManager();
        DoorlockDevice = nullptr;
        SystemSettings = nullptr;
        LogFile = nullptr;
        SetClockForTesting({});
    }

    void UseSettings(bool useNativeDb, int delayMinutes, int delayMinutes2) {
        TSysOptionValues values = FSettings.Values();
        values.UseNativeDoorlockDb = useNativeDb;
        values.SaveDoorlockRecord = true;
        values.DelayMinutes = delayMinutes;
        values.DelayMinutes2 = delayMinutes2;
        FSettings.SetValues(values);
    }

    static TIssueCardRequest Request(bool applyDelays) {
        TIssueCardRequest request;
        request.RegisterId = "R100";
        request.BuildingCode = "00";
        request.FloorCode = "01";
        request.RoomCode = "02";
        request.GuestName = "张三";
        request.CheckInTime = EncodeDateTime(2008, 7, 15, 14, 0, 0);
        request.CheckOutTime = EncodeDateTime(2008, 7, 16, 12, 0, 0);
        request.IsCopy = false;
        request.ApplyDelays = applyDelays;
        return request;
    }

    // RegisterId, CardNo, RoomNo, LastCheckInTime, CheckInTime, CheckOutTime, GuestName.
    TRows Records() const {
        return QueryDb(FFolder.File("Client.mdb"),
                       "select RegisterId, CardNo, RoomNo, LastCheckInTime, CheckInTime, CheckOutTime, "
                       "GuestName from T_IssueCardRecord order by Id");
    }

    TTempDataFolder FFolder;
    TLogFile FLog{FFolder.File("test.LOG")};
    TSysOption FSettings{FFolder.File("Option.ini")};
    TFakeDoorlock FDevice;
};

TEST_F(CardOperationTest, IssueWritesUnderTheLockWithOrWithoutTheDelays) {
    struct TCase {
        const char* Name;
        bool ApplyDelays;
        const char* CheckIn;
        const char* CheckOut;
    };
    const TCase cases[] = {
        {"a PMS request's times move", true, "2008-07-15 13:30:00", "2008-07-16 13:00:00"},
        {"typed times are written as typed", false, "2008-07-15 14:00:00", "2008-07-16 12:00:00"},
    };
    UseSettings(false, 30, 60);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FDevice.Calls.clear();
        FDevice.LockHeld.clear();
        const TCardOperationResult result = IssueCardOperation(Request(c.ApplyDelays));
        EXPECT_TRUE(result.Succeeded);
        EXPECT_EQ(result.CardNo, 101080715);
        const std::string in = c.CheckIn, out = c.CheckOut;
        EXPECT_EQ(FDevice.Calls, std::vector<std::string>{"R100|00|01|02|张三|" + in + "|" + in + "|" + out +
                                                          "|" + out + "|new"});
        EXPECT_EQ(FDevice.LockHeld, std::vector<bool>{true});
        EXPECT_FALSE(CardOperationLockTaken());
        ASSERT_FALSE(Records().empty());
        EXPECT_EQ(Records().back(),
                  (std::vector<std::string>{"R100", "101080715", "000102", in, in, out, "张三"}));
    }
}

TEST_F(CardOperationTest, WithTheRoomTableTheCardCarriesNowLessTheDelayAndTheRecordTheShiftedRequest) {
    UseSettings(true, 45, 0);
    const TCardOperationResult result = IssueCardOperation(Request(true));
    ASSERT_TRUE(result.Succeeded);
    // T is now minus DelayMinutes; the stored fallback is the request's time minus the same.
    EXPECT_EQ(Records(), (TRows{{"R100", "101080715", "000102", "2008-07-15 08:20:07", "2008-07-15 13:15:00",
                                 "2008-07-16 12:00:00", "张三"}}));
}

TEST_F(CardOperationTest, WithoutADeviceTheWriteFailsAndTheRecordIsStillStored) {
    UseSettings(false, 0, 0);
    DoorlockDevice = nullptr;
    const TCardOperationResult result = IssueCardOperation(Request(true));
    EXPECT_FALSE(result.Succeeded);
    EXPECT_EQ(result.CardNo, 0);
    EXPECT_EQ(Records(), (TRows{{"R100", "0", "000102", "2008-07-15 14:00:00", "2008-07-15 14:00:00",
                                 "2008-07-16 12:00:00", "张三"}}));
    EXPECT_FALSE(ReadCardOperation().Succeeded);
    EXPECT_FALSE(EraseCardOperation());
}

TEST_F(CardOperationTest, AFailedWriteGivesCardZeroAndADeviceErrorLeavesWithTheLockReleased) {
    UseSettings(false, 0, 0);
    FDevice.Succeed = false;
    const TCardOperationResult failed = IssueCardOperation(Request(true));
    EXPECT_FALSE(failed.Succeeded);
    EXPECT_EQ(failed.CardNo, 0);
    EXPECT_EQ(Records().size(), 1u);

    FDevice.Raise = true;
    EXPECT_THROW(IssueCardOperation(Request(true)), std::runtime_error);
    EXPECT_THROW(ReadCardOperation(), std::runtime_error);
    EXPECT_THROW(EraseCardOperation(), std::runtime_error);
    EXPECT_FALSE(CardOperationLockTaken());
    EXPECT_EQ(Records().size(), 1u) << "the store steps after a raising write do not run";
}

TEST_F(CardOperationTest, ReadAndEraseRunUnderTheLock) {
    const TCardOperationResult read = ReadCardOperation();
    EXPECT_TRUE(read.Succeeded);
    EXPECT_EQ(read.CardNo, 101080715);
    EXPECT_TRUE(EraseCardOperation());
    FDevice.Succeed = false;
    const TCardOperationResult failed = ReadCardOperation();
    EXPECT_FALSE(failed.Succeeded);
    EXPECT_EQ(failed.CardNo, 0);
    EXPECT_FALSE(EraseCardOperation());
    EXPECT_EQ(FDevice.Calls, (std::vector<std::string>{"read", "erase", "read", "erase"}));
    EXPECT_EQ(FDevice.LockHeld, std::vector<bool>(4, true));
    EXPECT_FALSE(CardOperationLockTaken());
}

} // namespace
