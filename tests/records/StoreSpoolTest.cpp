// SPDX-License-Identifier: Apache-2.0
// The store spool: the file on its own, and the record store writing through it
// while a real Client.mdb is locked by another connection, after a crash, or gone.

#include "base/OperatorAlarmUnit.h"
#include "log/LogFileUnit.h"
#include "records/CheckInTimeRuleUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/StoreFileIdentityUnit.h"
#include "records/StoreSpoolUnit.h"
#include "settings/SysOptionUnit.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

using TRows = std::vector<std::vector<std::string>>;

TDateTime At(const std::string& text) {
    return DbTextToDateTime(text);
}

TSpoolEntry Room(TSpoolOperation operation, const std::string& roomNo, const std::string& time) {
    TSpoolEntry entry;
    entry.Operation = operation;
    entry.RoomNo = roomNo;
    entry.LastCheckInTime = At(time);
    return entry;
}

TSpoolEntry Record(const std::string& registerId, const std::string& guestName) {
    TSpoolEntry entry;
    entry.Operation = TSpoolOperation::AddIssueCardRecord;
    entry.RegisterId = registerId;
    entry.CardNo = "81201080205";
    entry.RoomNo = "000101";
    entry.CardType = 1;
    entry.LastCheckInTime = At("2008-07-15 13:30:00");
    entry.CheckInTime = At("2008-07-15 12:00:00");
    entry.CheckOutTime = At("2008-07-16 12:00:00");
    entry.IsCopy = true;
    entry.GuestName = guestName;
    entry.OpratingTime = At("2008-07-15 14:00:00");
    return entry;
}

// Every operator line reported while it lives.
class TAlarmLines {
public:
    TAlarmLines() {
        ResetOperatorAlarmsForTesting();
        FId = SubscribeOperatorNotices([this](const std::string& line) {
            std::lock_guard lock(FLock);
            FLines.push_back(line.substr(20)); // without the time stamp
        });
    }
    ~TAlarmLines() { UnsubscribeOperatorNotices(FId); }
    int Count(const std::string& part) {
        std::lock_guard lock(FLock);
        return static_cast<int>(std::count_if(FLines.begin(), FLines.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        }));
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(FLock);
        return FLines;
    }

private:
    std::mutex FLock;
    std::vector<std::string> FLines;
    int FId = 0;
};

