#include "records/DoorlockRecordManagerUnit.h"

#include "records/SqliteFileUnit.h"
#include "records/StatementWatchdogUnit.h"
#include "records/StoreSpoolUnit.h"
#include "shell/LogFileUnit.h"
#include "shell/OperatorAlarmUnit.h"
#include "shell/TextUnit.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <utility>

// Debian's soci-config.h announces Boost, which only the Boost.Fusion binding of
// bind-values.h uses; that binding is header-only and not used here, so leave it out
// rather than require the Boost headers.
// clang-format off
#include <soci/soci-config.h>
#undef SOCI_HAVE_BOOST
#undef SOCI_HAVE_BOOST_DATE_TIME
#include <soci/soci.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>
// clang-format on

TDoorlockRecordManager* DoorlockRecordManager = nullptr;

namespace {

// The last database error of the operations this thread ran: each card operation
// runs its store steps on its own thread, so another encoder's errors stay apart.
thread_local std::string LastErrorOfThisThread;

std::unique_ptr<TDoorlockRecordManager> StoreInstance;

// How long a write waits for another program's lock before it goes to the spool.
constexpr int BusyLimitMs = 2000;
constexpr auto SpoolRetryInterval = std::chrono::seconds(1);
const char* const SpoolFileName = "StoreSpool.txt";

// Operator alarms of the store.
const char* const StoreAlarm = "room-store";
const char* const SpoolAlarm = "store-spool";
const char* const SpoolFileAlarm = "store-spool-file";

// The store cannot be opened or used at all right now.
class EStoreUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The message of an error as one log line.
std::string ErrorMessage(const std::exception& error) {
    const auto* dbError = dynamic_cast<const soci::soci_error*>(&error);
    std::string message = dbError != nullptr ? dbError->get_error_message() : std::string(error.what());
    for (char& c : message) {
        if (c == '\r' || c == '\n' || c == '\t') {
            c = ' ';
        }
    }
    while (!message.empty() && message.back() == ' ') {
        message.pop_back();
    }
    return message;
}

void LogError(const std::exception& error) {
    WriteLog(ErrorMessage(error));
}

// True when the store could not take a write for a reason that passes (locked,
// read-only, full, missing, damaged); false when it refused the values themselves.
bool StoreCannotTake(const std::exception& error) {
    if (dynamic_cast<const EStoreUnavailable*>(&error) != nullptr) {
        return true;
    }
    // PostgreSQL: data exceptions and constraint violations are refusals of the values;
    // anything else (a lost server, a time limit) is the store being unavailable.
    if (const auto* serverError = dynamic_cast<const soci::postgresql_soci_error*>(&error)) {
        const std::string state = serverError->sqlstate();
        return state.rfind("22", 0) != 0 && state.rfind("23", 0) != 0;
    }
    const auto* dbError = dynamic_cast<const soci::sqlite3_soci_error*>(&error);
    if (dbError == nullptr) {
        return false;
    }
    switch (dbError->result() & 0xFF) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
        return false;
    default:
        return true;
    }
}

// True when a fresh connection may see the store as it is now (made writable, put
// back, repaired); a lock or a full disk passes without one, and closing the last
// connection would only move SQLite's write-ahead file around.
bool ReopenHelps(const std::exception& error) {
    if (dynamic_cast<const EStoreUnavailable*>(&error) != nullptr) {
        return true;
    }
    const auto* dbError = dynamic_cast<const soci::sqlite3_soci_error*>(&error);
    if (dbError == nullptr) {
        return false;
    }
    switch (dbError->result() & 0xFF) {
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_IOERR:
    case SQLITE_PERM:
    case SQLITE_ERROR: // a table missing from a file that was replaced
        return true;
    default:
        return false;
    }
}

TSpoolEntry RoomEntry(TSpoolOperation operation, const std::string& roomNo, TDateTime lastCheckInTime) {
    TSpoolEntry entry;
    entry.Operation = operation;
    entry.RoomNo = roomNo;
    entry.LastCheckInTime = lastCheckInTime;
    return entry;
}

