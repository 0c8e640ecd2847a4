// SPDX-License-Identifier: Apache-2.0
// The room record store on PostgreSQL, shared by several desks: the connection text
// and its password, the room lock across desks, and the faults of a real server that
// refuses, goes away, comes back or stops answering.

#include "base/OperatorAlarmUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "log/LogFileUnit.h"
#include "records/CardOperationLockUnit.h"
#include "records/CardOperationUnit.h"
#include "records/CheckInTimeRuleUnit.h"
#include "records/DbConnectionUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/RoomLockUnit.h"
#include "settings/SysOptionUnit.h"
#include "tests/support/PgTestServer.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

using TClock = std::chrono::steady_clock;
using TRows = std::vector<std::vector<std::string>>;

const char* const NowText = "2008-07-15 14:00:00";
const char* const Connected = "Room record store connected: ";

TDateTime At(const std::string& text) {
    return DbTextToDateTime(text);
}

double SecondsSince(TClock::time_point start) {
    return std::chrono::duration<double>(TClock::now() - start).count();
}

// Runs work on a thread of its own and tells whether it came back within a generous
// limit; if not, release() frees it (so the test never hangs) before it is joined.
bool ComesBack(const std::function<void()>& work, const std::function<void()>& release) {
    auto done = std::async(std::launch::async, work);
    const bool back = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!back) {
        release();
    }
    done.get();
    return back;
}

