#include "records/StoreSessionUnit.h"

#include "base/TextUnit.h"
#include "log/LogFileUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/SqliteFileUnit.h"
#include "records/StatementWatchdogUnit.h"
#include "records/StoreSpoolUnit.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

// Debian's soci-config.h announces Boost, which only the Boost.Fusion binding of
// bind-values.h uses; that binding is header-only and not used here, so leave it out
// rather than require the Boost headers.
// clang-format off
#include <soci/soci-config.h>
#undef SOCI_HAVE_BOOST
#undef SOCI_HAVE_BOOST_DATE_TIME
#include <soci/soci.h>
#include <soci/connection-pool.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>
// clang-format on

namespace {

// How long a write waits for another program's lock before it goes to the spool.
constexpr int BusyLimitMs = 2000;

// SQLSTATE lock_not_available: a lock wait ran out of lock_timeout.
constexpr const char* LockNotAvailable = "55P03";

const char* const CompanionSuffixes[] = {"-wal", "-shm"};
const std::string ReadOnly = "The database file is read-only";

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

sqlite_api::sqlite3* SqliteConnection(soci::session& session) {
    auto* backend = static_cast<soci::sqlite3_session_backend*>(session.get_backend());
    return backend != nullptr ? backend->conn_ : nullptr;
}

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

std::string StoreErrorMessage(const std::exception& error) {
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

void MatchCompanionModes(const std::string& dbFileName) {
    struct stat db {};
    if (::stat(dbFileName.c_str(), &db) != 0) {
        return;
    }
    const uid_t self = ::geteuid();
    for (const char* suffix : CompanionSuffixes) {
        const std::string name = dbFileName + suffix;
        struct stat companion {};
        if (::lstat(name.c_str(), &companion) != 0 || !S_ISREG(companion.st_mode) ||
            (self != 0 && companion.st_uid != self)) {
            continue;
        }
        if ((companion.st_mode & 07777) != (db.st_mode & 0777)) {
            ::chmod(name.c_str(), db.st_mode & 0777);
        }
        if (self == 0 && (companion.st_uid != db.st_uid || companion.st_gid != db.st_gid)) {
            [[maybe_unused]] const int changed = ::chown(name.c_str(), db.st_uid, db.st_gid);
        }
    }
}

// The deadline of the statements run while it lives (server only).
class TStoreSession::TDeadline {
public:
    TDeadline(TStoreSession& session, std::chrono::milliseconds serverLimit) : FSession(session) {
        FSession.FTimedOut = false;
        if (FSession.FTarget.Server && FSession.FWatchdog != nullptr) {
            FSession.FWatchdog->Arm(PQsocket(ServerConnection(FSession.FSession)),
                                    serverLimit + WatchdogGrace);
        }
    }
    ~TDeadline() {
        if (FSession.FTarget.Server && FSession.FWatchdog != nullptr) {
            FSession.FTimedOut = FSession.FWatchdog->Disarm();
        }
    }
    TDeadline(const TDeadline&) = delete;
    TDeadline& operator=(const TDeadline&) = delete;

private:
    TStoreSession& FSession;
};

std::uint64_t TServerState::Connected(bool& wasDown) {
    const std::lock_guard lock(FLock);
    wasDown = !FUp;
    FUp = true;
    return FGeneration;
}

bool TServerState::Lost(std::uint64_t generation) {
    const std::lock_guard lock(FLock);
    if (!FUp || generation != FGeneration) {
        return false;
    }
    FUp = false;
    ++FGeneration;
    return true;
}

void TServerState::Down() {
    const std::lock_guard lock(FLock);
    if (FUp) {
        FUp = false;
        ++FGeneration;
    }
}

TStoreSession::TStoreSession(soci::session& session, const TStoreTarget& target, TServerState& server)
    : FSession(session), FTarget(target), FServer(server) {}

TStoreSession::~TStoreSession() {
    Close();
}

bool TStoreSession::Server() const {
    return FTarget.Server;
}

bool TStoreSession::Connected() const {
    return FSession.is_connected();
}

void TStoreSession::Close() {
    FSession.close();
    if (FFile >= 0) {
        ::close(FFile);
        FFile = -1;
    }
    FCompanions.clear();
}

bool TStoreSession::ServerSessionAlive() const {
    PGconn* connection = ServerConnection(FSession);
    return connection != nullptr && PQstatus(connection) == CONNECTION_OK;
}

void TStoreSession::ConnectServer() {
    if (FTarget.ConnectText.empty()) {
        throw EStoreUnavailable(
            "DbConnection is neither a PostgreSQL URI nor key=value text that libpq reads (" +
            FTarget.ShownConnection + ")");
    }
    if (FWatchdog == nullptr) {
        FWatchdog = std::make_unique<TStatementWatchdog>();
    }
    FSession.close();
    try {
        FSession.open(soci::postgresql, FTarget.ConnectText);
        PQsetNoticeProcessor(ServerConnection(FSession), KeepNotice, &FServerNotice);
        // Date-times are read back as 'YYYY-MM-DD HH:MM:SS' whatever the server's default style.
        const TDeadline deadline(*this, std::chrono::seconds(FTarget.StatementTimeout));
        FSession << "set statement_timeout = " + std::to_string(FTarget.StatementTimeout * 1000) +
                        "; set lock_timeout = 0; set datestyle = 'ISO, YMD'";
    } catch (const std::exception& error) {
        FSession.close();
        FServer.Down();
        const std::string message =
            FTimedOut ? "The database server did not answer in time" : StoreErrorMessage(error);
        throw EStoreUnavailable(message + " (" + FTarget.ShownConnection + ")");
    }
    ++FConnection;
    bool wasDown = false;
    FGeneration = FServer.Connected(wasDown);
    if (wasDown) {
        WriteLog("Room record store connected: " + FTarget.ShownConnection);
    }
}

void TStoreSession::OpenFile() {
    if (FTarget.DbFileName.empty()) {
        throw EStoreUnavailable("No database file name is set for the room record store");
    }
    const std::string& name = FTarget.DbFileName;
    MatchCompanionModes(name);
    // The file itself, held open beside SQLite's own descriptor: what its path names
    // later is compared with it.
    FFile = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat opened {};
    if (FFile >= 0 && ::fstat(FFile, &opened) == 0) {
        FFileId = {opened.st_dev, opened.st_ino};
    }
    try {
        // Every statement durable (synchronous FULL). A short busy limit: a write
        // that another program's lock holds up goes to the spool instead of
        // keeping the PMS waiting.
        FSession.open(soci::sqlite3, SqliteDbParameter(name, "rw") + " timeout=" +
                                         std::to_string(BusyLimitMs / 1000) + " synchronous=full");
    } catch (const soci::soci_error& error) {
        Close();
        throw EStoreUnavailable(StoreErrorMessage(error) + " (" + name + ")");
    }
    if (FFile < 0 || !FileFault(false).empty()) {
        Close();
        throw EStoreUnavailable("The database file changed while it was opened (" + name + ")");
    }
    FWalSet = false;
}

std::string TStoreSession::FileFault(bool forWrite) const {
    struct stat opened {};
    struct stat atPath {};
    if (::fstat(FFile, &opened) != 0 || opened.st_nlink == 0 ||
        ::stat(FTarget.DbFileName.c_str(), &atPath) != 0) {
        return "The database file was deleted or renamed";
    }
    if (TFileId{atPath.st_dev, atPath.st_ino} != FFileId) {
        return "The database file was replaced";
    }
    if (forWrite) {
        sqlite_api::sqlite3* connection = SqliteConnection(FSession);
        if (::faccessat(AT_FDCWD, FTarget.DbFileName.c_str(), W_OK, AT_EACCESS) != 0 ||
            (connection != nullptr && sqlite3_db_readonly(connection, "main") == 1)) {
            return ReadOnly;
        }
    }
    return {};
}

void TStoreSession::LeaveFile() {
    try {
        // Through the descriptor SQLite still holds: the old file gets what is its own.
        FSession << "pragma wal_checkpoint(TRUNCATE)";
    } catch (const soci::soci_error&) {
        // Nothing more can be saved into it; the companions still must not outlive it.
    }
    const auto companions = FCompanions;
    Close();
    for (const auto& [name, id] : companions) {
        struct stat now {};
        if (::lstat(name.c_str(), &now) == 0 && TFileId{now.st_dev, now.st_ino} == id) {
            ::unlink(name.c_str());
        }
    }
}

void TStoreSession::EnsureOpen(bool forWrite) {
    FTimedOut = false;
    if (FTarget.Server) {
        if (PGconn* connection = ServerConnection(FSession)) {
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
            if (FServer.Lost(FGeneration)) {
                WriteLog("Room record store lost its connection: " +
                         StoreErrorMessage(std::runtime_error(FServerNotice + PQerrorMessage(connection))));
            }
            FSession.close();
        }
        if (FRoomLockKey) {
            throw EStoreUnavailable("The connection that held the room lock was lost (" +
                                    FTarget.ShownConnection + ")");
        }
        ConnectServer();
        return;
    }
    if (FSession.is_connected()) {
        const std::string fault = FileFault(forWrite);
        if (fault == ReadOnly) {
            Close(); // a fresh connection sees the file as it is now
        } else if (!fault.empty()) {
            LeaveFile();
            throw EStoreUnavailable(fault + " (" + FTarget.DbFileName + ")");
        }
    }
    if (!FSession.is_connected()) {
        OpenFile();
    }
    if (!FWalSet) {
        // WAL keeps durable statements cheap and lets reads go on while another
        // program holds the write lock. A file that cannot switch now (read-only,
        // locked) is still read; the switch is tried again at the next operation.
        try {
            FSession << "pragma journal_mode=wal";
            int tables = 0;
            FSession << "select count(*) from sqlite_master", soci::into(tables); // makes the companions
            FWalSet = true;
        } catch (const soci::soci_error&) {
        }
        MatchCompanionModes(FTarget.DbFileName);
        FCompanions.clear();
        for (const char* suffix : CompanionSuffixes) {
            struct stat companion {};
            const std::string name = FTarget.DbFileName + suffix;
            if (::lstat(name.c_str(), &companion) == 0) {
                FCompanions.emplace_back(name, TFileId{companion.st_dev, companion.st_ino});
            }
        }
    }
    if (forWrite) {
        const std::string fault = FileFault(true);
        if (!fault.empty()) {
            Close();
            throw EStoreUnavailable(fault + " (" + FTarget.DbFileName + ")");
        }
    }
}

std::string TStoreSession::Message(const std::exception& error) const {
    if (FTarget.Server && FTimedOut) {
        return "The database server did not answer in time (" + FTarget.ShownConnection + ")";
    }
    return StoreErrorMessage(error);
}

void TStoreSession::AfterError(const std::exception& error) {
    if (FTarget.Server) {
        // A broken session is dropped here, so the next operation connects anew.
        if (ServerConnection(FSession) != nullptr && !ServerSessionAlive()) {
            FServer.Lost(FGeneration);
            FSession.close();
        }
    } else if (StoreCannotTake(error) && ReopenHelps(error) && FSession.is_connected()) {
        Close();
    }
}

std::string TStoreSession::Fail(const std::exception& error) {
    std::string message = Message(error);
    AfterError(error);
    WriteLog(message);
    return message;
}

std::string TStoreSession::Quiet(const std::exception& error) {
    std::string message = Message(error);
    AfterError(error);
    return message;
}

std::optional<TDateTime> TStoreSession::SelectRoomTime(const std::string& roomNo) {
    const TDeadline deadline(*this, std::chrono::seconds(FTarget.StatementTimeout));
    std::string roomKey = roomNo;
    std::string text;
    soci::indicator indicator = soci::i_null;
    soci::statement query(FSession);
    query.exchange(soci::use(roomKey, "RoomNo"));
    query.exchange(soci::into(text, indicator));
    PrepareOnce(query, "select LastCheckInTime from T_Room where RoomNo=:RoomNo");
    query.execute();
    if (!query.fetch()) {
        return std::nullopt;
    }
    return ReadDbDateTime(text, indicator);
}

long long TStoreSession::UpdateRoomTime(const std::string& roomNo, TDateTime lastCheckInTime) {
    const TDeadline deadline(*this, std::chrono::seconds(FTarget.StatementTimeout));
    std::string time = DateTimeToDbText(lastCheckInTime);
    std::string roomKey = roomNo;
    soci::statement query(FSession);
    query.exchange(soci::use(time, "LastCheckInTime"));
    query.exchange(soci::use(roomKey, "RoomNo"));
    PrepareOnce(query, "update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo");
    query.execute(true);
    return query.get_affected_rows();
}

void TStoreSession::InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime) {
    const TDeadline deadline(*this, std::chrono::seconds(FTarget.StatementTimeout));
    std::string roomKey = roomNo;
    std::string time = DateTimeToDbText(lastCheckInTime);
    soci::statement query(FSession);
    query.exchange(soci::use(roomKey, "RoomNo"));
    query.exchange(soci::use(time, "LastCheckInTime"));
    PrepareOnce(query, "insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)");
    query.execute(true);
}

void TStoreSession::InsertIssueCardRecord(const TSpoolEntry& record) {
    const TDeadline deadline(*this, std::chrono::seconds(FTarget.StatementTimeout));
    TIssueRecordValues values(record);
    soci::statement query(FSession);
    values.BindTo(query);
    PrepareOnce(query, "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
                       "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)\n"
                       " Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, :CheckInTime, "
                       ":CheckOutTime, :IsCopy, :GuestName, :OpratingTime)");
    query.execute(true);
}

std::int64_t TStoreSession::CountIssueCardRecords(const TSpoolEntry& record) {
    const TDeadline deadline(*this, std::chrono::seconds(FTarget.StatementTimeout));
    TIssueRecordValues values(record);
    long long count = 0;
    soci::statement query(FSession);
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

void TStoreSession::ProbeWrite() {
    const TDeadline deadline(*this, std::chrono::seconds(FTarget.StatementTimeout));
    FSession << (FTarget.Server ? "begin" : "begin immediate");
    try {
        FSession << "select RoomNo, LastCheckInTime from T_Room where 1=0";
        FSession << "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                    "CheckOutTime, IsCopy, GuestName, OpratingTime from T_IssueCardRecord where 1=0";
        if (!FTarget.Server) {
            // A page changed, as a write would: a file whose journal cannot be made fails here.
            int version = 0;
            FSession << "pragma user_version", soci::into(version);
            FSession << "pragma user_version = " + std::to_string(version);
        }
    } catch (...) {
        FSession << "rollback";
        throw;
    }
    FSession << "rollback";
}

void TStoreSession::SetBusyWait(bool wait) {
    if (FTarget.Server || !FSession.is_connected()) {
        return;
    }
    try {
        FSession << "pragma busy_timeout=" + std::to_string(wait ? BusyLimitMs : 0);
    } catch (const soci::soci_error&) {
        // Only the waiting differs; the statements report their own errors.
    }
}

TRoomLockResult TStoreSession::LockRoom(std::int64_t key, std::int32_t waitSeconds, std::string& error) {
    if (!FTarget.Server) {
        return TRoomLockResult::NotNeeded;
    }
    UnlockRoom(); // a session holds one room at a time
    using std::chrono::milliseconds;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(waitSeconds, 1));
    const milliseconds statementLimit(FTarget.StatementTimeout * 1000);
    // The server is silent both while it waits for the lock and when it hangs; waiting in
    // slices no longer than a statement's limit keeps a hung server from holding the
    // request for the whole wait.
    for (;;) {
        const auto slice = std::min(
            std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()), statementLimit);
        try {
            EnsureOpen(false);
            const auto limit = std::max(slice, milliseconds(1)) + std::chrono::seconds(1);
            const TDeadline deadline(*this, limit);
            // Integers only, so the texts can be joined; one round trip, and on an error the
            // implicit transaction takes the SETs back with it.
            FSession << "set lock_timeout = " + std::to_string(std::max<long long>(slice.count(), 1)) +
                            "; set statement_timeout = " + std::to_string(limit.count()) +
                            "; select pg_advisory_lock(" + std::to_string(key) +
                            "); set lock_timeout = 0; set statement_timeout = " +
                            std::to_string(statementLimit.count());
            break;
        } catch (const soci::postgresql_soci_error& failure) {
            if (failure.sqlstate() != LockNotAvailable) {
                error = Fail(failure);
                return TRoomLockResult::Failed;
            }
            if (std::chrono::steady_clock::now() >= end) {
                return TRoomLockResult::TimedOut;
            }
        } catch (const std::exception& failure) {
            error = Fail(failure);
            return TRoomLockResult::Failed;
        }
    }
    FRoomLockKey = key;
    FRoomLockConnection = FConnection;
    return TRoomLockResult::Held;
}