std::string FolderOf(const std::string& fileName) {
    const std::size_t slash = fileName.rfind('/');
    return slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
}

TDateTime ReadDbDateTime(const std::string& text, soci::indicator indicator) {
    if (indicator == soci::i_null || Trim(text).empty()) {
        return 0;
    }
    // 1899-12-30 00:00:00 reads as zero, which means nothing stored.
    const std::optional<TDateTime> value = ParseDateTime(text);
    if (!value) {
        throw std::runtime_error("LastCheckInTime is not a date-time: '" + text + "'");
    }
    return *value;
}

// Server notices (its goodbye among them) are no business of standard error; the last
// one is kept for the log line of a lost session.
void KeepNotice(void* lastNotice, const char* message) {
    *static_cast<std::string*>(lastNotice) = message;
}

// One statement run once: for PostgreSQL a single round trip, with no server-side
// prepared statement left behind to deallocate (which would fail on a lost session).
void PrepareOnce(soci::statement& statement, const std::string& text) {
    statement.alloc();
    statement.prepare(text, soci::details::st_one_time_query);
    statement.define_and_bind();
}

// SQLSTATE lock_not_available: a lock wait ran out of lock_timeout.
constexpr const char* LockNotAvailable = "55P03";

} // namespace

// The deadline of the statements run while it lives (server only).
class TDoorlockRecordManager::TDeadline {
public:
    TDeadline(TDoorlockRecordManager& store, std::chrono::milliseconds serverLimit) : FStore(store) {
        FStore.FTimedOut = false;
        if (FStore.FWatchdog != nullptr) {
            FStore.FWatchdog->Arm(PQsocket(ServerConnection(*FStore.FConnection)),
                                  serverLimit + WatchdogGrace);
        }
    }
    ~TDeadline() {
        if (FStore.FWatchdog != nullptr) {
            FStore.FTimedOut = FStore.FWatchdog->Disarm();
        }
    }
    TDeadline(const TDeadline&) = delete;
    TDeadline& operator=(const TDeadline&) = delete;

private:
    TDoorlockRecordManager& FStore;
};

std::string DateTimeToDbText(TDateTime value) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", value);
}

TDateTime DbTextToDateTime(const std::string& text) {
    const std::optional<TDateTime> value = ParseDateTime(text);
    return value ? *value : 0;
}

TDoorlockRecordManager::TDoorlockRecordManager() : FConnection(std::make_unique<soci::session>()) {}

TDoorlockRecordManager::~TDoorlockRecordManager() {
    {
        std::lock_guard timer(FRetryMutex);
        FStopping = true;
    }
    FRetryWake.notify_all();
    if (FRetryThread.joinable()) {
        FRetryThread.join();
    }
    std::lock_guard lock(FLock);
    if (FSpool == nullptr || FSpool->Empty()) {
        return;
    }
    // A last try, so that what waits in memory only is not lost at exit.
    Replay();
    if (!FSpool->Persist()) {
        OperatorNotice("退出时暂存文件仍无法写入，" + std::to_string(FSpool->Size()) +
                       " 条房间记录丢失: " + FSpool->LastError());
    }
}

void TDoorlockRecordManager::UseSpool(const std::string& spoolFileName) {
    std::lock_guard lock(FLock);
    FSpool = std::make_unique<TStoreSpool>(spoolFileName);
    if (FSpool->DamagedLines() > 0) {
        OperatorNotice("暂存文件中有 " + std::to_string(FSpool->DamagedLines()) +
                       " 行已损坏，已跳过: " + spoolFileName);
    }
    if (!FSpool->Empty()) {
        FSpooledInOutage = FSpool->Size();
        RaiseOperatorAlarm(SpoolAlarm, "暂存文件中有 " + std::to_string(FSpool->Size()) +
                                           " 条记录等待写入房间记录库: " + spoolFileName);
    }
    NoteSpoolFile();
    if (!FRetryThread.joinable()) {
        FRetryThread = std::thread([this] { RetryLoop(); });
    }
}