TEST(DbConnectionText, PasswordIsMaskedWhereverItIsWritten) {
    struct TCase {
        const char* Text;
        const char* Shown;
    };
    const TCase cases[] = {
        {"postgresql://desk:s3cret@db.hotel/rooms", "postgresql://desk:****@db.hotel/rooms"},
        {"postgres://desk:s3cret@db:5433/rooms?sslmode=require",
         "postgres://desk:****@db:5433/rooms?sslmode=require"},
        {"postgresql://desk@db/rooms?password=s3cret&connect_timeout=4",
         "postgresql://desk@db/rooms?password=****&connect_timeout=4"},
        {"postgresql://db/rooms?pass%77ord=s3cret", "postgresql://db/rooms?pass%77ord=****"},
        {"postgresql://desk:p%40ss@db/rooms", "postgresql://desk:****@db/rooms"},
        {"postgresql:///rooms?host=/run/postgresql", "postgresql:///rooms?host=/run/postgresql"},
        {"postgresql://desk:@db/rooms", "postgresql://desk:@db/rooms"},
        {"postgresql://desk:s3@cr/et@db/rooms", "postgresql://desk:****@db/rooms"},
        {"host=db dbname=rooms user=desk password=s3cret", "host=db dbname=rooms user=desk password=****"},
        {"host=db password = 's3 c\\'ret' user=desk", "host=db password = **** user=desk"},
        {"password=s\\ 3cret host=db", "password=**** host=db"},
        {"host=db dbname=rooms", "host=db dbname=rooms"},
        {"host=db s3cret", "host=db ****"},
        {"host=db s3cret user=x", "host=db ****"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(MaskDbConnectionPassword(c.Text), c.Shown) << c.Text;
    }
}

TEST(DbConnectionText, LibpqTextGetsTheLimitsUnlessItSetsThem) {
    EXPECT_EQ(PostgresConnectText("postgresql://desk:it's@db:5433/rooms", 3),
              "user='desk' password='it\\'s' dbname='rooms' host='db' port='5433' connect_timeout='3' "
              "application_name='Korvane' client_encoding='UTF8'");
    EXPECT_EQ(
        PostgresConnectText("host=db connect_timeout=9 application_name=desk1 client_encoding=LATIN1", 3),
        "connect_timeout='9' host='db' application_name='desk1' client_encoding='UTF8'");
    EXPECT_EQ(PostgresConnectText("Client.mdb", 3), std::nullopt);
    EXPECT_EQ(PostgresConnectText("postgresql://db/rooms?nosuchoption=1", 3), std::nullopt);
}

TEST(RoomLockKey, SameRoomSameKeyAcrossDesksAndDistinctRooms) {
    // FNV-1a 64 test vectors: every desk, whatever its build, computes these.
    EXPECT_EQ(RoomLockKey(""), static_cast<std::int64_t>(0xcbf29ce484222325ull));
    EXPECT_EQ(RoomLockKey("a"), static_cast<std::int64_t>(0xaf63dc4c8601ec8cull));
    EXPECT_NE(RoomLockKey("000101"), RoomLockKey("000102"));
    EXPECT_NE(RoomLockKey("000101"), RoomLockKey("001001"));
}

TEST(StoreSettings, ReadFromOptionIniWithDefaultsAndNeverWrittenBack) {
    TTempDataFolder folder;
    const std::string ini = folder.File("Option.ini");
    TSysOption defaults(ini);
    defaults.Load();
    EXPECT_EQ(defaults.Values().DbConnection, "");
    EXPECT_EQ(defaults.Values().DbConnectTimeout, 3);
    EXPECT_EQ(defaults.Values().DbStatementTimeout, 5);
    EXPECT_EQ(defaults.Values().RoomLockTimeout, 30);
    EXPECT_EQ(defaults.Values().CardOperationTimeout, 12);

    const std::string text = "[DoorlockOption]\r\ndbconnection = postgresql://desk:pw@db/rooms \r\n"
                             "DbConnectTimeout=7\r\nDbStatementTimeout=0\r\nRoomLockTimeout=-4\r\n"
                             "CardOperationTimeout=0\r\n";
    WriteFileText(ini, text);
    TSysOption settings(ini);
    settings.Load();
    EXPECT_EQ(settings.Values().DbConnection, "postgresql://desk:pw@db/rooms");
    EXPECT_EQ(settings.Values().DbConnectTimeout, 7);
    // No limit at all is not on offer: the least is one second.
    EXPECT_EQ(settings.Values().DbStatementTimeout, 1);
    EXPECT_EQ(settings.Values().RoomLockTimeout, 1);
    EXPECT_EQ(settings.Values().CardOperationTimeout, 1);
    // The dialogs' save leaves the connection's lines as written.
    settings.Save();
    EXPECT_NE(ReadFileText(ini).find(text), std::string::npos) << ReadFileText(ini);
}

// The process's store on a database of the test's own, with its log and settings.
class SharedStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The store's alarms reach the daily log once per change of state: none is left raised by an earlier
        // test.
        ResetOperatorAlarmsForTesting();
        FLog = std::make_unique<TLogFile>(FFolder.File("test.LOG"));
        LogFile = FLog.get();
        FSettings = std::make_unique<TSysOption>(FFolder.File("Option.ini"));
        FSettings->Load();
        TSysOptionValues values = FSettings->Values();
        values.UseNativeDoorlockDb = true;
        values.SaveDoorlockRecord = true;
        values.DelayMinutes = 30;
        values.RoomLockTimeout = 1;
        FSettings->SetValues(values);
        SetClockForTesting([] { return At(NowText); });
    }

    void TearDown() override {
        FOperations.reset();
        FStore.reset();
        SetClockForTesting({});
        LogFile = nullptr;
    }

    void Start(const std::string& uri, std::int32_t statementTimeout = 5) {
        // A second start replaces the first, as a restart of the process would.
        FOperations.reset();
        FStore.reset();
        // Two encoders, as in the cases that issue for two rooms at once.
        FStore = StartDoorlockRecordManager(FFolder.Path(), TStoreConnection{uri, 2, statementTimeout, 2});
        FOperations = std::make_unique<TCardOperations>(FSettings.get(), FStore.get());
    }

    // Log lines without their time stamps.
    std::vector<std::string> LogLines() const { return LogTexts(ReadFileText(FLog->FileName())); }
    std::string LogText() const { return ReadFileText(FLog->FileName()); }

    TCheckInRuleResult Issue(const std::string& roomNo, bool isCopy, int* writes = nullptr) {
        TCheckInRuleInput input;
        input.RoomNo = roomNo;
        input.IsCopy = isCopy;
        input.FallbackCheckInTime = At("2008-07-15 12:00:00");
        input.CheckOutTime = At("2008-07-16 12:00:00");
        input.RegisterId = "R-1";
        input.GuestName = "张三";
        const std::lock_guard lock(FCardOperationLock);
        return ApplyCheckInTimeRule(input, FSettings->Values(), FStore.get(),
                                    [&](TDateTime, std::int64_t& cardNo) {
                                        if (writes != nullptr) {
                                            ++*writes;
                                        }
                                        cardNo = 4711;
                                        return true;
                                    });
    }

    TTempDataFolder FFolder;
    std::unique_ptr<TLogFile> FLog;
    TCardOperationMutex FCardOperationLock; // this desk's encoder
    std::unique_ptr<TSysOption> FSettings;
    std::unique_ptr<TDoorlockRecordManager> FStore;
    std::unique_ptr<TCardOperations> FOperations; // on FStore and FSettings
};

