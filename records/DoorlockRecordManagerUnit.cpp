#include "records/DoorlockRecordManagerUnit.h"

#include "shell/LogFileUnit.h"
#include "shell/TextUnit.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>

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

std::unique_ptr<TDoorlockRecordManager> StoreInstance;

// The message of an error as one log line.
std::string ErrorMessage(const std::exception& error) {
    const auto* dbError = dynamic_cast<const soci::soci_error*>(&error);
    std::string message = dbError != nullptr ? dbError->get_error_message() : std::string(error.what());
    for (char& c : message)
        if (c == '\r' || c == '\n' || c == '\t')
            c = ' ';
    while (!message.empty() && message.back() == ' ')
        message.pop_back();
    return message;
}

void LogError(const std::exception& error) {
    WriteLog(ErrorMessage(error));
}

// "file:" URI of a path: read-write without create, so a missing file stays missing.
// Everything but unreserved characters and '/' is percent-encoded, which also keeps
// blanks out of SOCI's connection string.
std::string ReadWriteUri(const std::string& path) {
    std::string uri = "file:";
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    return uri + "?mode=rw";
}

void EnableUriFileNames() {
    // SOCI's backend does not pass SQLITE_OPEN_URI; ask for URI file names globally.
    // This must precede SQLite's initialisation; when too late (MISUSE) the library's
    // own default applies, which Debian builds with URIs on.
    static std::once_flag once;
    std::call_once(once, [] { sqlite_api::sqlite3_config(SQLITE_CONFIG_URI, 1); });
}

TDateTime ReadDbDateTime(const std::string& text, soci::indicator indicator) {
    if (indicator == soci::i_null || Trim(text).empty())
        return 0;
    // 1899-12-30 00:00:00 reads as zero, which means nothing stored.
    const std::optional<TDateTime> value = ParseDateTime(text);
    if (!value)
        throw std::runtime_error("LastCheckInTime is not a date-time: '" + text + "'");
    return *value;
}

// The server's own libpq connection behind a SOCI session, null when closed.
PGconn* ServerConnection(soci::session& session) {
    auto* backend = static_cast<soci::postgresql_session_backend*>(session.get_backend());
    return backend != nullptr ? backend->conn_ : nullptr;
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

// Time the server gets to time a statement out by itself before its connection is cut.
constexpr std::chrono::seconds WatchdogGrace{1};

// SQLSTATE lock_not_available: a lock wait ran out of lock_timeout.
constexpr const char* LockNotAvailable = "55P03";

} // namespace

// Cuts the connection of a statement that outlives its deadline: a server that has
// stopped answering cannot time the statement out itself, and no PMS request may hang.
class TDoorlockRecordManager::TStatementWatchdog {
public:
    TStatementWatchdog() : FThread([this] { Run(); }) {}
    ~TStatementWatchdog() {
        {
            std::lock_guard lock(FMutex);
            FStop = true;
        }
        FWake.notify_one();
        FThread.join();
    }
    TStatementWatchdog(const TStatementWatchdog&) = delete;
    TStatementWatchdog& operator=(const TStatementWatchdog&) = delete;

    void Arm(int socket, std::chrono::steady_clock::duration limit) {
        {
            std::lock_guard lock(FMutex);
            FSocket = socket;
            FDeadline = std::chrono::steady_clock::now() + limit;
            FFired = false;
        }
        FWake.notify_one();
    }
    // True when the deadline passed and the connection was cut.
    bool Disarm() {
        std::lock_guard lock(FMutex);
        FDeadline.reset();
        return FFired;
    }

private:
    void Run() {
        std::unique_lock lock(FMutex);
        while (!FStop) {
            if (!FDeadline) {
                FWake.wait(lock);
            } else if (FWake.wait_until(lock, *FDeadline) == std::cv_status::timeout && FDeadline &&
                       std::chrono::steady_clock::now() >= *FDeadline) {
                // Only shut down, never closed: the socket stays libpq's, which now sees the end.
                ::shutdown(FSocket, SHUT_RDWR);
                FFired = true;
                FDeadline.reset();
            }
        }
    }