std::string TDoorlockRecordManager::TakeLastError() {
    return std::exchange(LastErrorOfThisThread, std::string());
}

void TDoorlockRecordManager::Open(const std::string& dbFileName) {
    std::lock_guard lock(FLock);
    FDbFileName = dbFileName;
    if (FSpool == nullptr) {
        UseSpool(FolderOf(dbFileName) + SpoolFileName);
    }
    if (FConnection->is_connected()) {
        FConnection->close();
    }
    EnsureOpen();
}

void TDoorlockRecordManager::OpenServer(const TStoreConnection& connection) {
    std::lock_guard lock(FLock);
    FServer = true;
    FConnection->close();
    FShownConnection = MaskDbConnectionPassword(connection.DbConnection);
    FStatementTimeout = std::max(connection.StatementTimeout, 1);
    FConnectText =
        PostgresConnectText(connection.DbConnection, std::max(connection.ConnectTimeout, 1)).value_or("");
    if (FWatchdog == nullptr) {
        FWatchdog = std::make_unique<TStatementWatchdog>();
    }
    EnsureOpen();
}

bool TDoorlockRecordManager::ServerSessionAlive() const {
    PGconn* connection = ServerConnection(*FConnection);
    return connection != nullptr && PQstatus(connection) == CONNECTION_OK;
}

void TDoorlockRecordManager::ConnectServer() {
    if (FConnectText.empty()) {
        throw EStoreUnavailable(
            "DbConnection is neither a PostgreSQL URI nor key=value text that libpq reads (" +
            FShownConnection + ")");
    }
    FConnection->close();
    try {
        FConnection->open(soci::postgresql, FConnectText);
        PQsetNoticeProcessor(ServerConnection(*FConnection), KeepNotice, &FServerNotice);
        // Date-times are read back as 'YYYY-MM-DD HH:MM:SS' whatever the server's default style.
        const TDeadline deadline(*this, std::chrono::seconds(FStatementTimeout));
        *FConnection << "set statement_timeout = " + std::to_string(FStatementTimeout * 1000) +
                            "; set lock_timeout = 0; set datestyle = 'ISO, YMD'";
    } catch (const std::exception& error) {
        FConnection->close();
        const std::string message =
            FTimedOut ? "The database server did not answer in time" : ErrorMessage(error);
        throw EStoreUnavailable(message + " (" + FShownConnection + ")");
    }
    ++FSession;
    WriteLog("Room record store connected: " + FShownConnection);
}

void TDoorlockRecordManager::EnsureOpen() {
    FTimedOut = false;
    if (FServer) {
        if (PGconn* connection = ServerConnection(*FConnection)) {
            // What the server sent unasked (its goodbye when it shut down) tells of a lost
            // session before a statement is spent on it. The goodbye and the end of the
            // stream may take a read each; parsing hands the goodbye to KeepNotice.
            FServerNotice.clear();
            pollfd socket{PQsocket(connection), POLLIN, 0};
            for (int read = 0; read < 4 && PQstatus(connection) == CONNECTION_OK && ::poll(&socket, 1, 0) > 0;
                 ++read) {
                PQconsumeInput(connection);
                while (PGnotify* notification = PQnotifies(connection)) {
                    PQfreemem(notification);
                }
            }
            if (PQstatus(connection) == CONNECTION_OK) {
                return;
            }
            WriteLog("Room record store lost its connection: " +
                     ErrorMessage(std::runtime_error(FServerNotice + PQerrorMessage(connection))));
            FConnection->close();
        }
        if (FRoomLocked) {
            throw EStoreUnavailable("The connection that held the room lock was lost (" + FShownConnection +
                                    ")");
        }
        ConnectServer();
        return;
    }
    if (!FConnection->is_connected()) {
        if (FDbFileName.empty()) {
            throw EStoreUnavailable("No database file name is set for the room record store");
        }
        try {
            // Every statement durable (synchronous FULL). A short busy limit: a write
            // that another program's lock holds up goes to the spool instead of
            // keeping the PMS waiting.
            FConnection->open(soci::sqlite3, SqliteDbParameter(FDbFileName, "rw") + " timeout=" +
                                                 std::to_string(BusyLimitMs / 1000) + " synchronous=full");
        } catch (const soci::soci_error& error) {
            FConnection->close();
            throw EStoreUnavailable(ErrorMessage(error) + " (" + FDbFileName + ")");
        }
        FWalSet = false;
    }
    if (!FWalSet) {
        // WAL keeps durable statements cheap and lets reads go on while another
        // program holds the write lock. A file that cannot switch now (read-only,
        // locked) is still read; the switch is tried again at the next operation.
        try {
            *FConnection << "pragma journal_mode=wal";
            FWalSet = true;
        } catch (const soci::soci_error&) {
        }
    }
}