TEST_F(SharedStoreTest, PasswordNeverReachesTheLog) {
    TPgTestDatabase db;
    std::string wrong = db.Uri();
    wrong.replace(wrong.find(db.Password()), db.Password().size(), "wrong" + db.Password());
    Start(wrong);
    Issue("000101", false);
    Start(db.Uri());
    Issue("000101", false);

    const std::string log = LogText();
    EXPECT_EQ(log.find(db.Password()), std::string::npos) << log;
    const std::vector<std::string> lines = LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("password authentication failed"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(MaskDbConnectionPassword(db.Uri())), std::string::npos) << lines[0];
    EXPECT_NE(log.find(Connected + MaskDbConnectionPassword(db.Uri()) + "\r\n"), std::string::npos) << log;
    // The first issue's record waited in the spool and reached the database with the second.
    EXPECT_EQ(db.Query("select count(*) from T_IssueCardRecord"), (TRows{{"2"}}));
}

TEST_F(SharedStoreTest, RoomLockSerialisesOneRoomAcrossDesksAndNoOtherRoom) {
    TPgTestDatabase db;
    TDoorlockRecordManager deskA;
    TDoorlockRecordManager deskB;
    deskA.OpenServer(TStoreConnection{db.Uri()});
    deskB.OpenServer(TStoreConnection{db.Uri()});

    TStoreOperation operationA(deskA);
    ASSERT_EQ(operationA.LockRoom(RoomLockKey("000101"), 1), TRoomLockResult::Held);
    auto start = TClock::now();
    TStoreOperation operationB(deskB);
    EXPECT_EQ(operationB.LockRoom(RoomLockKey("000101"), 1), TRoomLockResult::TimedOut);
    EXPECT_GE(SecondsSince(start), 0.9);
    EXPECT_EQ(operationB.LockRoom(RoomLockKey("000102"), 1), TRoomLockResult::Held);
    operationB.UnlockRoom();

    // The waiting desk gets the room as soon as the holder lets go.
    auto waiting =
        std::async(std::launch::async, [&] { return operationB.LockRoom(RoomLockKey("000101"), 10); });
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    operationA.UnlockRoom();
    EXPECT_EQ(waiting.get(), TRoomLockResult::Held);
    // The session serves on after a wait.
    operationB.UnlockRoom();
    operationB.AddRoom("000101", At(NowText));
    EXPECT_EQ(operationB.GetLastCheckInTime("000101"), At(NowText));
    EXPECT_EQ(operationB.Error(), "");

    // Client.mdb has nothing to lock.
    CreateClientDb(FFolder.File("Client.mdb"));
    TDoorlockRecordManager file;
    file.Open(FFolder.File("Client.mdb"));
    EXPECT_EQ(TStoreOperation(file).LockRoom(RoomLockKey("000101"), 1), TRoomLockResult::NotNeeded);
}

