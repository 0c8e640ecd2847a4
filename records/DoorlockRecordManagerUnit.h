// SPDX-License-Identifier: Apache-2.0
#pragma once
// The room record store: Client.mdb (SQLite through SOCI) for one desk, or one
// PostgreSQL database (SOCI's postgresql backend) shared by several desks. It puts
// three parts together: the sessions (StoreSessionPoolUnit: a pool of connections,
// each a session of its backend, SqliteStoreSessionUnit or PgStoreSessionUnit, with
// its statements, time limits and error classes), the spooled writer
// (SpooledWriterUnit: the spool, its replays and retry timer, the operator alarms)
// and the room lock across desks (RoomLockUnit), which lives in a session.
//
// A card operation is one TStoreOperation: it leases a session at its first store
// step and keeps it while it holds a room lock, so two encoders of one process hold
// two rooms at once, each released only by the operation that took it. Every
// database error is logged as one line with its message and kept in the operation
// (Error()), never thrown at the caller. A server connection that is lost is made
// again by the next step; each attempt and each statement has a time limit.

#include "base/DateTimeUnit.h"
#include "records/DbConnectionUnit.h"
#include "records/DbDateTimeUnit.h" // the store's date-time text, for its callers
#include "records/StoreSessionPoolUnit.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TSpooledWriter;
struct TSpoolEntry;

class TDoorlockRecordManager {
public:
    TDoorlockRecordManager();
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    // Sets the database file and opens it read-write without creating it. Throws on
    // failure; later operations try to open again. Without UseSpool the spool is
    // StoreSpool.txt beside the database.
    void Open(const std::string& dbFileName);
    // The shared database on a PostgreSQL server: logs the masked connection text and
    // connects. Throws on failure; later operations try to connect again.
    void OpenServer(const TStoreConnection& connection);
    // The spool file; loads what an earlier run left there.
    void UseSpool(const std::string& spoolFileName);
    // Start-up check: replays what waits in the spool and tries a write
    // transaction (rolled back); tells the operator either way. True when writable.
    bool CheckWritable();
    // The same write transaction (rolled back) without waiting for another program's
    // lock and without telling anyone: a health check's question. why: the reason when not.
    bool TakesWrites(std::string& why);
    // Replays the spool into the store now; true when nothing waits any more.
    bool ReplaySpool();
    std::size_t SpooledCount();

    // Each as an operation of its own (see TStoreOperation).
    TDateTime GetLastCheckInTime(const std::string& roomNo);
    void SetLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime);
    void AddRoom(const std::string& roomNo, TDateTime lastCheckInTime);
    void AddIssueCardRecord(const std::string& registerId, const std::string& cardNo,
                            const std::string& roomNo, std::int32_t cardType, TDateTime lastCheckInTime,
                            TDateTime checkInTime, TDateTime checkOutTime, bool isCopy,
                            const std::string& guestName, TDateTime opratingTime);

    const std::string& DbFileName() const { return FTarget.DbFileName; }

private:
    friend class TStoreOperation;

    void UsePool(std::size_t size);
    // A free session within the wait, or an empty lease.
    TStoreLease Lease(std::chrono::milliseconds wait);
    void EnsureSpool();

    TStoreTarget FTarget;
    std::unique_ptr<TStoreSessionPool> FPool;
    std::unique_ptr<TSpooledWriter> FWriter; // after FPool: its timer leases sessions
};

// One card operation's steps on the store, on one leased session. The session is
// taken at the first step and kept while the operation holds a room lock (given
// back after each step otherwise, as Client.mdb has nothing to lock); it goes back,
// its room lock released, when the operation ends.
class TStoreOperation {
public:
    explicit TStoreOperation(TDoorlockRecordManager& store) : FStore(store) {}
    ~TStoreOperation();
    TStoreOperation(const TStoreOperation&) = delete;
    TStoreOperation& operator=(const TStoreOperation&) = delete;

    // The lock on one room that every desk on the shared database respects, held by
    // this operation's session until UnlockRoom; waits at most waitSeconds. A lock lost
    // with its session makes the following steps fail until UnlockRoom.
    TRoomLockResult LockRoom(std::int64_t key, std::int32_t waitSeconds);
    void UnlockRoom();

    // Zero when the room has no row, the value is empty or zero, or on an error.
    TDateTime GetLastCheckInTime(const std::string& roomNo);
    void SetLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime);
    void AddRoom(const std::string& roomNo, TDateTime lastCheckInTime);
    void AddIssueCardRecord(const std::string& registerId, const std::string& cardNo,
                            const std::string& roomNo, std::int32_t cardType, TDateTime lastCheckInTime,
                            TDateTime checkInTime, TDateTime checkOutTime, bool isCopy,
                            const std::string& guestName, TDateTime opratingTime);

    // The message of this operation's last database error; empty when none.
    const std::string& Error() const { return FError; }

private:
    // The operation's session; null (the error logged) when none came free in time.
    TStoreSession* Session();
    void StepDone();
    bool Write(const TSpoolEntry& entry, const std::function<bool()>& statement);

    TDoorlockRecordManager& FStore;
    TStoreLease FLease;
    std::string FError;
};

// Start-up step: creates the store with its spool Data folder + "StoreSpool.txt",
// opens Data folder + "Client.mdb", or the server that connection.DbConnection names
// (an error is logged as one line and start-up goes on), and checks that the store
// takes writes (unless takesWrites says nothing is written to it: both store switches
// off). The caller owns it; releasing it is the shutdown step.
std::unique_ptr<TDoorlockRecordManager> StartDoorlockRecordManager(const std::string& dataFolder,
                                                                   const TStoreConnection& connection = {},
                                                                   bool takesWrites = true);
