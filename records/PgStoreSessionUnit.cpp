// SPDX-License-Identifier: Apache-2.0
#include "records/PgStoreSessionUnit.h"

#include "log/LogFileUnit.h"
#include "records/SociUnit.h"
#include "records/StatementWatchdogUnit.h"

#include <algorithm>
#include <poll.h>
#include <soci/postgresql/soci-postgresql.h>
#include <thread>
#include <utility>

namespace {

// SQLSTATE lock_not_available: a lock wait ran out of lock_timeout.
constexpr const char* LockNotAvailable = "55P03";
// SQLSTATE read_only_sql_transaction: a standby, or a server set read-only.
constexpr const char* ReadOnlyTransaction = "25006";

// Data exceptions and constraint violations: the server refused the values.
bool Refused(const soci::postgresql_soci_error& error) {
    const std::string state = error.sqlstate();
    return state.rfind("22", 0) == 0 || state.rfind("23", 0) == 0;
}

// Server notices (its goodbye among them) are no business of standard error; the last
// one is kept for the log line of a lost session.
void KeepNotice(void* lastNotice, const char* message) {
    *static_cast<std::string*>(lastNotice) = message;
}

} // namespace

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

TPgStoreSession::TPgStoreSession(soci::session& session, const TStoreTarget& target, TServerState& server)
    : TStoreSession(session, target), FServer(server) {}

TPgStoreSession::~TPgStoreSession() {
    FSession.close();
}

void TPgStoreSession::ArmDeadline(std::chrono::milliseconds limit) {
    FTimedOut = false;
    if (FWatchdog != nullptr) {
        FWatchdog->Arm(PQsocket(ServerConnection(FSession)), limit + WatchdogGrace);
    }
}

void TPgStoreSession::DisarmDeadline() {
    if (FWatchdog != nullptr) {
        FTimedOut = FWatchdog->Disarm() || FTimedOut;
    }
}

bool TPgStoreSession::Alive() const {
    PGconn* connection = ServerConnection(FSession);
    return connection != nullptr && PQstatus(connection) == CONNECTION_OK;
}

void TPgStoreSession::Connect() {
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

void TPgStoreSession::EnsureOpen(bool /*forWrite*/) {
    FTimedOut = false;
    if (FRoomLockKey && FTransactionEnded) {
        throw EStoreUnavailable("The transaction that held the room lock ended (" + FTarget.ShownConnection +
                                ")");
    }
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
    Connect();
}

std::string TPgStoreSession::BeginText(std::chrono::milliseconds statementLimit,
                                       std::chrono::milliseconds lockWait) const {
    // Integers only, so the texts can be joined. Date-times are read back as
    // 'YYYY-MM-DD HH:MM:SS' whatever the server's default style.
    return "begin; set local statement_timeout = " + std::to_string(statementLimit.count()) +
           "; set local lock_timeout = " + std::to_string(lockWait.count()) +
           "; set local datestyle = 'ISO, YMD'";
}

std::string TPgStoreSession::BeginWrite() const {
    return BeginText(StatementLimit(), std::chrono::milliseconds(0));
}

void TPgStoreSession::ChangeAPage() {
    int readOnly = 0;
    FSession << "select case when current_setting('transaction_read_only') = 'on' then 1 else 0 end",
        soci::into(readOnly);
    if (readOnly != 0) {
        throw soci::postgresql_soci_error("The database server takes no writes (read-only): " +
                                              FTarget.ShownConnection,
                                          ReadOnlyTransaction);
    }
}

void TPgStoreSession::Commit(bool wrote) {
    // The transaction's id, asked for when its commit's answer is lost with the connection.
    long long transaction = 0;
    if (wrote) {
        FSession << "select txid_current()", soci::into(transaction);
    }
    PGconn* connection = ServerConnection(FSession);
    const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection, "commit"), &PQclear);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
        soci::postgresql_soci_error failure(PQerrorMessage(connection), state != nullptr ? state : "08006");
        if (wrote && PQstatus(connection) != CONNECTION_OK && CommittedAfterAll(transaction)) {
            return;
        }
        throw failure;
    }
    if (std::string_view(PQcmdStatus(result.get())) != "COMMIT") {
        throw EStoreUnavailable("The database server did not commit the transaction (" +
                                FTarget.ShownConnection + ")");
    }
}