TEST_F(SharedStoreTest, RoomHeldByAnotherDeskPastTheWaitFailsTheIssueWithNothingDone) {
    TPgTestDatabase db;
    db.Exec("insert into T_Room values('000101', '2008-07-10 08:00:00')");
    Start(db.Uri());
    TPgSession otherDesk(db.Uri());
    otherDesk.Query("select pg_advisory_lock(" + std::to_string(RoomLockKey("000101")) + ")");

    int writes = 0;
    for (const bool isCopy : {false, true}) {
        const TCheckInRuleResult result = Issue("000101", isCopy, &writes);
        EXPECT_FALSE(result.Written);
        EXPECT_EQ(result.CardNo, 0);
    }
    EXPECT_EQ(writes, 0);
    // Another room is not held up.
    EXPECT_TRUE(Issue("000102", false, &writes).Written);
    EXPECT_EQ(writes, 1);

    EXPECT_EQ(db.Query("select RoomNo, LastCheckInTime from T_Room order by RoomNo"),
              (TRows{{"000101", "2008-07-10 08:00:00"}, {"000102", "2008-07-15 13:30:00"}}));
    EXPECT_EQ(db.Query("select RoomNo from T_IssueCardRecord"), (TRows{{"000102"}}));
    const std::string held = "Room 000101 was held by another desk for more than 1 s; no card written";
    EXPECT_EQ(LogLines(), (std::vector<std::string>{Connected + MaskDbConnectionPassword(db.Uri()), held,
                                                    held, "新建房间000102"}));

    // Let go, and the room is served again.
    otherDesk.Query("select pg_advisory_unlock_all()");
    EXPECT_TRUE(Issue("000101", true, &writes).Written);
    EXPECT_EQ(db.Query("select count(*) from T_IssueCardRecord where RoomNo = '000101'"), (TRows{{"1"}}));
}

TEST_F(SharedStoreTest, StatementWaitingOnTheServerIsCutAtItsLimit) {
    TPgTestDatabase db;
    Start(db.Uri(), 1);
    // Another session holds the table, so the lookup waits on the server.
    TPgSession blocker(db.Uri());
    blocker.Query("begin; lock table T_Room in access exclusive mode");

    TDateTime stored = -1;
    EXPECT_TRUE(ComesBack([&] { stored = FStore->GetLastCheckInTime("000101"); },
                          [&] { blocker.Query("rollback"); }));
    EXPECT_EQ(stored, 0);
    blocker.Query("rollback");
    FStore->AddRoom("000101", At(NowText));

    // The server timed the statement out itself (the store's alarm names it); the session
    // stayed and serves on, and the store taking the write again is told.
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind(Connected, 0), 0u);
    EXPECT_EQ(lines[1].rfind("房间记录库无法写入，记录改存暂存文件: ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("canceling statement due to statement timeout"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2].rfind("房间记录库恢复写入: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "新建房间000101");
}

