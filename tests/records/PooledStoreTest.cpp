// SPDX-License-Identifier: Apache-2.0
// The shared store behind PgBouncer in transaction mode, as a hotel group runs it: the
// room lock's turns, every record committed, and hotels kept apart in one database.

#include "log/LogFileUnit.h"
#include "records/CardRecordReaderUnit.h"
#include "records/CheckInTimeRuleUnit.h"
#include "records/DbConnectionUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/SysOptionUnit.h"
#include "tests/support/PgTestServer.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

using TRows = std::vector<std::vector<std::string>>;

// A 30-minute DelayMinutes moves a check-in back: an issue at 14:00 carries 13:30, as the hotel
// test traces. RoomLockTimeout bounds how long a desk waits for a room held by another desk.
TSysOptionValues RoomTableSettings() {
    TSysOptionValues values;
    values.UseNativeDoorlockDb = true;
    values.SaveDoorlockRecord = true;
    values.DelayMinutes = 30;
    values.RoomLockTimeout = 30;
    return values;
}

// Check-out far in the future, so every stay is still running. IsCopy chooses between a new card
// and a copy that takes the room's stored time.
TCheckInRuleInput Room(const std::string& roomNo, bool isCopy) {
    TCheckInRuleInput input;
    input.RoomNo = roomNo;
    input.IsCopy = isCopy;
    input.FallbackCheckInTime = DbTextToDateTime("2008-07-15 12:00:00");
    input.CheckOutTime = DbTextToDateTime("2030-07-16 12:00:00");
    input.RegisterId = "R-1";
    input.GuestName = "张三";
    return input;
}

// A desk of its own: its data folder (the spool) and its store on connection.
struct TDesk {
    // Folder is declared before Store, so it is built first. Its path therefore exists when the
    // store starts, and it is removed only after the store is gone.
    explicit TDesk(const std::string& connection)
        : Store(StartDoorlockRecordManager(Folder.Path(), TStoreConnection{connection, 3, 5, 2})) {}
    TTempDataFolder Folder;
    std::unique_ptr<TDoorlockRecordManager> Store;
};

class PooledStoreTest : public ::testing::Test {
protected:
    // Points the global log at a file in the fixture's own folder. TearDown clears it again,
    // together with the test clock.
    void SetUp() override { LogFile = &FLog; }
    void TearDown() override {
        SetClockForTesting({});
        LogFile = nullptr;
    }

    TTempDataFolder FFolder;
    TLogFile FLog{FFolder.File("test.LOG")};
};