    std::mutex FMutex;
    std::condition_variable FWake;
    std::optional<std::chrono::steady_clock::time_point> FDeadline;
    int FSocket = -1;
    bool FFired = false;
    bool FStop = false;
    std::thread FThread; // last: starts after the fields above exist
};

// The deadline of the statements run while it lives (server only).
class TDoorlockRecordManager::TDeadline {
public:
    TDeadline(TDoorlockRecordManager& store, std::chrono::milliseconds serverLimit) : FStore(store) {
        FStore.FTimedOut = false;
        if (FStore.FWatchdog != nullptr)
            FStore.FWatchdog->Arm(PQsocket(ServerConnection(*FStore.FConnection)),
                                  serverLimit + WatchdogGrace);
    }
    ~TDeadline() {
        if (FStore.FWatchdog != nullptr)
            FStore.FTimedOut = FStore.FWatchdog->Disarm();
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

TDoorlockRecordManager::~TDoorlockRecordManager() = default;

void TDoorlockRecordManager::Open(const std::string& dbFileName) {
    std::lock_guard lock(FLock);
    FDbFileName = dbFileName;
    if (FConnection->is_connected())
        FConnection->close();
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
    if (FWatchdog == nullptr)
        FWatchdog = std::make_unique<TStatementWatchdog>();
    EnsureOpen();
}

bool TDoorlockRecordManager::ServerSessionAlive() const {
    PGconn* connection = ServerConnection(*FConnection);
    return connection != nullptr && PQstatus(connection) == CONNECTION_OK;
}

void TDoorlockRecordManager::ConnectServer() {
    if (FConnectText.empty())
        throw std::runtime_error(
            "DbConnection is neither a PostgreSQL URI nor key=value text that libpq reads (" +
            FShownConnection + ")");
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
        throw std::runtime_error(message + " (" + FShownConnection + ")");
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
                while (PGnotify* notification = PQnotifies(connection))
                    PQfreemem(notification);
            }
            if (PQstatus(connection) == CONNECTION_OK)
                return;
            WriteLog("Room record store lost its connection: " +
                     ErrorMessage(std::runtime_error(FServerNotice + PQerrorMessage(connection))));
            FConnection->close();
        }
        if (FRoomLocked)
            throw std::runtime_error("The connection that held the room lock was lost (" + FShownConnection +
                                     ")");
        ConnectServer();
        return;
    }
    if (FConnection->is_connected())
        return;
    if (FDbFileName.empty())
        throw std::runtime_error("No database file name is set for the room record store");
    EnableUriFileNames();
    try {
        // Every statement durable (synchronous FULL); WAL keeps that cheap.
        FConnection->open(soci::sqlite3, "db=" + ReadWriteUri(FDbFileName) + " timeout=5 synchronous=full");
        *FConnection << "pragma journal_mode=wal";
    } catch (const soci::soci_error& error) {
        FConnection->close();
        throw std::runtime_error(ErrorMessage(error) + " (" + FDbFileName + ")");
    }
}

void TDoorlockRecordManager::Fail(const std::exception& error) {
    std::string message = ErrorMessage(error);
    if (FServer) {
        if (FTimedOut)
            message = "The database server did not answer in time (" + FShownConnection + ")";
        // A broken session is dropped here, so the next operation connects anew.
        if (ServerConnection(*FConnection) != nullptr && !ServerSessionAlive())
            FConnection->close();
    }
    WriteLog(message);
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& roomNo) {
    std::lock_guard lock(FLock);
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
        if (!query.fetch())
            return 0;
        return ReadDbDateTime(text, indicator);
    } catch (const std::exception& error) {
        Fail(error);
        return 0;
    }
}

void TDoorlockRecordManager::SetLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime) {
    // Held across the fallback insert, so no other operation slips in between.
    std::lock_guard lock(FLock);
    long long changed = 0;
    try {
        EnsureOpen();
        const TDeadline deadline(*this, std::chrono::seconds(FStatementTimeout));
        std::string time = DateTimeToDbText(lastCheckInTime);
        std::string roomKey = roomNo;
        soci::statement query(*FConnection);
        query.exchange(soci::use(time, "LastCheckInTime"));
        query.exchange(soci::use(roomKey, "RoomNo"));
        PrepareOnce(query, "update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo");
        query.execute(true);
        changed = query.get_affected_rows();
    } catch (const std::exception& error) {
        Fail(error);
        return;
    }
    if (changed == 0)
        AddRoom(roomNo, lastCheckInTime);
}