const std::string& TDoorlockRecordManager::StoreName() const {
    return FServer ? FShownConnection : FDbFileName;
}

void TDoorlockRecordManager::Fail(const std::exception& error) {
    std::string message = ErrorMessage(error);
    if (FServer) {
        if (FTimedOut) {
            message = "The database server did not answer in time (" + FShownConnection + ")";
        }
        // A broken session is dropped here, so the next operation connects anew.
        if (ServerConnection(*FConnection) != nullptr && !ServerSessionAlive()) {
            FConnection->close();
        }
    }
    WriteLog(message);
    LastErrorOfThisThread = std::move(message);
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& roomNo) {
    std::lock_guard lock(FLock);
    // A room's new time waiting in the spool is newer than the store's.
    if (FSpool != nullptr && !FSpool->Empty() && !Replay()) {
        if (const auto spooled = FSpool->LatestRoomTime(roomNo)) {
            return *spooled;
        }
    }
    try {
        EnsureOpen();
        const TDeadline deadline(*this, std::chrono::seconds(FStatementTimeout));
        std::string roomKey = roomNo;
        std::string text;
        soci::indicator indicator = soci::i_null;
        soci::statement query(*FConnection);
        query.exchange(soci::use(roomKey, "RoomNo"));
        query.exchange(soci::into(text, indicator));
        PrepareOnce(query, "select LastCheckInTime from T_Room where RoomNo=:RoomNo");
        query.execute();
        if (!query.fetch()) {
            return 0;
        }
        return ReadDbDateTime(text, indicator);
    } catch (const std::exception& error) {
        Fail(error);
        if (StoreCannotTake(error)) {
            if (ReopenHelps(error)) {
                FConnection->close();
            }
            StoreCannotTakeWrites(ErrorMessage(error));
        }
        return 0;
    }
}

void TDoorlockRecordManager::SetLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime) {
    // Held across the fallback insert, so no other operation slips in between.
    std::lock_guard lock(FLock);
    long long changed = -1;
    if (!Write(RoomEntry(TSpoolOperation::SetLastCheckInTime, roomNo, lastCheckInTime),
               [&] { changed = UpdateRoomTime(roomNo, lastCheckInTime); })) {
        return;
    }
    if (changed == 0) {
        AddRoom(roomNo, lastCheckInTime);
    }
}

void TDoorlockRecordManager::AddRoom(const std::string& roomNo, TDateTime lastCheckInTime) {
    std::lock_guard lock(FLock);
    if (Write(RoomEntry(TSpoolOperation::AddRoom, roomNo, lastCheckInTime),
              [&] { InsertRoom(roomNo, lastCheckInTime); })) {
        WriteLog("新建房间" + roomNo);
    }
}