// A second connection holding the write lock of the database, as a backup program does.
class TWriteLock {
public:
    explicit TWriteLock(const std::string& db) {
        if (sqlite3_open_v2(db.c_str(), &FDb, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(FDb, "begin exclusive", nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot lock " + db);
        }
    }
    ~TWriteLock() { Release(); }
    void Release() {
        if (FDb == nullptr) {
            return;
        }
        sqlite3_exec(FDb, "commit", nullptr, nullptr, nullptr);
        sqlite3_close(FDb);
        FDb = nullptr;
    }

private:
    sqlite3* FDb = nullptr;
};

TEST(StoreSpoolFile, EntriesSurviveAReloadExactly) {
    TTempDataFolder folder;
    const std::string file = folder.File("StoreSpool.txt");
    TSpoolEntry awkward = Record("R\t1\r\n%41", "张三\x01 end");
    awkward.LastCheckInTime = At("2008-07-15 13:30:00") + 0.4 / 86400; // a fraction of a second
    {
        TStoreSpool spool(file);
        EXPECT_TRUE(spool.Empty());
        ASSERT_TRUE(spool.Append(Room(TSpoolOperation::SetLastCheckInTime, "000101", "2008-07-15 13:30:00")));
        ASSERT_TRUE(spool.Append(awkward));
        ASSERT_TRUE(spool.Append(Room(TSpoolOperation::AddRoom, "000102", "2008-07-15 13:31:00")));
        EXPECT_TRUE(spool.OnDisk());
        ASSERT_TRUE(spool.PopFront());
    }
    TStoreSpool spool(file);
    ASSERT_EQ(spool.Size(), 2u);
    const TSpoolEntry& record = spool.Front();
    EXPECT_EQ(record.Operation, TSpoolOperation::AddIssueCardRecord);
    EXPECT_EQ(record.RegisterId, "R\t1\r\n%41");
    EXPECT_EQ(record.GuestName, "张三\x01 end");
    EXPECT_EQ(record.CardNo, "81201080205");
    EXPECT_EQ(SpoolTimeText(record.LastCheckInTime), "2008-07-15 13:30:00");
    EXPECT_EQ(record.LastCheckInTime, At("2008-07-15 13:30:00")); // kept to the second, as the store keeps it
    EXPECT_EQ(record.CheckOutTime, At("2008-07-16 12:00:00"));
    EXPECT_TRUE(record.IsCopy);
    EXPECT_FALSE(record.RowsBefore.has_value());
    EXPECT_EQ(spool.LatestRoomTime("000102"), At("2008-07-15 13:31:00"));
    EXPECT_FALSE(spool.LatestRoomTime("000101").has_value());
    EXPECT_EQ(spool.DamagedLines(), 0u);

    // Nothing left: the file goes.
    ASSERT_TRUE(spool.PopFront());
    ASSERT_TRUE(spool.PopFront());
    EXPECT_FALSE(FileExists(file));
}

TEST(StoreSpoolFile, ALineCutByACrashOrDamagedIsDropped) {
    TTempDataFolder folder;
    const std::string file = folder.File("StoreSpool.txt");
    {
        TStoreSpool spool(file);
        spool.Append(Room(TSpoolOperation::AddRoom, "000101", "2008-07-15 13:30:00"));
        spool.Append(Room(TSpoolOperation::AddRoom, "000102", "2008-07-15 13:30:00"));
        spool.Append(Room(TSpoolOperation::AddRoom, "000103", "2008-07-15 13:30:00"));
    }
    std::string text = ReadFileText(file);
    // The second entry damaged in the middle, and the third cut short by a crash.
    const std::size_t second = text.find("000102");
    text[second + 2] = '9';
    text.resize(text.size() - 5);
    WriteFileText(file, text);
    {
        TStoreSpool spool(file);
        ASSERT_EQ(spool.Size(), 1u);
        EXPECT_EQ(spool.Front().RoomNo, "000101");
        EXPECT_EQ(spool.DamagedLines(), 1u);
        // The cut line is gone from the file, so the next entry starts a clean line.
        ASSERT_TRUE(spool.Append(Room(TSpoolOperation::AddRoom, "000104", "2008-07-15 13:30:00")));
    }
    TStoreSpool spool(file);
    ASSERT_EQ(spool.Size(), 2u);
    EXPECT_EQ(spool.LatestRoomTime("000104"), At("2008-07-15 13:30:00"));
}

// A -shm made while Client.mdb was read-only would keep the store read-only once the file is
// writable again: the companions follow the database file's mode, and its owner where allowed.
TEST(StoreCompanionFiles, TakeTheDatabaseFilesModeAndOwner) {
    struct TCase {
        const char* Name;
        mode_t DbMode;
        mode_t CompanionMode;
        bool DbToUnprivileged;
    };
    const TCase cases[] = {
        {"made while read-only, the file writable again", 0644, 0444, false},
        {"the file's group may write", 0664, 0600, false},
        {"the file handed to another owner", 0600, 0644, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDataFolder folder;
        const std::string db = folder.File("Client.mdb");
        CreateClientDb(db);
        ::chmod(db.c_str(), c.DbMode);
        if (c.DbToUnprivileged) {
            GiveToUnprivileged(db);
        }
        for (const char* suffix : {"-wal", "-shm"}) {
            WriteFileText(db + suffix, "");
            ::chmod((db + suffix).c_str(), c.CompanionMode);
        }
        WriteFileText(db + "-journal", ""); // not SQLite's WAL companion: left alone
        ::chmod((db + "-journal").c_str(), 0600);

        MatchCompanionModes(db);
        struct stat file {};
        ASSERT_EQ(::stat(db.c_str(), &file), 0);
        for (const char* suffix : {"-wal", "-shm"}) {
            SCOPED_TRACE(suffix);
            struct stat companion {};
            ASSERT_EQ(::stat((db + suffix).c_str(), &companion), 0);
            EXPECT_EQ(companion.st_mode & 07777, c.DbMode);
            if (::geteuid() == 0) {
                EXPECT_EQ(companion.st_uid, file.st_uid);
            }
        }
        struct stat journal {};
        ASSERT_EQ(::stat((db + "-journal").c_str(), &journal), 0);
        EXPECT_EQ(journal.st_mode & 07777, 0600u);
    }
}

class StoreThroughSpool : public ::testing::Test {
protected:
    void SetUp() override {
        FLog = std::make_unique<TLogFile>(FFolder.File("test.LOG"));
        LogFile = FLog.get();
        FSettings = std::make_unique<TSysOption>(FFolder.File("Option.ini"));
        TSysOptionValues values = FSettings->Values();
        values.UseNativeDoorlockDb = true;
        values.SaveDoorlockRecord = true;
        values.DelayMinutes = 0;
        FSettings->SetValues(values);
        SetClockForTesting([this] { return FNow; });
    }
    void TearDown() override {
        FStore.reset();
        SetClockForTesting({});
        LogFile = nullptr;
    }

    TCheckInRuleResult Issue(const std::string& roomNo, bool isCopy, const std::string& registerId) {
        TCheckInRuleInput input;
        input.RoomNo = roomNo;
        input.IsCopy = isCopy;
        input.FallbackCheckInTime = At("2008-07-15 12:00:00");
        input.CheckOutTime = At("2008-07-16 12:00:00");
        input.RegisterId = registerId;
        input.GuestName = "张三";
        return ApplyCheckInTimeRule(input, FSettings->Values(), FStore.get(),
                                    [](TDateTime, std::int64_t& cardNo) {
                                        cardNo = 4711;
                                        return true;
                                    });
    }
    std::vector<std::string> LogLines() const { return LogTexts(ReadFileText(FLog->FileName())); }
    std::string Db() const { return FFolder.File("Client.mdb"); }
    std::string Spool() const { return FFolder.File("StoreSpool.txt"); }
    TRows Rooms() const {
        return QueryDb(Db(), "select RoomNo, LastCheckInTime from T_Room order by RoomNo");
    }
    TRows Records() const {
        return QueryDb(Db(), "select RegisterId, LastCheckInTime, IsCopy from T_IssueCardRecord order by Id");
    }

    TTempDataFolder FFolder;
    TDateTime FNow = At("2008-07-15 14:00:00");
    std::unique_ptr<TLogFile> FLog;
    std::unique_ptr<TSysOption> FSettings;
    std::unique_ptr<TDoorlockRecordManager> FStore;
};

TEST_F(StoreThroughSpool, WritesHeldUpByAnotherProgramsLockAreSpooledAndReplayedInOrder) {
    CreateClientDb(Db());
    TAlarmLines alarms;
    FStore = StartDoorlockRecordManager(FFolder.Path());
    EXPECT_EQ(alarms.Count("房间记录库可写"), 1);
    Issue("000101", false, "before"); // a room time stored before the outage

    TWriteLock lock(Db());
    FNow = At("2008-07-15 15:00:00");
    Issue("000101", false, "new-1"); // its time and record wait in the spool
    FNow = At("2008-07-15 15:10:00");
    Issue("000102", false, "new-2");
    FNow = At("2008-07-15 15:20:00");
    const TCheckInRuleResult copy = Issue("000101", true, "copy-1");
    // The copy carries the room's latest new-card time, which waits in the spool.
    EXPECT_EQ(DateTimeToDbText(copy.CardCheckInTime), "2008-07-15 15:00:00");
    FNow = At("2008-07-15 15:30:00");
    Issue("000101", false, "new-3");
    EXPECT_EQ(FStore->SpooledCount(), 7u);
    EXPECT_TRUE(FileExists(Spool()));
    // Reads go on while the other program holds the write lock: nothing reached the store.
    EXPECT_EQ(Rooms(), (TRows{{"000101", "2008-07-15 14:00:00"}}));
    EXPECT_EQ(alarms.Count("房间记录库无法写入"), 1);
    EXPECT_EQ(alarms.Count("条记录等待写入房间记录库"), 1);
    // The daily log tells the outage once, not once per statement: the store's alarm names the
    // error, then the spool's.
    const std::vector<std::string> outage = LogLines();
    const auto logged = [](const std::vector<std::string>& lines, const std::string& part) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_EQ(logged(outage, "database is locked"), 1) << ::testing::PrintToString(outage);
    EXPECT_EQ(logged(outage, "房间记录库无法写入，记录改存暂存文件: "), 1);
    EXPECT_EQ(logged(outage, "条记录等待写入房间记录库"), 1);

    lock.Release();
    EXPECT_TRUE(WaitFor([this] { return FStore->SpooledCount() == 0; }));
    EXPECT_FALSE(FileExists(Spool()));
    EXPECT_EQ(Rooms(), (TRows{{"000101", "2008-07-15 15:30:00"}, {"000102", "2008-07-15 15:10:00"}}));
    EXPECT_EQ(Records(), (TRows{{"before", "2008-07-15 14:00:00", "0"},
                                {"new-1", "2008-07-15 15:00:00", "0"},
                                {"new-2", "2008-07-15 15:10:00", "0"},
                                {"copy-1", "2008-07-15 15:00:00", "1"},
                                {"new-3", "2008-07-15 15:30:00", "0"}}));
    EXPECT_EQ(alarms.Count("房间记录库恢复写入"), 1);
    EXPECT_EQ(alarms.Count("暂存记录已全部写入房间记录库: 7 条"), 1);
    // The store's own line for the room it created, written when the replay made it; then
    // the recovery and the replay's end, once each.
    const std::vector<std::string> after = LogLines();
    ASSERT_GE(after.size(), 3u);
    EXPECT_EQ(after[after.size() - 3], "新建房间000102");
    EXPECT_EQ(after[after.size() - 2].rfind("房间记录库恢复写入: ", 0), 0u) << after[after.size() - 2];
    EXPECT_EQ(after.back(), "暂存记录已全部写入房间记录库: 7 条");
    EXPECT_EQ(logged(after, "房间记录库恢复写入"), 1);

    // A second outage is a second change of state: told again, once.
    {
        TWriteLock again(Db());
        FNow = At("2008-07-15 16:00:00");
        Issue("000103", false, "new-4");
        Issue("000103", false, "new-5");
        EXPECT_EQ(FStore->SpooledCount(), 4u);
    }
    EXPECT_TRUE(WaitFor([this] { return FStore->SpooledCount() == 0; }));
    const std::vector<std::string> twice = LogLines();
    EXPECT_EQ(logged(twice, "房间记录库无法写入，记录改存暂存文件: "), 2) << ::testing::PrintToString(twice);
    EXPECT_EQ(logged(twice, "database is locked"), 2);
    EXPECT_EQ(logged(twice, "条记录等待写入房间记录库"), 2);
    EXPECT_EQ(logged(twice, "房间记录库恢复写入"), 2);
    EXPECT_EQ(twice.back(), "暂存记录已全部写入房间记录库: 4 条");
}

TEST_F(StoreThroughSpool, AReplayCutShortByACrashStoresNothingTwice) {
    struct TCase {
        const char* Name;
        int RowsBefore;    // equal records in the store when the cut replay began
        int RowsAtRestart; // equal records found at the restart
        int RowsAfter;
    };
    const TCase cases[] = {
        {"committed before the crash", 0, 1, 1},
        {"not committed", 0, 0, 1},
        {"an equal record was there before and the replay committed", 1, 2, 2},
        {"an equal record was there before, not committed", 1, 1, 2},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove(Db());
        std::filesystem::remove(Db() + "-wal");
        std::filesystem::remove(Db() + "-shm");
        CreateClientDb(Db());
        const TSpoolEntry record = Record("R-crash", "张三");
        {
            TStoreSpool spool(Spool());
            spool.Append(record);
            spool.Append(Room(TSpoolOperation::SetLastCheckInTime, "000101", "2008-07-15 13:30:00"));
            ASSERT_TRUE(spool.MarkReplaying(c.RowsBefore));
        } // the process ends here
        for (int i = 0; i < c.RowsAtRestart; ++i) {
            ExecDb(Db(),
                   "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
                   "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime) values('R-crash', "
                   "'81201080205', '000101', 1, '2008-07-15 13:30:00', '2008-07-15 12:00:00', "
                   "'2008-07-16 12:00:00', 1, '张三', '2008-07-15 14:00:00')");
        }
        FStore = StartDoorlockRecordManager(FFolder.Path());
        EXPECT_EQ(FStore->SpooledCount(), 0u);
        FStore.reset();
        EXPECT_EQ(QueryDb(Db(), "select count(*) from T_IssueCardRecord"),
                  (TRows{{std::to_string(c.RowsAfter)}}));
        EXPECT_EQ(Rooms(), (TRows{{"000101", "2008-07-15 13:30:00"}}));
        EXPECT_FALSE(FileExists(Spool()));
    }
}

// Both store switches off and no Client.mdb: nothing is written, so nothing is called unwritable.
TEST_F(StoreThroughSpool, AStoreSwitchedOffIsNotCalledUnwritableAtStart) {
    TAlarmLines alarms;
    FStore = StartDoorlockRecordManager(FFolder.Path(), {}, false);
    EXPECT_EQ(alarms.Count("房间记录库无法写入"), 0) << ::testing::PrintToString(alarms.Lines());
    EXPECT_EQ(alarms.Count("房间记录库可写"), 0);
    // The same start with a switch on says so.
    FStore.reset();
    FStore = StartDoorlockRecordManager(FFolder.Path(), {}, true);
    EXPECT_EQ(alarms.Count("房间记录库无法写入"), 1);
}

TEST_F(StoreThroughSpool, AMissingOrBrokenStoreKeepsWritesUntilItIsBack) {
    TAlarmLines alarms;
    FStore = StartDoorlockRecordManager(FFolder.Path()); // no Client.mdb
    EXPECT_EQ(alarms.Count("房间记录库无法写入"), 1);
    EXPECT_EQ(LogLines().size(), 1u); // the open error, as before
    Issue("000101", false, "new-1");
    // The alarm counts every record the card's operation spooled, not only its first.
    ASSERT_GT(FStore->SpooledCount(), 1u);
    EXPECT_EQ(
        alarms.Count("暂存文件中有 " + std::to_string(FStore->SpooledCount()) + " 条记录等待写入房间记录库"),
        1)
        << ::testing::PrintToString(alarms.Lines());
    const TCheckInRuleResult copy = Issue("000101", true, "copy-1");
    EXPECT_EQ(DateTimeToDbText(copy.CardCheckInTime), "2008-07-15 14:00:00");
    EXPECT_FALSE(FileExists(Db()));

    // A file without the tables is no better: still spooled.
    ExecDb(Db(), "create table Other(x)");
    EXPECT_FALSE(FStore->ReplaySpool());
    EXPECT_EQ(FStore->SpooledCount(), 3u);

    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(Db() + suffix);
    }
    CreateClientDb(Db());
    EXPECT_TRUE(WaitFor([this] { return FStore->SpooledCount() == 0; }));
    EXPECT_EQ(Rooms(), (TRows{{"000101", "2008-07-15 14:00:00"}}));
    EXPECT_EQ(Records(),
              (TRows{{"new-1", "2008-07-15 14:00:00", "0"}, {"copy-1", "2008-07-15 14:00:00", "1"}}));
    EXPECT_EQ(alarms.Count("房间记录库无法写入"), 1);
    EXPECT_EQ(alarms.Count("房间记录库恢复写入"), 1);
}

} // namespace
