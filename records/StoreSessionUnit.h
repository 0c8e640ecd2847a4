// SPDX-License-Identifier: Apache-2.0
#pragma once
// A store session: one database connection (Client.mdb through SQLite, or the shared
// PostgreSQL database) that runs the store's statements under their time limits and
// tells a passing fault from a refused value. Each backend is a class of its own
// (SqliteStoreSessionUnit, PgStoreSessionUnit); the pool (StoreSessionPoolUnit)
// makes the one the store's target names.
//
// A session is used by one thread at a time: the one that leased it.

#include "base/DateTimeUnit.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace soci {
class session;
} // namespace soci
struct TSpoolEntry;

// What every session of a store opens.
struct TStoreTarget {
    bool Server = false;
    std::string DbFileName;      // Client.mdb
    std::string ConnectText;     // the server's; holds the password: never logged
    std::string ShownConnection; // the masked connection text
    std::int32_t StatementTimeout = 5;
    const std::string& Name() const { return Server ? ShownConnection : DbFileName; }
};

// The store cannot be opened or used at all right now.
class EStoreUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a session's room lock across desks (RoomLockUnit) went.
enum class TRoomLockResult {
    NotNeeded, // the embedded database: the process's card operation lock is enough
    Held,
    TimedOut, // another desk held the room for the whole wait
    Failed,   // the store could not be reached (logged)
};

// The message of an error as one log line.
std::string StoreErrorMessage(const std::exception& error);

class TStoreSession {
public:
    virtual ~TStoreSession() = default;
    TStoreSession(const TStoreSession&) = delete;
    TStoreSession& operator=(const TStoreSession&) = delete;

    // Connects when not connected. forWrite: on Client.mdb, the file must still be the
    // one this session has open and must take writes; when not, the session lets go
    // of it (and of the companions it made) and throws EStoreUnavailable.
    virtual void EnsureOpen(bool forWrite) = 0;

    // Logs the error's one line and returns it; a server session that broke is
    // dropped for a new one, and a file session whose fault a fresh connection may
    // mend is closed.
    std::string Fail(const std::exception& error);
    // The same without the log line (the spool's replays).
    std::string Quiet(const std::exception& error);
    // True when the store could not take a write for a reason that passes (locked,
    // read-only, full, missing, damaged, unreachable); false when it refused the values.
    bool CannotTake(const std::exception& error) const;

    // The statements; each throws on an error.
    std::optional<TDateTime> SelectRoomTime(const std::string& roomNo); // none: no row
    long long UpdateRoomTime(const std::string& roomNo, TDateTime lastCheckInTime);
    void InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime);
    void InsertIssueCardRecord(const TSpoolEntry& record);
    std::int64_t CountIssueCardRecords(const TSpoolEntry& record);
    // Records of the same request and card (any card number) stored at or after the
    // record's operating time: a card intent's record, whatever became of its write.
    std::int64_t CountIssueCardRecordsSince(const TSpoolEntry& record);
    // Takes the write lock, reads every column the store writes and (Client.mdb) changes a
    // page as a write would; rolled back, so nothing changes.
    void ProbeWrite();
    // Replays never wait for another program's lock on Client.mdb.
    virtual void SetBusyWait(bool wait) = 0;

    // The room lock across desks, held by this session until UnlockRoom; the statements
    // run meanwhile belong to the lock's transaction. While it is held, a connection
    // that is lost (or a transaction the server ended) is not made again: EnsureOpen
    // throws until UnlockRoom, so the rest of the rule never runs unlocked.
    virtual TRoomLockResult LockRoom(std::int64_t key, std::int32_t waitSeconds, std::string& error) = 0;
    // Ends the lock; true when what was written under it is committed (or none was
    // held). error: the logged message when the commit failed.
    virtual bool UnlockRoom(std::string& error) = 0;
    virtual bool HoldsRoomLock() const = 0;
    // The lease gives the session back: a file session notes the file as it leaves it.
    virtual void Rest() {}

protected:
    // The deadline of the statements run while it lives.
    class TDeadline {
    public:
        TDeadline(TStoreSession& session, std::chrono::milliseconds limit);
        ~TDeadline();
        TDeadline(const TDeadline&) = delete;
        TDeadline& operator=(const TDeadline&) = delete;

    private:
        TStoreSession& FSession;
    };

    TStoreSession(soci::session& session, const TStoreTarget& target) : FSession(session), FTarget(target) {}
    std::chrono::seconds StatementLimit() const { return std::chrono::seconds(FTarget.StatementTimeout); }

    soci::session& FSession;
    const TStoreTarget& FTarget;

private:
    // A backend's own deadline around statements; none by default.
    virtual void ArmDeadline(std::chrono::milliseconds /*limit*/) {}
    virtual void DisarmDeadline() {}
    // Runs one step's statements as the backend needs them: on a server in a transaction
    // of their own (or, under a room lock, in the lock's); write: a step that changes rows.
    virtual void RunStep(bool /*write*/, const std::function<void()>& statements) { statements(); }
    // ProbeWrite's transaction: how it begins, and the change it makes (rolled back) or
    // the check that the server takes writes.
    virtual std::string BeginWrite() const = 0;
    virtual void ChangeAPage() {}
    // The backend's errors that are the store being unavailable rather than a refusal.
    virtual bool BackendCannotTake(const std::exception& error) const = 0;
    virtual std::string Message(const std::exception& error) const;
    // What the backend does with its connection after an error.
    virtual void AfterError(const std::exception& error) = 0;
};