bool TPgStoreSession::CommittedAfterAll(long long transaction) {
    // Asked on a new connection (a plain query, so through a transaction pooler too).
    // A transaction whose client went away ends soon; while it is still in progress
    // the answer is awaited for a statement's limit at most. No answer counts as not
    // committed: its writes are spooled.
    const auto end = std::chrono::steady_clock::now() + StatementLimit();
    DisarmDeadline(); // a commit cut at its limit stays told as such
    FServer.Lost(FGeneration);
    try {
        Connect();
        FWatchdog->Arm(PQsocket(ServerConnection(FSession)), StatementLimit() + WatchdogGrace);
        for (;;) {
            std::string status;
            soci::indicator known = soci::i_null;
            FSession << "select txid_status(" + std::to_string(transaction) + ")", soci::into(status, known);
            if (known != soci::i_ok || status != "in progress" || std::chrono::steady_clock::now() >= end) {
                return known == soci::i_ok && status == "committed";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (const std::exception&) {
        return false;
    }
}

void TPgStoreSession::Rollback() noexcept {
    if (Alive()) {
        PQclear(PQexec(ServerConnection(FSession), "rollback"));
    }
}

void TPgStoreSession::RunStep(bool write, const std::function<void()>& statements) {
    if (!FRoomLockKey) {
        // A step of its own: taken only when the server committed it.
        FSession << BeginWrite();
        try {
            statements();
            Commit(write);
        } catch (...) {
            Rollback();
            throw;
        }
        return;
    }
    // Under the room lock: a value the server refuses costs this write only, not the
    // lock's transaction; any other error ends the transaction, and with it the lock.
    try {
        if (!write) {
            statements();
            return;
        }
        FWroteUnderLock = true;
        FSession << "savepoint step";
        try {
            statements();
        } catch (const soci::postgresql_soci_error& error) {
            if (Refused(error)) {
                FSession << "rollback to savepoint step";
            }
            throw;
        }
    } catch (const soci::postgresql_soci_error& error) {
        FTransactionEnded = FTransactionEnded || !Refused(error);
        throw;
    } catch (...) {
        FTransactionEnded = true;
        throw;
    }
}

std::string TPgStoreSession::Message(const std::exception& error) const {
    if (FTimedOut) {
        return "The database server did not answer in time (" + FTarget.ShownConnection + ")";
    }
    return StoreErrorMessage(error);
}

bool TPgStoreSession::BackendCannotTake(const std::exception& error) const {
    // Data exceptions and constraint violations are refusals of the values; anything
    // else (a lost server, a time limit) is the store being unavailable.
    if (const auto* serverError = dynamic_cast<const soci::postgresql_soci_error*>(&error)) {
        return !Refused(*serverError);
    }
    return false;
}

void TPgStoreSession::AfterError(const std::exception& error) {
    // A broken session is dropped here, so the next operation connects anew. So is one
    // on a server that takes no writes: with several hosts (target_session_attrs=
    // read-write) the next connection finds the one that does.
    const auto* serverError = dynamic_cast<const soci::postgresql_soci_error*>(&error);
    const bool readOnly = serverError != nullptr && serverError->sqlstate() == ReadOnlyTransaction;
    if (ServerConnection(FSession) != nullptr && (!Alive() || readOnly)) {
        FServer.Lost(FGeneration);
        FSession.close();
    }
}

TRoomLockResult TPgStoreSession::LockRoom(std::int64_t key, std::int32_t waitSeconds, std::string& error) {
    if (std::string ignored; FRoomLockKey) {
        UnlockRoom(ignored); // a session holds one room at a time
    }
    using std::chrono::milliseconds;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(waitSeconds, 1));
    const milliseconds statementLimit(StatementLimit());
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
            // One round trip: the transaction that holds the lock until UnlockRoom, so it
            // passes through a transaction pooler; the limits of the rule's steps after it.
            FSession << BeginText(limit, std::max(slice, milliseconds(1))) +
                            "; select pg_advisory_xact_lock(" + std::to_string(key) +
                            "); set local lock_timeout = 0; set local statement_timeout = " +
                            std::to_string(statementLimit.count());
            break;
        } catch (const soci::postgresql_soci_error& failure) {
            Rollback();
            if (failure.sqlstate() != LockNotAvailable) {
                error = Fail(failure);
                return TRoomLockResult::Failed;
            }
            if (std::chrono::steady_clock::now() >= end) {
                return TRoomLockResult::TimedOut;
            }
        } catch (const std::exception& failure) {
            Rollback();
            error = Fail(failure);
            return TRoomLockResult::Failed;
        }
    }
    FRoomLockKey = key;
    FRoomLockConnection = FConnection;
    FTransactionEnded = false;
    FWroteUnderLock = false;
    return TRoomLockResult::Held;
}

bool TPgStoreSession::UnlockRoom(std::string& error) {
    const std::optional<std::int64_t> key = std::exchange(FRoomLockKey, std::nullopt);
    const bool ended = std::exchange(FTransactionEnded, false);
    if (!key) {
        return true;
    }
    // A transaction whose session has gone went with it; the lock with it.
    if (FRoomLockConnection != FConnection || !Alive()) {
        return false;
    }
    if (ended) {
        Rollback();
        return false;
    }
    try {
        const TDeadline deadline(*this, StatementLimit());
        Commit(std::exchange(FWroteUnderLock, false));
    } catch (const std::exception& failure) {
        error = Fail(failure);
        return false;
    }
    return true;
}
