// SPDX-License-Identifier: Apache-2.0
// The room record store and the check-in time rule against both of its databases:
// a real Client.mdb, and a real PostgreSQL database of its own on the run's server.

#include "base/OperatorAlarmUnit.h"
#include "log/LogFileUnit.h"
#include "records/CardOperationLockUnit.h"
#include "records/CheckInTimeRuleUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/SysOptionUnit.h"
#include "tests/support/PgTestServer.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

using TRows = std::vector<std::vector<std::string>>;

const std::string NowText = "2008-07-15 14:00:00";
const std::string FallbackText = "2008-07-15 12:00:00"; // the request's check-in time
const std::string CheckOutText = "2008-07-16 12:00:00";
const std::string StoredText = "2008-07-10 08:00:00"; // a room's earlier new card
const std::int64_t WrittenCardNo = 4711;

TDateTime At(const std::string& text) {
    return DbTextToDateTime(text);
}

enum class TBackend { Sqlite, Postgres };

// What differs between the two databases, everything else being the same test.
struct TBackendTraits {
    const char* UniqueViolation;            // message part of a second row for one room
    const char* MissingDb;                  // message part when the database does not exist
    std::vector<const char*> NothingStored; // stored LastCheckInTime values that mean "none"
    const char* RecordsQuery;
};

// clang-format off
const char* const SqliteRecords =
    "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, "
    "GuestName, OpratingTime from T_IssueCardRecord order by Id";
const char* const PostgresRecords =
    "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, IsCopy::int, "
    "GuestName, OpratingTime from T_IssueCardRecord order by Id";
// clang-format on

const TBackendTraits& Traits(TBackend backend) {
    // A timestamp column keeps no empty text and nothing unreadable.
    static const TBackendTraits sqlite{"UNIQUE constraint failed",
                                       "unable to open database file",
                                       {"", "NULL", "1899-12-30 00:00:00", "not a time"},
                                       SqliteRecords};
    static const TBackendTraits postgres{"duplicate key value violates unique constraint",
                                         "does not exist",
                                         {"NULL", "1899-12-30 00:00:00"},
                                         PostgresRecords};
    return backend == TBackend::Sqlite ? sqlite : postgres;
}

// One store on either database: a fresh, empty one per test.
class RecordStoreFixture : public ::testing::Test {
protected:
    explicit RecordStoreFixture(TBackend backend) : FBackend(backend) {
        if (FBackend == TBackend::Postgres) {
            FPg = std::make_unique<TPgTestDatabase>();
        }
    }

    void SetUp() override {
        // The store's alarms reach the daily log once per change of state: none is left raised by an earlier
        // test.
        ResetOperatorAlarmsForTesting();
        FLog = std::make_unique<TLogFile>(FFolder.File("test.LOG"));
        LogFile = FLog.get();
        FSettings = std::make_unique<TSysOption>(FFolder.File("Option.ini"));
        FSettings->Load();
        SetClockForTesting([] { return At(NowText); });
    }

    void TearDown() override {
        FStore.reset();
        SetClockForTesting({});
        LogFile = nullptr;
    }

    void UseSettings(bool useNativeDb, bool saveRecord, int delayMinutes) {
        TSysOptionValues values = FSettings->Values();
        values.UseNativeDoorlockDb = useNativeDb;
        values.SaveDoorlockRecord = saveRecord;
        values.DelayMinutes = delayMinutes;
        FSettings->SetValues(values);
    }

    bool Sqlite() const { return FBackend == TBackend::Sqlite; }
    const TBackendTraits& Backend() const { return Traits(FBackend); }

    // The store started on the test's database, as Korvane's start-up step does.
    void StartStore() {
        FStore = StartDoorlockRecordManager(FFolder.Path(),
                                            Sqlite() ? TStoreConnection{} : TStoreConnection{FPg->Uri()});
    }

    void StartWithDb(const TRows& rooms = {}) {
        if (Sqlite()) {
            CreateClientDb(Db());
        }
        for (const auto& room : rooms) {
            Exec("insert into T_Room values('" + room[0] + "', " +
                 (room[1] == "NULL" ? "NULL" : "'" + room[1] + "'") + ")");
        }
        StartStore();
    }