void TDoorlockRecordManager::AddRoom(const std::string& roomNo, TDateTime lastCheckInTime) {
    std::lock_guard lock(FLock);
    try {
        EnsureOpen();
        const TDeadline deadline(*this, std::chrono::seconds(FStatementTimeout));
        std::string roomKey = roomNo;
        std::string time = DateTimeToDbText(lastCheckInTime);
        soci::statement query(*FConnection);
        query.exchange(soci::use(roomKey, "RoomNo"));
        query.exchange(soci::use(time, "LastCheckInTime"));
        PrepareOnce(query, "insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)");
        query.execute(true);
    } catch (const std::exception& error) {
        Fail(error);
        return;
    }
    WriteLog("新建房间" + roomNo);
}

void TDoorlockRecordManager::AddIssueCardRecord(const std::string& registerId, const std::string& cardNo,
                                                const std::string& roomNo, std::int32_t cardType,
                                                TDateTime lastCheckInTime, TDateTime checkInTime,
                                                TDateTime checkOutTime, bool isCopy,
                                                const std::string& guestName, TDateTime opratingTime) {
    std::lock_guard lock(FLock);
    try {
        EnsureOpen();
        const TDeadline deadline(*this, std::chrono::seconds(FStatementTimeout));
        std::string registerIdValue = registerId;
        std::string cardNoValue = cardNo;
        std::string roomKey = roomNo;
        int cardTypeValue = cardType;
        std::string lastCheckInText = DateTimeToDbText(lastCheckInTime);
        std::string checkInText = DateTimeToDbText(checkInTime);
        std::string checkOutText = DateTimeToDbText(checkOutTime);
        int isCopyValue = isCopy ? 1 : 0;
        std::string guestNameValue = guestName;
        std::string opratingText = DateTimeToDbText(opratingTime);
        soci::statement query(*FConnection);
        query.exchange(soci::use(registerIdValue, "RegisterId"));
        query.exchange(soci::use(cardNoValue, "CardNo"));
        query.exchange(soci::use(roomKey, "RoomNo"));
        query.exchange(soci::use(cardTypeValue, "CardType"));
        query.exchange(soci::use(lastCheckInText, "LastCheckInTime"));
        query.exchange(soci::use(checkInText, "CheckInTime"));
        query.exchange(soci::use(checkOutText, "CheckOutTime"));
        query.exchange(soci::use(isCopyValue, "IsCopy"));
        query.exchange(soci::use(guestNameValue, "GuestName"));
        query.exchange(soci::use(opratingText, "OpratingTime"));
        PrepareOnce(query, "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, "
                           "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)\n"
                           " Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, "
                           ":CheckInTime, :CheckOutTime, :IsCopy, :GuestName, :OpratingTime)");
        query.execute(true);
    } catch (const std::exception& error) {
        Fail(error);
    }
}

TRoomLockResult TDoorlockRecordManager::LockRoom(std::int64_t key, std::int32_t waitSeconds) {
    std::lock_guard lock(FLock);
    if (!FServer)
        return TRoomLockResult::NotNeeded;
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
            if (std::chrono::steady_clock::now() >= end)
                return TRoomLockResult::TimedOut;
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
    if (!FRoomLocked)
        return;
    FRoomLocked = false;
    // A lock whose session has gone went with it.
    if (FRoomLockSession != FSession || !ServerSessionAlive())
        return;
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
        if (!Trim(connection.DbConnection).empty()) {
            TStoreConnection server = connection;
            server.DbConnection = Trim(connection.DbConnection);
            DoorlockRecordManager->OpenServer(server);
            return;
        }
        std::string folder = dataFolder;
        if (!folder.empty() && folder.back() != '/')
            folder += '/';
        DoorlockRecordManager->Open(folder + "Client.mdb");
    } catch (const std::exception& error) {
        // The store stays in place; its next operation tries to open again.
        LogError(error);
    }
}

void StopDoorlockRecordManager() {
    DoorlockRecordManager = nullptr;
    StoreInstance.reset();
}