void TDoorlockRecordManager::AddIssueCardRecord(const std::string& registerId, const std::string& cardNo,
                                                const std::string& roomNo, std::int32_t cardType,
                                                TDateTime lastCheckInTime, TDateTime checkInTime,
                                                TDateTime checkOutTime, bool isCopy,
                                                const std::string& guestName, TDateTime opratingTime) {
    std::lock_guard lock(FLock);
    TSpoolEntry record;
    record.Operation = TSpoolOperation::AddIssueCardRecord;
    record.RegisterId = registerId;
    record.CardNo = cardNo;
    record.RoomNo = roomNo;
    record.CardType = cardType;
    record.LastCheckInTime = lastCheckInTime;
    record.CheckInTime = checkInTime;
    record.CheckOutTime = checkOutTime;
    record.IsCopy = isCopy;
    record.GuestName = guestName;
    record.OpratingTime = opratingTime;
    Write(record, [&] { InsertIssueCardRecord(record); });
}

long long TDoorlockRecordManager::UpdateRoomTime(const std::string& roomNo, TDateTime lastCheckInTime) {
    const TDeadline deadline(*this, std::chrono::seconds(FStatementTimeout));
    std::string time = DateTimeToDbText(lastCheckInTime);
    std::string roomKey = roomNo;
    soci::statement query(*FConnection);
    query.exchange(soci::use(time, "LastCheckInTime"));
    query.exchange(soci::use(roomKey, "RoomNo"));
    PrepareOnce(query, "update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo");
    query.execute(true);
    return query.get_affected_rows();
}

void TDoorlockRecordManager::InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime) {
    const TDeadline deadline(*this, std::chrono::seconds(FStatementTimeout));
    std::string roomKey = roomNo;
    std::string time = DateTimeToDbText(lastCheckInTime);
    soci::statement query(*FConnection);
    query.exchange(soci::use(roomKey, "RoomNo"));
    query.exchange(soci::use(time, "LastCheckInTime"));
    PrepareOnce(query, "insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)");
    query.execute(true);
}

namespace {

// The ten values of an issue record as the statements bind them, by name.
struct TIssueRecordValues {
    explicit TIssueRecordValues(const TSpoolEntry& record)
        : RegisterId(record.RegisterId), CardNo(record.CardNo), RoomNo(record.RoomNo),
          CardType(record.CardType), LastCheckInTime(DateTimeToDbText(record.LastCheckInTime)),
          CheckInTime(DateTimeToDbText(record.CheckInTime)),
          CheckOutTime(DateTimeToDbText(record.CheckOutTime)), IsCopy(record.IsCopy ? 1 : 0),
          GuestName(record.GuestName), OpratingTime(DateTimeToDbText(record.OpratingTime)) {}

    void BindTo(soci::statement& statement) {
        statement.exchange(soci::use(RegisterId, "RegisterId"));
        statement.exchange(soci::use(CardNo, "CardNo"));
        statement.exchange(soci::use(RoomNo, "RoomNo"));
        statement.exchange(soci::use(CardType, "CardType"));
        statement.exchange(soci::use(LastCheckInTime, "LastCheckInTime"));
        statement.exchange(soci::use(CheckInTime, "CheckInTime"));
        statement.exchange(soci::use(CheckOutTime, "CheckOutTime"));
        statement.exchange(soci::use(IsCopy, "IsCopy"));
        statement.exchange(soci::use(GuestName, "GuestName"));
        statement.exchange(soci::use(OpratingTime, "OpratingTime"));
    }

    std::string RegisterId, CardNo, RoomNo;
    int CardType;
    std::string LastCheckInTime, CheckInTime, CheckOutTime;
    int IsCopy;
    std::string GuestName, OpratingTime;
};

} // namespace

void TDoorlockRecordManager::InsertIssueCardRecord(const TSpoolEntry& record) {
    const TDeadline deadline(*this, std::chrono::seconds(FStatementTimeout));
    TIssueRecordValues values(record);
    soci::statement query(*FConnection);
    values.BindTo(query);
    PrepareOnce(query, "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
                       "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)\n"
                       " Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, :CheckInTime, "
                       ":CheckOutTime, :IsCopy, :GuestName, :OpratingTime)");
    query.execute(true);
}