    // A fresh start for the next case, WAL companions included.
    void ResetFiles() {
        if (Sqlite()) {
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
                std::filesystem::remove(Db() + suffix);
            }
        } else {
            FPg->Exec("truncate T_Room, T_IssueCardRecord restart identity");
        }
        std::filesystem::remove(FLog->FileName());
    }

    std::string Db() const { return FFolder.File("Client.mdb"); }
    TRows Query(const std::string& sql) const { return Sqlite() ? QueryDb(Db(), sql) : FPg->Query(sql); }
    void Exec(const std::string& sql) const {
        if (Sqlite()) {
            ExecDb(Db(), sql);
        } else {
            FPg->Exec(sql);
        }
    }
    TRows Rooms() const { return Query("select RoomNo, LastCheckInTime from T_Room order by RoomNo"); }
    TRows Records() const { return Query(Backend().RecordsQuery); }

    // Log lines without their time stamps, and without a server's connection lines
    // (the shared store's tests check those).
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines = LogTexts(ReadFileText(FLog->FileName()));
        std::erase_if(lines, [](const std::string& line) {
            return line.rfind("Room record store connected: ", 0) == 0;
        });
        return lines;
    }

    // Runs the rule with a fake card write; returns the result and what T_Room held at the
    // write, as another desk sees it; on a server, also whether the rule had written T_Room
    // by then in its room lock's transaction (which others see only when it commits).
    TCheckInRuleResult Issue(const std::string& roomNo, bool isCopy, bool writeSucceeds,
                             TRows* roomsAtWrite = nullptr, bool* roomWrittenAtWrite = nullptr) {
        TCheckInRuleInput input;
        input.RoomNo = roomNo;
        input.IsCopy = isCopy;
        input.FallbackCheckInTime = At(FallbackText);
        input.CheckOutTime = At(CheckOutText);
        input.RegisterId = "R-17";
        input.GuestName = "张三";
        return ApplyCheckInTimeRule(
            input, FSettings->Values(), FStore.get(), [&](TDateTime, std::int64_t& cardNo) {
                if (roomsAtWrite != nullptr && (!Sqlite() || std::filesystem::exists(Db()))) {
                    *roomsAtWrite = Rooms();
                }
                if (roomWrittenAtWrite != nullptr && !Sqlite()) {
                    *roomWrittenAtWrite =
                        FPg->Query("select count(*) from pg_locks l join pg_class c on c.oid = l.relation "
                                   "where c.relname = 't_room' and l.mode = 'RowExclusiveLock' "
                                   "and l.pid <> pg_backend_pid()") != TRows{{"0"}};
                }
                // A failing device that still scribbles on the number must not leak it.
                cardNo = writeSucceeds ? WrittenCardNo : 999;
                return writeSucceeds;
            });
    }

    TBackend FBackend;
    std::unique_ptr<TPgTestDatabase> FPg;
    TTempDataFolder FFolder;
    std::unique_ptr<TLogFile> FLog;
    std::unique_ptr<TSysOption> FSettings;
    std::unique_ptr<TDoorlockRecordManager> FStore; // none until a test starts it
};

// Every test of this suite runs on both databases.
class RecordStoreTest : public RecordStoreFixture, public ::testing::WithParamInterface<TBackend> {
protected:
    RecordStoreTest() : RecordStoreFixture(GetParam()) {}
};

class SqliteRecordStoreTest : public RecordStoreFixture {
protected:
    SqliteRecordStoreTest() : RecordStoreFixture(TBackend::Sqlite) {}
};

struct TRuleCase {
    const char* Name;
    bool UseNativeDb, SaveRecord;
    int DelayMinutes;
    TRows RoomsBefore;
    bool IsCopy, WriteSucceeds;
    std::string CardTime; // the check-in time the card carries
    TRows RoomsAtWrite;   // T_Room while the card is written
    TRows RoomsAfter;
    std::vector<std::string> Log;
};

