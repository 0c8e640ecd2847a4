// SPDX-License-Identifier: Apache-2.0
#include "records/PgStoreSessionUnit.h"

#include "log/LogFileUnit.h"
#include "records/SociUnit.h"
#include "records/StatementWatchdogUnit.h"

#include <algorithm>
#include <poll.h>
#include <soci/postgresql/soci-postgresql.h>
#include <utility>

namespace {

// SQLSTATE lock_not_available: a lock wait ran out of lock_timeout.
constexpr const char* LockNotAvailable = "55P03";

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
        FTimedOut = FWatchdog->Disarm();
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
        // Date-times are read back as 'YYYY-MM-DD HH:MM:SS' whatever the server's default style.
        const TDeadline deadline(*this, StatementLimit());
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

void TPgStoreSession::EnsureOpen(bool /*forWrite*/) {
    FTimedOut = false;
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
        const std::string state = serverError->sqlstate();
        return state.rfind("22", 0) != 0 && state.rfind("23", 0) != 0;
    }
    return false;
}

void TPgStoreSession::AfterError(const std::exception& /*error*/) {
    // A broken session is dropped here, so the next operation connects anew.
    if (ServerConnection(FSession) != nullptr && !Alive()) {
        FServer.Lost(FGeneration);
        FSession.close();
    }
}

TRoomLockResult TPgStoreSession::LockRoom(std::int64_t key, std::int32_t waitSeconds, std::string& error) {
    UnlockRoom(); // a session holds one room at a time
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

std::string TPgStoreSession::UnlockRoom() {
    const std::optional<std::int64_t> key = std::exchange(FRoomLockKey, std::nullopt);
    // A lock whose session has gone went with it.
    if (!key || FRoomLockConnection != FConnection || !Alive()) {
        return {};
    }
    try {
        const TDeadline deadline(*this, StatementLimit());
        FSession << "select pg_advisory_unlock(" + std::to_string(*key) + ")";
    } catch (const std::exception& error) {
        return Fail(error);
    }
    return {};
}