std::int64_t TDoorlockRecordManager::CountIssueCardRecords(const TSpoolEntry& record) {
    const TDeadline deadline(*this, std::chrono::seconds(FStatementTimeout));
    TIssueRecordValues values(record);
    long long count = 0;
    soci::statement query(*FConnection);
    query.exchange(soci::into(count));
    values.BindTo(query);
    PrepareOnce(query,
                "select count(*) from T_IssueCardRecord where RegisterId=:RegisterId and CardNo=:CardNo "
                "and RoomNo=:RoomNo and CardType=:CardType and LastCheckInTime=:LastCheckInTime "
                "and CheckInTime=:CheckInTime and CheckOutTime=:CheckOutTime and IsCopy=:IsCopy "
                "and GuestName=:GuestName and OpratingTime=:OpratingTime");
    query.execute(true);
    return count;
}

bool TDoorlockRecordManager::Write(const TSpoolEntry& entry, const std::function<void()>& statement) {
    if (FSpool == nullptr) {
        UseSpool(FolderOf(FDbFileName) + SpoolFileName);
    }
    // Order counts: while older writes wait, this one waits behind them.
    if (!FSpool->Empty() && !Replay()) {
        WriteLog(FReplayError);
        Spool(entry);
        return false;
    }
    try {
        EnsureOpen();
        statement();
    } catch (const std::exception& error) {
        Fail(error);
        if (StoreCannotTake(error)) {
            if (ReopenHelps(error)) {
                FConnection->close();
            }
            StoreCannotTakeWrites(ErrorMessage(error));
            Spool(entry);
        }
        return false;
    }
    StoreTookWrite();
    return true;
}

bool TDoorlockRecordManager::ReplaySpool() {
    std::lock_guard lock(FLock);
    if (FSpool == nullptr) {
        return true;
    }
    if (!FSpool->OnDisk()) {
        FSpool->Persist();
        NoteSpoolFile();
    }
    return Replay();
}

std::size_t TDoorlockRecordManager::SpooledCount() {
    std::lock_guard lock(FLock);
    return FSpool != nullptr ? FSpool->Size() : 0;
}

bool TDoorlockRecordManager::Replay() {
    if (FSpool == nullptr || FSpool->Empty()) {
        return true;
    }
    // Replays never wait for another program's lock: the spool keeps the writes meanwhile.
    struct TNoWait {
        TDoorlockRecordManager& Store;
        bool Set = false;
        ~TNoWait() {
            if (Set) {
                Store.SetBusyWait(true);
            }
        }
    } noWait{*this};
    while (!FSpool->Empty()) {
        const TSpoolEntry entry = FSpool->Front();
        try {
            EnsureOpen();
            if (!noWait.Set) {
                SetBusyWait(false);
                noWait.Set = true;
            }
            switch (entry.Operation) {
            case TSpoolOperation::SetLastCheckInTime:
                if (UpdateRoomTime(entry.RoomNo, entry.LastCheckInTime) == 0) {
                    InsertRoom(entry.RoomNo, entry.LastCheckInTime);
                    WriteLog("新建房间" + entry.RoomNo);
                }
                break;
            case TSpoolOperation::AddRoom:
                InsertRoom(entry.RoomNo, entry.LastCheckInTime);
                WriteLog("新建房间" + entry.RoomNo);
                break;
            case TSpoolOperation::AddIssueCardRecord: {
                // A record whose replay was cut short by a crash may already be in the store:
                // then there is one more equal record than before that replay.
                const std::int64_t rows = CountIssueCardRecords(entry);
                if (entry.RowsBefore && rows > *entry.RowsBefore) {
                    break;
                }
                if (!FSpool->MarkReplaying(rows)) {
                    FReplayError = FSpool->LastError();
                    NoteSpoolFile();
                    return false;
                }
                InsertIssueCardRecord(entry);
                break;
            }
            }
        } catch (const std::exception& error) {
            if (StoreCannotTake(error)) {
                FReplayError = ErrorMessage(error);
                if (ReopenHelps(error)) {
                    FConnection->close();
                }
                StoreCannotTakeWrites(FReplayError);
                return false;
            }
            // Refused for its values, as the operation itself would have been: logged and dropped.
            Fail(error);
        }
        FSpool->PopFront();
        NoteSpoolFile();
    }
    StoreTookWrite();
    ClearOperatorAlarm(SpoolAlarm,
                       "暂存记录已全部写入房间记录库: " + std::to_string(FSpooledInOutage) + " 条");
    FSpooledInOutage = 0;
    return true;
}