// clang-format off
const TRuleCase RuleCases[] = {
    // name                                               native save delay rows before             copy  ok     card time              rows at write                          rows after                             log
    {"new card, no row: inserted and logged",             true,  true,  30, {},                      false, true,  "2008-07-15 13:30:00", {},                                    {{"000101", "2008-07-15 13:30:00"}}, {"新建房间000101"}},
    {"second new card: updated, no log line",             true,  true,  30, {{"000101", StoredText}}, false, true,  "2008-07-15 13:30:00", {{"000101", StoredText}},              {{"000101", "2008-07-15 13:30:00"}}, {}},
    {"copy with a stored time",                           true,  true,  30, {{"000101", StoredText}}, true,  true,  StoredText,            {{"000101", StoredText}},              {{"000101", StoredText}},              {}},
    {"copy with a stored time, write fails",              true,  true,  30, {{"000101", StoredText}}, true,  false, StoredText,            {{"000101", StoredText}},              {{"000101", StoredText}},              {}},
    {"first copy without a row, write fails: row kept",   true,  true,  30, {},                      true,  false, "2008-07-15 13:30:00", {{"000101", "2008-07-15 13:30:00"}}, {{"000101", "2008-07-15 13:30:00"}}, {"新建房间000101"}},
    {"new card fails, no row",                            true,  true,  30, {},                      false, false, "2008-07-15 13:30:00", {},                                    {},                                    {}},
    {"new card fails, row unchanged",                     true,  true,  30, {{"000101", StoredText}}, false, false, "2008-07-15 13:30:00", {{"000101", StoredText}},              {{"000101", StoredText}},              {}},
    {"native db off: fallback time, T_Room untouched",    false, true,  30, {{"000101", StoredText}}, true,  true,  FallbackText,          {{"000101", StoredText}},              {{"000101", StoredText}},              {}},
    {"native db off, no row: none made",                  false, true,  30, {},                      false, true,  FallbackText,          {},                                    {},                                    {}},
    {"DelayMinutes 0: now itself",                        true,  true,   0, {},                      false, true,  NowText,               {},                                    {{"000101", NowText}},                 {"新建房间000101"}},
    {"negative DelayMinutes moves later",                 true,  false,-15, {},                      true,  true,  "2008-07-15 14:15:00", {{"000101", "2008-07-15 14:15:00"}}, {{"000101", "2008-07-15 14:15:00"}}, {"新建房间000101"}},
    {"both off: nothing stored",                          false, false, 30, {{"000101", StoredText}}, false, true,  FallbackText,          {{"000101", StoredText}},              {{"000101", StoredText}},              {}},
    {"most negative DelayMinutes still moves later",      true,  false, INT32_MIN, {},               true,  true,  "6091-08-07 16:08:00", {{"000101", "6091-08-07 16:08:00"}}, {{"000101", "6091-08-07 16:08:00"}}, {"新建房间000101"}},
};
// clang-format on

TEST_P(RecordStoreTest, CheckInTimeRuleCases) {
    for (const TRuleCase& c : RuleCases) {
        SCOPED_TRACE(c.Name);
        ResetFiles();
        UseSettings(c.UseNativeDb, c.SaveRecord, c.DelayMinutes);
        StartWithDb(c.RoomsBefore);

        TRows roomsAtWrite;
        bool roomWrittenAtWrite = false;
        const TCheckInRuleResult result =
            Issue("000101", c.IsCopy, c.WriteSucceeds, &roomsAtWrite, &roomWrittenAtWrite);

        EXPECT_EQ(result.Written, c.WriteSucceeds);
        EXPECT_EQ(result.CardNo, c.WriteSucceeds ? WrittenCardNo : 0);
        EXPECT_EQ(DateTimeToDbText(result.CardCheckInTime), c.CardTime);
        if (Sqlite()) {
            EXPECT_EQ(roomsAtWrite, c.RoomsAtWrite);
        } else {
            // Written before the card, committed with the rule's room lock.
            EXPECT_EQ(roomsAtWrite, c.RoomsBefore);
            EXPECT_EQ(roomWrittenAtWrite, c.RoomsAtWrite != c.RoomsBefore);
        }
        FStore.reset();
        EXPECT_EQ(Rooms(), c.RoomsAfter);
        EXPECT_EQ(LogLines(), c.Log);

        TRows expectedRecords;
        if (c.SaveRecord) {
            expectedRecords.push_back({"R-17", c.WriteSucceeds ? std::to_string(WrittenCardNo) : "0",
                                       "000101", "1", c.CardTime, FallbackText, CheckOutText,
                                       c.IsCopy ? "1" : "0", "张三", NowText});
        }
        EXPECT_EQ(Records(), expectedRecords);
    }
}