TEST_F(SharedStoreTest, ServerGoingAwayAndComingBackNeedsNoRestart) {
    TPgTestServer server;
    TPgTestDatabase db(server.AdminUri());
    Start(db.Uri());
    ASSERT_TRUE(Issue("000101", false).Written);

    server.Halt();
    // The store-error path: the card is still written, the outage is told once.
    const TCheckInRuleResult during = Issue("000101", true);
    EXPECT_TRUE(during.Written);
    EXPECT_EQ(DateTimeToDbText(during.CardCheckInTime), "2008-07-15 13:30:00");
    const std::size_t linesAtOutage = LogLines().size();

    server.Start();
    SetClockForTesting([] { return At("2008-07-15 15:00:00"); });
    ASSERT_TRUE(Issue("000101", false).Written);
    const TCheckInRuleResult copy = Issue("000101", true);
    EXPECT_EQ(DateTimeToDbText(copy.CardCheckInTime), "2008-07-15 14:30:00");

    // Nothing stored before the outage is lost; the outage's own record waited in the
    // spool and was stored, in order, before the next one.
    EXPECT_EQ(db.Query("select LastCheckInTime, IsCopy::int from T_IssueCardRecord order by Id"),
              (TRows{{"2008-07-15 13:30:00", "0"},
                     {"2008-07-15 13:30:00", "1"},
                     {"2008-07-15 14:30:00", "0"},
                     {"2008-07-15 14:30:00", "1"}}));
    const std::vector<std::string> lines = LogLines();
    const std::string shown = MaskDbConnectionPassword(db.Uri());
    ASSERT_GT(lines.size(), linesAtOutage);
    EXPECT_EQ(lines[0], Connected + shown);
    EXPECT_EQ(lines[1], "新建房间000101");
    // The lost session, the room lock's error, then the store's alarm naming the error once
    // (not one line per store step of the rule) and the spool's.
    EXPECT_NE(lines[2].find("lost its connection"), std::string::npos) << lines[2];
    ASSERT_EQ(linesAtOutage, 6u) << ::testing::PrintToString(lines);
    for (std::size_t i = 3; i < 5; ++i) {
        EXPECT_NE(lines[i].find("(" + shown + ")"), std::string::npos) << lines[i];
    }
    EXPECT_EQ(lines[4].rfind("房间记录库无法写入，记录改存暂存文件: ", 0), 0u) << lines[4];
    // Every record of the operation that waits, counted once it has ended.
    EXPECT_EQ(lines[5].rfind("暂存文件中有 2 条记录", 0), 0u) << lines[5];
    EXPECT_EQ(lines[linesAtOutage], Connected + shown);
    EXPECT_EQ(LogText().find(db.Password()), std::string::npos);

    // A room lock lost with its session: the rest of that rule gets no new session (it
    // would run unlocked); the next rule does.
    {
        TStoreOperation operation(*FStore);
        ASSERT_EQ(operation.LockRoom(RoomLockKey("000101"), 1), TRoomLockResult::Held);
        server.Halt();
        server.Start();
        EXPECT_EQ(operation.GetLastCheckInTime("000101"), 0);
        EXPECT_NE(operation.Error().find("held the room lock was lost"), std::string::npos)
            << operation.Error();
        EXPECT_NE(LogText().find(operation.Error() + "\r\n"), std::string::npos) << LogText();
    }
    EXPECT_EQ(FStore->GetLastCheckInTime("000101"), At("2008-07-15 14:30:00"));
}

TEST_F(SharedStoreTest, ServerThatStopsAnsweringNeverHoldsARequest) {
    TPgTestServer server;
    TPgTestDatabase db(server.AdminUri());
    Start(db.Uri(), 1);
    ASSERT_TRUE(Issue("000101", false).Written);

    server.Freeze();
    // The statement in flight is cut after its limit; each later step's connection
    // attempt gives up after the connect limit. The card is still written.
    TCheckInRuleResult during;
    EXPECT_TRUE(ComesBack([&] { during = Issue("000101", true); }, [&] { server.Thaw(); }));
    EXPECT_TRUE(during.Written);
    EXPECT_NE(LogText().find("The database server did not answer"), std::string::npos) << LogText();

    // A store started while the server hangs gives up too.
    EXPECT_TRUE(ComesBack([&] { Start(db.Uri(), 1); }, [&] { server.Thaw(); }));
    EXPECT_NE(LogLines().back().find("timeout expired"), std::string::npos) << LogLines().back();

    server.Thaw();
    SetClockForTesting([] { return At("2008-07-15 15:00:00"); });
    ASSERT_TRUE(Issue("000101", false).Written);
    EXPECT_EQ(db.Query("select LastCheckInTime from T_Room"), (TRows{{"2008-07-15 14:30:00"}}));
}