void TDoorlockRecordManager::Spool(const TSpoolEntry& entry) {
    FSpool->Append(entry);
    ++FSpooledInOutage;
    RaiseOperatorAlarm(SpoolAlarm, "暂存文件中有 " + std::to_string(FSpool->Size()) +
                                       " 条记录等待写入房间记录库: " + FSpool->FileName());
    NoteSpoolFile();
}

void TDoorlockRecordManager::StoreTookWrite() {
    ClearOperatorAlarm(StoreAlarm, "房间记录库恢复写入: " + StoreName());
}

void TDoorlockRecordManager::StoreCannotTakeWrites(const std::string& reason) {
    RaiseOperatorAlarm(StoreAlarm, "房间记录库无法写入，记录改存暂存文件: " + reason);
}

void TDoorlockRecordManager::NoteSpoolFile() {
    if (FSpool->OnDisk()) {
        ClearOperatorAlarm(SpoolFileAlarm, "暂存文件恢复写入: " + FSpool->FileName());
    } else {
        RaiseOperatorAlarm(SpoolFileAlarm,
                           "暂存文件无法写入，暂存记录只在内存中，程序退出前恢复写入才不会丢失: " +
                               FSpool->LastError());
    }
}

void TDoorlockRecordManager::SetBusyWait(bool wait) {
    if (FServer || !FConnection->is_connected()) {
        return;
    }
    try {
        *FConnection << "pragma busy_timeout=" + std::to_string(wait ? BusyLimitMs : 0);
    } catch (const soci::soci_error&) {
        // Only the waiting differs; the statements report their own errors.
    }
}

void TDoorlockRecordManager::RetryLoop() {
    std::unique_lock timer(FRetryMutex);
    while (!FStopping) {
        FRetryWake.wait_for(timer, SpoolRetryInterval);
        if (FStopping) {
            break;
        }
        timer.unlock();
        ReplaySpool();
        timer.lock();
    }
}

bool TDoorlockRecordManager::CheckWritable() {
    std::lock_guard lock(FLock);
    if (FSpool != nullptr && !FSpool->Empty() && !Replay()) {
        return false;
    }
    try {
        EnsureOpen();
        // Takes the write lock and reads every column the store writes; changes nothing.
        *FConnection << (FServer ? "begin" : "begin immediate");
        try {
            *FConnection << "select RoomNo, LastCheckInTime from T_Room where 1=0";
            *FConnection << "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                            "CheckOutTime, IsCopy, GuestName, OpratingTime from T_IssueCardRecord where 1=0";
        } catch (...) {
            *FConnection << "rollback";
            throw;
        }
        *FConnection << "rollback";
    } catch (const std::exception& error) {
        if (FConnection->is_connected() && ReopenHelps(error)) {
            FConnection->close();
        }
        StoreCannotTakeWrites(ErrorMessage(error));
        return false;
    }
    OperatorNotice("房间记录库可写: " + StoreName());
    return true;
}

bool TDoorlockRecordManager::TakesWrites(std::string& why) {
    std::lock_guard lock(FLock);
    try {
        EnsureOpen();
        SetBusyWait(false);
        struct TWaitAgain {
            TDoorlockRecordManager& Store;
            ~TWaitAgain() { Store.SetBusyWait(true); }
        } waitAgain{*this};
        *FConnection << (FServer ? "begin" : "begin immediate");
        try {
            *FConnection << "select RoomNo, LastCheckInTime from T_Room where 1=0";
        } catch (...) {
            *FConnection << "rollback";
            throw;
        }
        *FConnection << "rollback";
    } catch (const std::exception& error) {
        why = ErrorMessage(error);
        return false;
    }
    return true;
}