TEST_P(RecordStoreTest, MissingDatabaseIsReportedByEveryOperationAndNeverCreated) {
    UseSettings(true, true, 30);
    std::unique_ptr<TPgTestDatabase> missing;
    if (!Sqlite()) {
        missing = std::make_unique<TPgTestDatabase>(PgTestServerUri(), false);
        FStore = StartDoorlockRecordManager(FFolder.Path(), TStoreConnection{missing->Uri()});
    } else {
        StartStore();
    }
    ASSERT_NE(FStore, nullptr);
    ASSERT_EQ(LogLines().size(), 1u);
    EXPECT_NE(LogLines()[0].find(Backend().MissingDb), std::string::npos) << LogLines()[0];

    // The lookup, the room insert before the write, the issue record: the store is down
    // already (the open error said why), so no error line of their own, only the spool's
    // alarm once; the room lock (only on a server) still tells its own error.
    const TCheckInRuleResult result = Issue("000101", true, true);
    EXPECT_TRUE(result.Written);
    EXPECT_EQ(DateTimeToDbText(result.CardCheckInTime), "2008-07-15 13:30:00");
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), Sqlite() ? 2u : 3u) << ::testing::PrintToString(lines);
    if (!Sqlite()) {
        EXPECT_EQ(lines[1], lines[0]);
    }
    // Both of the operation's records wait: the room's row and the issue record.
    EXPECT_EQ(lines.back().rfind("暂存文件中有 2 条记录", 0), 0u) << lines.back();

    // Once the database is there, the next operation opens it.
    if (Sqlite()) {
        EXPECT_FALSE(FileExists(Db()));
        CreateClientDb(Db());
    } else {
        missing->Create();
    }
    Issue("000101", false, true);
    const TRows rooms = Sqlite() ? Rooms() : missing->Query("select RoomNo, LastCheckInTime from T_Room");
    EXPECT_EQ(rooms, (TRows{{"000101", "2008-07-15 13:30:00"}}));
    // The spooled room insert made the room when the store came back, then the recovery is told.
    const std::vector<std::string> back = LogLines();
    ASSERT_GE(back.size(), 3u);
    EXPECT_EQ(back[back.size() - 3], "新建房间000101") << ::testing::PrintToString(back);
    EXPECT_EQ(back[back.size() - 2].rfind("房间记录库恢复写入: ", 0), 0u) << back[back.size() - 2];
    EXPECT_EQ(back.back(), "暂存记录已全部写入房间记录库: 2 条");
}

TEST_P(RecordStoreTest, EmptyZeroOrUnreadableStoredTimeCountsAsNothingStored) {
    UseSettings(true, false, 30);
    for (const std::string stored : Backend().NothingStored) {
        SCOPED_TRACE(stored);
        ResetFiles();
        StartWithDb({{"000101", stored}});
        const TCheckInRuleResult result = Issue("000101", true, true);
        EXPECT_EQ(DateTimeToDbText(result.CardCheckInTime), "2008-07-15 13:30:00");
        FStore.reset();

        // The second insert for the room is refused and logged; no 新建房间 line.
        std::vector<std::string> lines = LogLines();
        if (stored == "not a time") {
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines.front().find("not a date-time"), std::string::npos) << lines.front();
            lines.erase(lines.begin());
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(Backend().UniqueViolation), std::string::npos) << lines[0];
        EXPECT_EQ(Rooms(), (TRows{{"000101", stored == "NULL" ? "" : stored}}));
    }
}

TEST_P(RecordStoreTest, RoomKeysAndTextsAreStoredLiterally) {
    const std::string key = "0'1\"; drop table T_Room; --";
    UseSettings(true, true, 30);
    StartWithDb();
    Issue(key, false, true); // insert
    SetClockForTesting([] { return At("2008-07-15 15:00:00"); });
    Issue(key, false, true);                                // update
    const TCheckInRuleResult copy = Issue(key, true, true); // lookup
    EXPECT_EQ(DateTimeToDbText(copy.CardCheckInTime), "2008-07-15 14:30:00");
    FStore.reset();
    EXPECT_EQ(Rooms(), (TRows{{key, "2008-07-15 14:30:00"}}));
    EXPECT_EQ(LogLines(), std::vector<std::string>{"新建房间" + key});
    EXPECT_EQ(Query("select count(*) from T_IssueCardRecord where RoomNo = '0''1\"; drop table T_Room; --'"),
              (TRows{{"3"}}));
}

TEST_F(SqliteRecordStoreTest, DataFolderNeedingUriEscapes) {
    const std::string folder = FFolder.Path() + "a b%c?d#e/";
    std::filesystem::create_directory(folder);
    CreateClientDb(folder + "Client.mdb");
    FStore = StartDoorlockRecordManager(folder);
    FStore->AddRoom("000101", At(NowText));
    EXPECT_EQ(FStore->GetLastCheckInTime("000101"), At(NowText));
    EXPECT_EQ(LogLines(), std::vector<std::string>{"新建房间000101"});
}