// An encoder whose write waits inside the device until the test opens its gate.
// An issue for the room key (building, floor, room codes) on an encoder of its own.
TCardOperationResult IssueOn(const TCardOperations& operations, const std::string& room,
                             TBaseDoorlock& device, TCardOperationMutex& lock, TDateTime checkIn,
                             TDateTime checkOut) {
    TIssueCardRequest request;
    request.RegisterId = "R-" + room;
    request.BuildingCode = room.substr(0, 2);
    request.FloorCode = room.substr(2, 2);
    request.RoomCode = room.substr(4);
    request.CheckInTime = checkIn;
    request.CheckOutTime = checkOut;
    return operations.Issue(request, TCardEncoder{&device, &lock});
}

class TSlowEncoder : public TBaseDoorlock {
public:
    bool WriteCard(const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                   std::int64_t& CardNo) override {
        Entered.set_value();
        Gate.wait();
        CardNo = 4711;
        return true;
    }
    std::promise<void> Entered;
    std::promise<void> Open;
    std::shared_future<void> Gate = Open.get_future().share();
};

// The room locks the server holds now, as the keys pg_advisory_lock took.
std::set<std::int64_t> HeldRoomLocks(const TPgTestDatabase& db) {
    std::set<std::int64_t> keys;
    for (const auto& row :
         db.Query("select (classid::bigint << 32) | objid::bigint from pg_locks "
                  "where locktype = 'advisory' and granted "
                  "and database = (select oid from pg_database where datname = current_database())")) {
        keys.insert(std::stoll(row[0]));
    }
    return keys;
}