std::string TStoreSession::UnlockRoom() {
    const std::optional<std::int64_t> key = std::exchange(FRoomLockKey, std::nullopt);
    // A lock whose session has gone went with it.
    if (!key || FRoomLockConnection != FConnection || !ServerSessionAlive()) {
        return {};
    }
    try {
        const TDeadline deadline(*this, std::chrono::seconds(FTarget.StatementTimeout));
        FSession << "select pg_advisory_unlock(" + std::to_string(*key) + ")";
    } catch (const std::exception& error) {
        return Fail(error);
    }
    return {};
}

TStoreSessionPool::TStoreSessionPool(std::size_t size, const TStoreTarget& target)
    : FPool(std::make_unique<soci::connection_pool>(size)) {
    for (std::size_t i = 0; i < size; ++i) {
        FSessions.push_back(std::make_unique<TStoreSession>(FPool->at(i), target, FServer));
    }
}

TStoreSessionPool::~TStoreSessionPool() {
    FSessions.clear(); // before the pool, whose sessions they use
}

std::optional<std::size_t> TStoreSessionPool::Lease(std::chrono::milliseconds wait) {
    std::size_t position = 0;
    if (!FPool->try_lease(position, static_cast<int>(wait.count()))) {
        return std::nullopt;
    }
    return position;
}

void TStoreSessionPool::GiveBack(std::size_t position) {
    FPool->give_back(position);
}

TStoreLease::TStoreLease(TStoreLease&& other) noexcept
    : FPool(std::exchange(other.FPool, nullptr)), FPosition(other.FPosition) {}

TStoreLease& TStoreLease::operator=(TStoreLease&& other) noexcept {
    if (this != &other) {
        Release();
        FPool = std::exchange(other.FPool, nullptr);
        FPosition = other.FPosition;
    }
    return *this;
}

void TStoreLease::Release() {
    if (FPool != nullptr) {
        FPool->At(FPosition).UnlockRoom();
        FPool->GiveBack(FPosition);
        FPool = nullptr;
    }
}