TEST_P(RecordStoreTest, RulesForOneRoomUnderTheCardOperationLockNeverInterleave) {
    UseSettings(true, true, 30);
    StartWithDb();
    constexpr int Rounds = 10;
    std::mutex eventsLock;
    TCardOperationMutex cardOperationLock; // the one encoder both threads share
    std::vector<std::string> events;
    auto note = [&](const std::string& event) {
        std::lock_guard lock(eventsLock);
        events.push_back(event);
    };
    auto run = [&](const std::string& who) {
        for (int i = 0; i < Rounds; ++i) {
            std::lock_guard lock(cardOperationLock);
            note(who + " begin");
            TCheckInRuleInput input;
            input.RoomNo = "000101";
            input.IsCopy = true; // the first copy of either thread makes the row
            ApplyCheckInTimeRule(input, FSettings->Values(), FStore.get(),
                                 [&](TDateTime, std::int64_t& cardNo) {
                                     note(who + " write");
                                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                     cardNo = 1;
                                     return true;
                                 });
            note(who + " end");
        }
    };
    std::thread a(run, "a");
    std::thread b(run, "b");
    a.join();
    b.join();

    ASSERT_EQ(events.size(), 6u * Rounds);
    for (std::size_t i = 0; i < events.size(); i += 3) {
        const std::string who = events[i].substr(0, 1);
        EXPECT_EQ(events[i], who + " begin");
        EXPECT_EQ(events[i + 1], who + " write");
        EXPECT_EQ(events[i + 2], who + " end");
    }
    FStore.reset();
    EXPECT_EQ(Rooms(), (TRows{{"000101", "2008-07-15 13:30:00"}}));
    EXPECT_EQ(LogLines(), std::vector<std::string>{"新建房间000101"});
    EXPECT_EQ(Query("select count(*) from T_IssueCardRecord"), (TRows{{std::to_string(2 * Rounds)}}));
}

INSTANTIATE_TEST_SUITE_P(Backends, RecordStoreTest, ::testing::Values(TBackend::Sqlite, TBackend::Postgres),
                         [](const ::testing::TestParamInfo<TBackend>& info) {
                             return info.param == TBackend::Sqlite ? "ClientMdb" : "PostgreSQL";
                         });

TEST(MakeClientDbScript, CreatesOnlyWhenMissing) {
    TTempDataFolder folder;
    const std::string script = SourceDir() + "/tools/make-client-db.sh";
    auto run = [&](const std::string& args) {
        return std::system(("bash '" + script + "' " + args).c_str());
    };

    const std::string db = folder.File("Client.mdb");
    ASSERT_EQ(run("'" + db + "'"), 0);
    EXPECT_EQ(QueryDb(db, "select name from sqlite_master where name in ('T_Room', 'T_IssueCardRecord') "
                          "order by name"),
              (TRows{{"T_IssueCardRecord"}, {"T_Room"}}));

    const std::string other = folder.File("Other.mdb");
    WriteFileText(other, "not a database");
    EXPECT_EQ(run("'" + other + "'"), 0);
    EXPECT_EQ(ReadFileText(other), "not a database");

    EXPECT_NE(run("2>/dev/null"), 0); // no path: usage
    std::vector<std::string> names;   // no temporary file left behind
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Client.mdb", "Other.mdb"}));
}

// Run as root in a folder another user owns (the service's), the database is that owner's.
TEST(MakeClientDbScript, AsRootMakesTheDatabaseTheFolderOwners) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "handing a folder to another user needs root";
    }
    TTempDataFolder folder;
    const std::string owned = folder.File("service");
    std::filesystem::create_directory(owned);
    GiveToUnprivileged(owned);
    const std::string db = owned + "/Client.mdb";
    ASSERT_EQ(std::system(("bash '" + SourceDir() + "/tools/make-client-db.sh' '" + db + "'").c_str()), 0);
    struct stat folderInfo {
    }, dbInfo{};
    ASSERT_EQ(::stat(owned.c_str(), &folderInfo), 0);
    ASSERT_EQ(::stat(db.c_str(), &dbInfo), 0);
    EXPECT_NE(dbInfo.st_uid, 0u);
    EXPECT_EQ(dbInfo.st_uid, folderInfo.st_uid);
    EXPECT_EQ(dbInfo.st_gid, folderInfo.st_gid);
}

} // namespace
