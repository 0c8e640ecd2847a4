#pragma once
// The store's sessions: one database connection each (Client.mdb through SQLite, or
// the shared PostgreSQL database), kept in a pool so that every card operation has a
// session of its own from the first store step of its check-in time rule to the last.
// A session knows its backend: it connects, runs the store's statements under their
// time limits, tells a passing fault from a refused value, and on Client.mdb makes
// sure that the file at the store's path is still the file it writes.
//
// A session is used by one thread at a time: the one that leased it. Only the pool
// has a lock (SOCI's connection_pool), taken just to hand sessions out and back.

#include "base/DateTimeUnit.h"
#include "records/RoomLockUnit.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace soci {
class session;
class connection_pool;
} // namespace soci
class TStatementWatchdog;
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

// The message of an error as one log line.
std::string StoreErrorMessage(const std::exception& error);
// True when the store could not take a write for a reason that passes (locked,
// read-only, full, missing, damaged, unreachable); false when it refused the values.
bool StoreCannotTake(const std::exception& error);

// Whether the store's server is reachable, as the pool's sessions last found it, so
// that the daily log tells each change once, whichever session notices it: one
// "connected" line when the first session connects after an outage, one "lost" line
// from the first session that finds its connection gone.
class TServerState {
public:
    // A session connected: the generation it belongs to; wasDown when it is the first since an outage.
    std::uint64_t Connected(bool& wasDown);
    // A session of that generation lost its connection: true for the first to notice the outage.
    bool Lost(std::uint64_t generation);
    // A connection could not be made: the server is down for whoever connects next.
    void Down();

private:
    std::mutex FLock;
    bool FUp = false;
    std::uint64_t FGeneration = 0;
};

class TStoreSession {
public:
    TStoreSession(soci::session& session, const TStoreTarget& target, TServerState& server);
    ~TStoreSession();
    TStoreSession(const TStoreSession&) = delete;
    TStoreSession& operator=(const TStoreSession&) = delete;

    // Connects when not connected. forWrite: on Client.mdb, the file must still be the
    // one this session has open and must take writes; when not, the session lets go
    // of it (and of the companions it made) and throws EStoreUnavailable.
    void EnsureOpen(bool forWrite);
    void Close();
    bool Connected() const;

    // Logs the error's one line and returns it; a server session that broke is
    // dropped for a new one, and a file session whose fault a fresh connection may
    // mend is closed.
    std::string Fail(const std::exception& error);
    // The same without the log line (the spool's replays).
    std::string Quiet(const std::exception& error);

    // The statements; each throws on an error.
    std::optional<TDateTime> SelectRoomTime(const std::string& roomNo); // none: no row
    long long UpdateRoomTime(const std::string& roomNo, TDateTime lastCheckInTime);
    void InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime);
    void InsertIssueCardRecord(const TSpoolEntry& record);
    std::int64_t CountIssueCardRecords(const TSpoolEntry& record);
    // Takes the write lock, reads every column the store writes and (Client.mdb) changes a
    // page as a write would; rolled back, so nothing changes.
    void ProbeWrite();
    // Replays never wait for another program's lock on Client.mdb.
    void SetBusyWait(bool wait);

    // The room lock across desks, held by this session until UnlockRoom. While it is
    // held, a connection that is lost is not made again: EnsureOpen throws until
    // UnlockRoom, so the rest of the rule never runs unlocked.
    TRoomLockResult LockRoom(std::int64_t key, std::int32_t waitSeconds, std::string& error);
    // The logged message when the server could not be told; empty otherwise.
    std::string UnlockRoom();
    bool HoldsRoomLock() const { return FRoomLockKey.has_value(); }
    bool Server() const;

private:
    class TDeadline;
    struct TFileId {
        dev_t Device = 0;
        ino_t Inode = 0;
        bool operator==(const TFileId&) const = default;
    };

    void ConnectServer();
    void OpenFile();
    bool ServerSessionAlive() const;
    // Why the file at the store's path is no longer what this session may write; empty when it is.
    std::string FileFault(bool forWrite) const;
    // Lets go of a file that was deleted, renamed or replaced: what waits in its
    // write-ahead file goes into it first, then the companions it made are removed,
    // so that none of them is taken up by a new file at the path.
    void LeaveFile();
    std::string Message(const std::exception& error) const;
    void AfterError(const std::exception& error);

    soci::session& FSession;
    const TStoreTarget& FTarget;
    TServerState& FServer;

    // PostgreSQL only.
    std::unique_ptr<TStatementWatchdog> FWatchdog;
    std::string FServerNotice;     // the server's last notice
    bool FTimedOut = false;        // the last statement ran out of time
    std::uint64_t FConnection = 0; // counts successful connections
    std::uint64_t FGeneration = 0; // the server state's, when this session connected
    std::optional<std::int64_t> FRoomLockKey;
    std::uint64_t FRoomLockConnection = 0;

    // Client.mdb only: the file this session opened, and the companions it found with it.
    int FFile = -1;
    TFileId FFileId;
    std::vector<std::pair<std::string, TFileId>> FCompanions;
    bool FWalSet = false;
};

// Gives the write-ahead and shared-memory files of a Client.mdb the database file's
// mode and owner where this process may, so that one made while the file was
// read-only does not keep the store read-only once it is writable again.
void MatchCompanionModes(const std::string& dbFileName);

// A fixed number of sessions, connected when first used.
class TStoreSessionPool {
public:
    TStoreSessionPool(std::size_t size, const TStoreTarget& target);
    ~TStoreSessionPool();
    TStoreSessionPool(const TStoreSessionPool&) = delete;
    TStoreSessionPool& operator=(const TStoreSessionPool&) = delete;

    // A free session; none when none came free within the wait.
    std::optional<std::size_t> Lease(std::chrono::milliseconds wait);
    TStoreSession& At(std::size_t position) { return *FSessions[position]; }
    void GiveBack(std::size_t position);
    std::size_t Size() const { return FSessions.size(); }

private:
    std::unique_ptr<soci::connection_pool> FPool;
    TServerState FServer;
    std::vector<std::unique_ptr<TStoreSession>> FSessions;
};

// One leased session, given back when it goes.
class TStoreLease {
public:
    TStoreLease() = default;
    TStoreLease(TStoreSessionPool& pool, std::size_t position) : FPool(&pool), FPosition(position) {}
    ~TStoreLease() { Release(); }
    TStoreLease(TStoreLease&& other) noexcept;
    TStoreLease& operator=(TStoreLease&& other) noexcept;
    TStoreLease(const TStoreLease&) = delete;
    TStoreLease& operator=(const TStoreLease&) = delete;

    explicit operator bool() const { return FPool != nullptr; }
    std::size_t Position() const { return FPosition; }
    TStoreSession& operator*() const { return FPool->At(FPosition); }
    TStoreSession* operator->() const { return &FPool->At(FPosition); }
    void Release();

private:
    TStoreSessionPool* FPool = nullptr;
    std::size_t FPosition = 0;
};