TEST_F(PooledStoreTest, TwoDesksForOneRoomTakeTurnsAndEveryRecordIsCommitted) {
    TPgTestDatabase db;
    // Fewer server sessions than clients: the pooler hands each transaction whichever is free.
    TPgPooler pooler(PgTestServerUri(), 3);
    const std::string uri = pooler.Through(db.Uri());
    TDesk desks[2]{TDesk(uri), TDesk(uri)};
    const TSysOptionValues settings = RoomTableSettings();
    constexpr int IssuesPerDesk = 6;

    // inside counts callers inside the encoder callback at once. overlaps counts each entry that
    // found another already there, so zero means the two desks never wrote room 2781 together.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<bool> done{false};
    std::vector<std::string> storeErrors[2];
    std::vector<std::thread> threads;
    threads.reserve(2);
    for (int desk = 0; desk < 2; ++desk) {
        threads.emplace_back([&, desk] {
            for (int i = 0; i < IssuesPerDesk; ++i) {
                // Odd i is a copy, so each desk alternates new cards and copies of the same room.
                const TCheckInRuleResult result = ApplyCheckInTimeRule(
                    Room("2781", i % 2 == 1), settings, desks[desk].Store.get(),
                    [&](TDateTime, std::int64_t& cardNo) {
                        if (inside.fetch_add(1) != 0) {
                            ++overlaps;
                        }
                        // Stands for the encoder's time. It widens the window in which an overlap
                        // would show.
                        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the encoder
                        --inside;
                        // Gives numbers 1000–1005 and 2000–2005, all distinct. The group-by can
                        // then show each record committed exactly once.
                        cardNo = 1000 * (desk + 1) + i;
                        return true;
                    });
                EXPECT_TRUE(result.Written);
                // An empty string means the record was stored without error.
                storeErrors[desk].push_back(result.StoreError);
            }
        });
    }
    // The records dialog reads meanwhile: its read-only transactions reach no desk's write.
    std::int64_t reads = 0;
    // Keeps counting records while the desks write. It stops only after done, which is set once
    // both desk threads have joined.
    std::thread reader([&] {
        TCardRecordSource source;
        source.Server = TStoreConnection{uri};
        TCardRecordReader records(source);
        while (!done) {
            records.Count({});
            ++reads;
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    done = true;
    reader.join();

    EXPECT_EQ(overlaps, 0);
    EXPECT_GT(reads, 0);
    for (int desk = 0; desk < 2; ++desk) {
        // Six empty strings: no issue of either desk met a store error.
        EXPECT_EQ(storeErrors[desk], std::vector<std::string>(IssuesPerDesk)) << "desk " << desk;
        // Nothing waits in either desk's spool, so every record reached the database directly.
        EXPECT_EQ(desks[desk].Store->SpooledCount(), 0u);
    }
    const TRows cards = db.Query("select CardNo, count(*) from T_IssueCardRecord group by CardNo");
    EXPECT_EQ(cards.size(), 2u * IssuesPerDesk);
    for (const auto& card : cards) {
        EXPECT_EQ(card[1], "1") << card[0];
    }
    EXPECT_EQ(db.Query("select count(*) from T_Room"), (TRows{{"1"}}));
    // No lock is left behind on any server session.
    EXPECT_EQ(db.Query("select count(*) from pg_locks where locktype = 'advisory'"), (TRows{{"0"}}));
}

// A hotel: a role whose default search_path names its own schema, with the store's tables.
class THotel {
public:
    // The role's name and password are built from the database's own. The URI keeps the host part
    // after '@' with the new credentials. Setting search_path to the role's schema makes the
    // store's unqualified table names land there.
    THotel(const TPgTestDatabase& db, const std::string& name)
        : FDb(db), FRole(db.Name() + "_" + name), FPassword(db.Password() + name),
          FUri("postgresql://" + FRole + ":" + FPassword + "@" + db.Uri().substr(db.Uri().find('@') + 1)) {
        db.Exec("create role " + FRole + " login password '" + FPassword + "'; create schema " + FRole +
                " authorization " + FRole + "; alter role " + FRole + " set search_path = " + FRole +
                "; grant connect on database " + db.Name() + " to " + FRole);
        // Runs as the hotel role, so the tables are created in its schema.
        PgExec(FUri, ReadFileText(SourceDir() + "/records/ClientPg.sql"));
    }
    // Errors are swallowed, so a failed drop cannot throw out of a destructor.
    ~THotel() {
        try {
            FDb.Exec("drop owned by " + FRole + "; drop role " + FRole);
        } catch (const std::exception&) {
            // The database goes with the test anyway.
        }
    }
    // Each THotel drops its role on destruction, so a copy would drop it twice.
    THotel(const THotel&) = delete;
    THotel& operator=(const THotel&) = delete;

    const std::string& Uri() const { return FUri; }
    TRows Query(const std::string& sql) const { return PgQuery(FUri, sql); }

private:
    // A reference: the database must outlive the hotel, which the test ensures by declaring db
    // first.
    const TPgTestDatabase& FDb;
    std::string FRole;
    std::string FPassword;
    std::string FUri;
};

TEST_F(PooledStoreTest, TwoHotelsInOneDatabaseBehindThePoolerNeverShareACheckInTime) {
    TPgTestDatabase db;
    // Both hotels' connections share two server sessions, so one session serves both roles in
    // turn.
    TPgPooler pooler(PgTestServerUri(), 2);
    THotel hotelA(db, "a");
    THotel hotelB(db, "b");
    TDesk deskA(pooler.Through(hotelA.Uri()));
    TDesk deskB(pooler.Through(hotelB.Uri()));
    const TSysOptionValues settings = RoomTableSettings();
    // Sets the clock for this issue only, then returns the card's check-in time as text.
    const auto issue = [&](TDesk& desk, bool isCopy, const char* now) {
        SetClockForTesting([now] { return DbTextToDateTime(now); });
        return DateTimeToDbText(ApplyCheckInTimeRule(Room("2781", isCopy), settings, desk.Store.get(),
                                                     [](TDateTime, std::int64_t& cardNo) {
                                                         cardNo = 1;
                                                         return true;
                                                     })
                                    .CardCheckInTime);
    };

    // 14:00 less the 30 delay minutes gives 13:30; hotel B's 16:00 gives 15:30 the same way.
    EXPECT_EQ(issue(deskA, false, "2008-07-15 14:00:00"), "2008-07-15 13:30:00");
    EXPECT_EQ(issue(deskB, false, "2008-07-15 16:00:00"), "2008-07-15 15:30:00");
    // Each hotel's copy carries its own guest's time, whichever desk wrote last.
    EXPECT_EQ(issue(deskA, true, "2008-07-15 17:00:00"), "2008-07-15 13:30:00");
    EXPECT_EQ(issue(deskB, true, "2008-07-15 17:00:00"), "2008-07-15 15:30:00");

    EXPECT_EQ(hotelA.Query("select RoomNo, LastCheckInTime from T_Room"),
              (TRows{{"2781", "2008-07-15 13:30:00"}}));
    EXPECT_EQ(hotelB.Query("select RoomNo, LastCheckInTime from T_Room"),
              (TRows{{"2781", "2008-07-15 15:30:00"}}));
    for (const THotel* hotel : {&hotelA, &hotelB}) {
        EXPECT_EQ(hotel->Query("select count(*) from T_IssueCardRecord where RoomNo = '2781'"),
                  (TRows{{"2"}}));
    }
    // Nothing reached the database's default schema.
    EXPECT_EQ(db.Query("select count(*) from public.T_Room"), (TRows{{"0"}}));
    EXPECT_EQ(db.Query("select count(*) from public.T_IssueCardRecord"), (TRows{{"0"}}));
}

} // namespace
