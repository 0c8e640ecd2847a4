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
#include "records/CardIntentUnit.h"
#include "records/DbConnectionUnit.h"
#include "records/DbDateTimeUnit.h" // the store's date-time text, for its callers
#include "records/StoreSessionPoolUnit.h"
#include "records/StoreSpoolUnit.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class TSpooledWriter;

class TDoorlockRecordManager {
public:
    TDoorlockRecordManager();
    ~TDoorlockRecordManager(); // Close()
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    // Sets the database file and opens it read-write without creating it. Throws on
    // failure; later operations try to open again. Without UseSpool the spool is
    // StoreSpool.txt beside the database.
    void Open(const std::string& dbFileName);
    // The shared database on a PostgreSQL server: logs the masked connection text and
    // connects. Throws on failure; later operations try to connect again.
    void OpenServer(const TStoreConnection& connection);
    // The spool file, and the card intent journal CardIntents.txt beside it; loads what
    // an earlier run left in both.
    void UseSpool(const std::string& spoolFileName);
    // Start-up check: replays what waits in the spool and tries a write
    // transaction (rolled back); tells the operator either way. True when writable.
    // openErrorLogged: the daily log has the open error as start-up's one line about
    // the store, so a store that cannot take writes is told on standard error only.
    bool CheckWritable(bool openErrorLogged);
    // The same write transaction (rolled back) without waiting for another program's
    // lock and without telling anyone: a health check's question. why: the reason when not.
    bool TakesWrites(std::string& why);
    // Replays the spool into the store now; true when nothing waits any more.
    bool ReplaySpool();
    std::size_t SpooledCount();
    // The stop: the retry timer ends, what waits gets a last replay and the rest goes to
    // the spool file. Returns the records that could be saved nowhere (each close after
    // the first: 0).
    std::size_t Close();

    // Each as an operation of its own (see TStoreOperation).
    TDateTime GetLastCheckInTime(const std::string& roomNo);
    void SetLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime);
    void AddRoom(const std::string& roomNo, TDateTime lastCheckInTime);
    void AddIssueCardRecord(const std::string& registerId, const std::string& cardNo,
                            const std::string& roomNo, std::int32_t cardType, TDateTime lastCheckInTime,
                            TDateTime checkInTime, TDateTime checkOutTime, bool isCopy,
                            const std::string& guestName, TDateTime opratingTime);

    // Card intents (CardIntentUnit): Begin before a card is written or erased; Complete
    // once its record is stored or spooled; Abandon when its operation ended without.
    // Without a spool yet (no journal) Begin gives 0, which the others ignore.
    std::uint64_t BeginIntent(const TCardIntent& intent);
    void CompleteIntent(std::uint64_t id);
    void AbandonIntent(std::uint64_t id);
    // What hears of each intent found without its record (the core posts its row);
    // any thread.
    void OnUnknownOutcome(std::function<void(const TCardIntent&)> report);
    // Every intent without its record (an earlier run's, or an abandoned one): unless its
    // record is stored or spooled after all, an issue becomes a record of the card it
    // meant to write, at the intent's time, and each is told as of unknown outcome (the
    // operator alarm, a daily-log line, the row); none is ever written again. At start
    // and on the retry timer. False when the store could not tell for one (asked again).
    bool ResolveIntents(std::chrono::milliseconds wait);

    const std::string& DbFileName() const { return FTarget.DbFileName; }

private:
    friend class TStoreOperation;

    void UsePool(std::size_t size);
    // A free session within the wait, or an empty lease.
    TStoreLease Lease(std::chrono::milliseconds wait);
    void EnsureSpool();
    std::shared_ptr<TCardIntentJournal> Intents();
    // Whether the intent's record waits in the spool or is in the store; none: cannot tell now.
    std::optional<bool> RecordStored(const TCardIntent& intent, std::chrono::milliseconds wait);
    void TellUnknownOutcome(const TCardIntent& intent);

    TStoreTarget FTarget;
    std::unique_ptr<TStoreSessionPool> FPool;
    std::unique_ptr<TSpooledWriter> FWriter; // after FPool: its timer leases sessions
    std::atomic<bool> FClosed{false};
    std::mutex FResolveLock; // one ResolveIntents at a time, before the store's sessions in the lock order
    std::mutex FIntentLock;  // a leaf: guards the two below only
    std::shared_ptr<TCardIntentJournal> FIntents;
    std::function<void(const TCardIntent&)> FUnknownOutcome;
};

// One card operation's steps on the store, on one leased session. The session is
// taken at the first step and kept while the operation holds a room lock (given
// back after each step otherwise, as Client.mdb has nothing to lock); it goes back,
// its room lock released, when the operation ends. On a server the room lock is a
// transaction: the writes made under it count only when UnlockRoom commits them, and
// go to the spool when it cannot.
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
    bool WriteUnderLock(TStoreSession& session, const TSpoolEntry& entry,
                        const std::function<bool()>& statement);
    // The room lock's transaction will not commit: its writes go to the spool.
    void SpoolUncommitted(const std::string& reason);

    TDoorlockRecordManager& FStore;
    TStoreLease FLease;
    std::string FError;
    std::vector<TSpoolEntry> FUncommitted; // written under the room lock, in order
    bool FUncommittedChanged = false;      // one of them changed a row
};

// Start-up step: creates the store with its spool Data folder + "StoreSpool.txt",
// opens Data folder + "Client.mdb", or the server that connection.DbConnection names
// (an error is logged as one line and start-up goes on), and checks that the store
// takes writes (unless takesWrites says nothing is written to it: both store switches
// off). The caller owns it; releasing it is the shutdown step.
std::unique_ptr<TDoorlockRecordManager> StartDoorlockRecordManager(const std::string& dataFolder,
                                                                   const TStoreConnection& connection = {},
                                                                   bool takesWrites = true);