TEST_F(SharedStoreTest, TwoEncodersOfOneProcessHoldTwoRoomsAtOnceEachReleasedByItsOwnOperation) {
    TPgTestDatabase db;
    TSysOptionValues values = FSettings->Values();
    values.RoomLockTimeout = 30;
    FSettings->SetValues(values);
    Start(db.Uri());
    const std::string roomX = "000101";
    const std::string roomY = "000102";

    TSlowEncoder deviceX;
    TSlowEncoder deviceY;
    TCardOperationMutex lockX;
    TCardOperationMutex lockY;
    const auto issue = [this](const std::string& room, TSlowEncoder& device, TCardOperationMutex& lock) {
        return IssueOn(*FOperations, room, device, lock, At("2008-07-15 12:00:00"),
                       At("2008-07-16 12:00:00"));
    };
    auto x = std::async(std::launch::async, [&] { return issue(roomX, deviceX, lockX); });
    auto y = std::async(std::launch::async, [&] { return issue(roomY, deviceY, lockY); });
    // Whatever happens below, the encoders let go, so nothing waits past the test.
    struct TOpenGates {
        TSlowEncoder& X;
        TSlowEncoder& Y;
        bool XOpen = false;
        bool YOpen = false;
        ~TOpenGates() {
            if (!XOpen) {
                X.Open.set_value();
            }
            if (!YOpen) {
                Y.Open.set_value();
            }
        }
    } gates{deviceX, deviceY};
    ASSERT_EQ(deviceX.Entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(deviceY.Entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    // Both encoders write at once, each under its own room's lock.
    EXPECT_EQ(HeldRoomLocks(db), (std::set<std::int64_t>{RoomLockKey(roomX), RoomLockKey(roomY)}));

    // Another desk asks for X: it waits; Y finishes meanwhile, and X stays locked.
    TDoorlockRecordManager otherDesk;
    otherDesk.OpenServer(TStoreConnection{db.Uri()});
    std::atomic<bool> otherGotX{false};
    TRows xWhenOtherGotIt;
    auto other = std::async(std::launch::async, [&] {
        TStoreOperation operation(otherDesk);
        const TRoomLockResult result = operation.LockRoom(RoomLockKey(roomX), 30);
        otherGotX = true;
        // What the other desk's rule would read first: X's operation has stored everything.
        xWhenOtherGotIt =
            db.Query("select r.LastCheckInTime, count(i.Id) from T_Room r join T_IssueCardRecord i "
                     "on i.RoomNo = r.RoomNo where r.RoomNo = '" +
                     roomX + "' group by r.LastCheckInTime");
        return result;
    });
    ASSERT_EQ(other.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    deviceY.Open.set_value();
    gates.YOpen = true;
    ASSERT_EQ(y.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(y.get().Succeeded);
    EXPECT_EQ(HeldRoomLocks(db).count(RoomLockKey(roomX)), 1u);
    EXPECT_EQ(HeldRoomLocks(db).count(RoomLockKey(roomY)), 0u);
    EXPECT_FALSE(otherGotX.load());

    // X ends; only then does the other desk get the room.
    deviceX.Open.set_value();
    gates.XOpen = true;
    ASSERT_EQ(x.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(x.get().Succeeded);
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(other.get(), TRoomLockResult::Held);
    EXPECT_EQ(xWhenOtherGotIt, (TRows{{"2008-07-15 13:30:00", "1"}}));

    EXPECT_EQ(db.Query("select RoomNo, LastCheckInTime from T_Room order by RoomNo"),
              (TRows{{roomX, "2008-07-15 13:30:00"}, {roomY, "2008-07-15 13:30:00"}}));
    EXPECT_EQ(db.Query("select RoomNo, CardNo from T_IssueCardRecord order by RoomNo"),
              (TRows{{roomX, "4711"}, {roomY, "4711"}}));
}

TEST_F(SharedStoreTest, AWaitForOneRoomDelaysNoOtherRoomOfTheProcess) {
    TPgTestDatabase db;
    TSysOptionValues values = FSettings->Values();
    values.RoomLockTimeout = 30;
    FSettings->SetValues(values);
    Start(db.Uri());
    TPgSession otherDesk(db.Uri());
    otherDesk.Query("select pg_advisory_lock(" + std::to_string(RoomLockKey("000101")) + ")");

    TSlowEncoder deviceX;
    TSlowEncoder deviceY;
    deviceX.Open.set_value();
    deviceY.Open.set_value();
    TCardOperationMutex lockX;
    TCardOperationMutex lockY;
    const auto issue = [this](const std::string& room, TSlowEncoder& device, TCardOperationMutex& lock) {
        return IssueOn(*FOperations, room, device, lock, 0, IncDay(Now(), 1)); // a stay that is not over
    };
    auto x = std::async(std::launch::async, [&] { return issue("000101", deviceX, lockX); });
    // Encoder 1 waits on the server for room X.
    ASSERT_TRUE(WaitFor([&] {
        return db.Query("select count(*) from pg_locks where locktype = 'advisory' and not granted and "
                        "database = (select oid from pg_database where datname = current_database())") ==
               TRows{{"1"}};
    }));

    // Meanwhile encoder 2 issues for room Y, and the spool and the store serve, all to the end.
    auto y = std::async(std::launch::async, [&] { return issue("000102", deviceY, lockY); });
    const bool yBack = y.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const bool xStillWaiting = x.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    EXPECT_TRUE(FStore->ReplaySpool());
    otherDesk.Query("select pg_advisory_unlock_all()");
    ASSERT_TRUE(yBack);
    EXPECT_TRUE(xStillWaiting);
    EXPECT_TRUE(y.get().Succeeded);
    ASSERT_EQ(x.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(x.get().Succeeded);
    EXPECT_EQ(db.Query("select RoomNo from T_IssueCardRecord order by Id"), (TRows{{"000102"}, {"000101"}}));
}

// An encoder that writes at once, as many cards as it is asked for.
class TQuickEncoder : public TBaseDoorlock {
public:
    bool WriteCard(const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                   std::int64_t& CardNo) override {
        CardNo = 4711;
        return true;
    }
};

TEST_F(SharedStoreTest, TwoEncodersThroughAnOutageLoseNothingAndStoreNothingTwice) {
    TPgTestServer server;
    TPgTestDatabase db(server.AdminUri());
    Start(db.Uri());
    // Both encoders issue a batch before the outage, one during it and one after it.
    constexpr int Batches = 3;
    constexpr int PerBatch = 4;
    std::atomic<int> phase{0};
    std::atomic<int> batchesDone{0};
    const auto run = [&](const std::string& building) {
        TQuickEncoder device;
        TCardOperationMutex lock;
        for (int batch = 0; batch < Batches; ++batch) {
            if (!WaitFor([&] { return phase >= batch; }, std::chrono::seconds(60))) {
                return;
            }
            for (int i = batch * PerBatch; i < (batch + 1) * PerBatch; ++i) {
                TIssueCardRequest request;
                request.RegisterId = building + "-" + std::to_string(i);
                request.BuildingCode = building;
                request.FloorCode = "01";
                request.RoomCode = std::to_string(10 + i % 3);
                request.IsCopy = i % 2 == 1;
                request.CheckOutTime = IncDay(Now(), 1); // a stay that is not over
                EXPECT_TRUE(FOperations->Issue(request, TCardEncoder{&device, &lock}).Succeeded);
            }
            ++batchesDone;
        }
    };
    auto first = std::async(std::launch::async, run, "01");
    auto second = std::async(std::launch::async, run, "02");
    EXPECT_TRUE(WaitFor([&] { return batchesDone == 2; }, std::chrono::seconds(30)));
    server.Halt();
    phase = 1;
    EXPECT_TRUE(WaitFor([&] { return batchesDone == 4; }, std::chrono::seconds(60)));
    EXPECT_GT(FStore->SpooledCount(), 0u);
    server.Start();
    phase = 2;
    first.get();
    second.get();

    EXPECT_TRUE(WaitFor([this] { return FStore->SpooledCount() == 0; }, std::chrono::seconds(30)));
    const std::string cards = std::to_string(2 * Batches * PerBatch);
    EXPECT_EQ(db.Query("select count(*), count(distinct RegisterId) from T_IssueCardRecord"),
              (TRows{{cards, cards}}));
    EXPECT_EQ(db.Query("select count(*) from T_Room"), (TRows{{"6"}}));
}

TEST(MakeClientDbScript, CreatesTheServerTablesWhereMissing) {
    TPgTestDatabase db;
    db.Exec("drop table T_IssueCardRecord");
    db.Exec("insert into T_Room values('000101', '2008-07-10 08:00:00')");
    const std::string script = SourceDir() + "/tools/make-client-db.sh";
    // The key=value form of the same database; the password travels in the environment.
    const std::string port =
        db.Uri().substr(db.Uri().rfind(':') + 1, db.Uri().rfind('/') - db.Uri().rfind(':') - 1);
    const std::string keyValues =
        "host=127.0.0.1 port=" + port + " dbname=" + db.Name() + " user=" + db.Name();
    for (const std::string& target : {db.Uri(), keyValues}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(
            std::system(("PGPASSWORD=" + db.Password() + " bash '" + script + "' '" + target + "'").c_str()),
            0);
        EXPECT_EQ(db.Query("select table_name from information_schema.tables where table_schema = 'public' "
                           "order by 1"),
                  (TRows{{"t_issuecardrecord"}, {"t_room"}}));
        EXPECT_EQ(db.Query("select RoomNo from T_Room"), (TRows{{"000101"}}));
    }
    // A database that cannot be reached is an error.
    EXPECT_NE(std::system(("bash '" + script + "' 'host=127.0.0.1 port=" + port +
                           " dbname=nosuch user=" + db.Name() + " password=x' 2>/dev/null")
                              .c_str()),
              0);
}

} // namespace