TRoomLockResult TDoorlockRecordManager::LockRoom(std::int64_t key, std::int32_t waitSeconds) {
    std::lock_guard lock(FLock);
    if (!FServer) {
        return TRoomLockResult::NotNeeded;
    }
    UnlockRoom(); // one room at a time per store
    using std::chrono::milliseconds;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(waitSeconds, 1));
    // The server is silent both while it waits for the lock and when it hangs; waiting in
    // slices no longer than a statement's limit keeps a hung server from holding the
    // request for the whole wait.
    for (;;) {
        const auto slice =
            std::min(std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()),
                     milliseconds(FStatementTimeout * 1000));
        try {
            EnsureOpen();
            const auto limit = std::max(slice, milliseconds(1)) + std::chrono::seconds(1);
            const TDeadline deadline(*this, limit);
            // Integers only, so the texts can be joined; one round trip, and on an error the
            // implicit transaction takes the SETs back with it.
            *FConnection << "set lock_timeout = " + std::to_string(std::max<long long>(slice.count(), 1)) +
                                "; set statement_timeout = " + std::to_string(limit.count()) +
                                "; select pg_advisory_lock(" + std::to_string(key) +
                                "); set lock_timeout = 0; set statement_timeout = " +
                                std::to_string(FStatementTimeout * 1000);
            break;
        } catch (const soci::postgresql_soci_error& error) {
            if (error.sqlstate() != LockNotAvailable) {
                Fail(error);
                return TRoomLockResult::Failed;
            }
            if (std::chrono::steady_clock::now() >= end) {
                return TRoomLockResult::TimedOut;
            }
        } catch (const std::exception& error) {
            Fail(error);
            return TRoomLockResult::Failed;
        }
    }
    FRoomLocked = true;
    FRoomLockKey = key;
    FRoomLockSession = FSession;
    return TRoomLockResult::Held;
}

void TDoorlockRecordManager::UnlockRoom() {
    std::lock_guard lock(FLock);
    if (!FRoomLocked) {
        return;
    }
    FRoomLocked = false;
    // A lock whose session has gone went with it.
    if (FRoomLockSession != FSession || !ServerSessionAlive()) {
        return;
    }
    try {
        const TDeadline deadline(*this, std::chrono::seconds(FStatementTimeout));
        *FConnection << "select pg_advisory_unlock(" + std::to_string(FRoomLockKey) + ")";
    } catch (const std::exception& error) {
        Fail(error);
    }
}

void StartDoorlockRecordManager(const std::string& dataFolder, const TStoreConnection& connection) {
    try {
        DoorlockRecordManager = nullptr;
        StoreInstance.reset();
        StoreInstance = std::make_unique<TDoorlockRecordManager>();
        DoorlockRecordManager = StoreInstance.get();
        std::string folder = dataFolder;
        if (!folder.empty() && folder.back() != '/') {
            folder += '/';
        }
        DoorlockRecordManager->UseSpool(folder + SpoolFileName);
        if (!Trim(connection.DbConnection).empty()) {
            TStoreConnection server = connection;
            server.DbConnection = Trim(connection.DbConnection);
            DoorlockRecordManager->OpenServer(server);
        } else {
            DoorlockRecordManager->Open(folder + "Client.mdb");
        }
    } catch (const std::exception& error) {
        // The store stays in place; its next operation tries to open again.
        LogError(error);
    }
    if (DoorlockRecordManager != nullptr) {
        DoorlockRecordManager->CheckWritable();
    }
}

void StopDoorlockRecordManager() {
    DoorlockRecordManager = nullptr;
    StoreInstance.reset();
}
