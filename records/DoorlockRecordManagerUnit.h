#pragma once
// The room record store: Client.mdb (SQLite through SOCI) for one desk, or one
// PostgreSQL database (SOCI's postgresql backend) shared by several desks. Every
// public operation holds one store-wide recursive lock from start to end; every
// database error is logged as one line with its message and never reaches the
// caller. A server connection that is lost is made again by the next operation;
// each attempt and each statement has a time limit.
//
// A write the store cannot take for now (locked past the busy limit, read-only,
// disk full, file missing or damaged, server unreachable) is not lost: it goes to
// the store spool (StoreSpoolUnit), flushed to disk before the operation returns,
// and is replayed in order as soon as the store takes writes again: at the next
// store operation, and every second by a timer of the store's own. While writes
// wait there, later ones queue behind them, and a room's time waiting there is the
// time GetLastCheckInTime answers. A write the store refuses for its values (a
// second row for a room) is only logged, as before. The operator hears when the
// store stops taking writes and when it takes them again (OperatorAlarmUnit).

#include "records/DbConnectionUnit.h"
#include "shell/DateTimeUnit.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace soci {
class session;
}
class TStatementWatchdog;
class TStoreSpool;
struct TSpoolEntry;

enum class TRoomLockResult {
    NotNeeded, // the embedded database: the process's card operation lock is enough
    Held,
    TimedOut, // another desk held the room for the whole wait
    Failed,   // the store could not be reached (logged)
};

class TDoorlockRecordManager {
public:
    TDoorlockRecordManager();
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    // Sets FDbFileName and opens the database read-write without creating it.
    // Throws on failure; later operations try to open again. Without UseSpool the
    // spool is StoreSpool.txt beside the database.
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

    // Zero when the room has no row, the value is empty or zero, or on an error.
    TDateTime GetLastCheckInTime(const std::string& roomNo);
    void SetLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime);
    void AddRoom(const std::string& roomNo, TDateTime lastCheckInTime);
    void AddIssueCardRecord(const std::string& registerId, const std::string& cardNo,
                            const std::string& roomNo, std::int32_t cardType, TDateTime lastCheckInTime,
                            TDateTime checkInTime, TDateTime checkOutTime, bool isCopy,
                            const std::string& guestName, TDateTime opratingTime);

    // The lock on one room that every desk on the shared database respects, held by
    // this store's session until UnlockRoom; waits at most waitSeconds. A lock lost
    // with its session makes the following operations fail until UnlockRoom.
    TRoomLockResult LockRoom(std::int64_t key, std::int32_t waitSeconds);
    void UnlockRoom();

    const std::string& DbFileName() const { return FDbFileName; }
    // The message of the last database error of this thread's operations since the
    // former call; empty when none.
    static std::string TakeLastError();

private:
    class TDeadline;

    void EnsureOpen();
    void ConnectServer();
    const std::string& StoreName() const; // the file, or the masked connection text
    bool ServerSessionAlive() const;
    // Logs the error's one line; a server session that broke is dropped for a new one.
    void Fail(const std::exception& error);
    // The statements, throwing on an error; the caller holds FLock.
    long long UpdateRoomTime(const std::string& roomNo, TDateTime lastCheckInTime);
    void InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime);
    void InsertIssueCardRecord(const TSpoolEntry& record);
    std::int64_t CountIssueCardRecords(const TSpoolEntry& record);

    // Runs one write, behind whatever waits in the spool; a write the store cannot
    // take now goes to the spool. True when the store took it.
    bool Write(const TSpoolEntry& entry, const std::function<void()>& statement);
    bool Replay();
    void Spool(const TSpoolEntry& entry);
    void StoreTookWrite();
    void StoreCannotTakeWrites(const std::string& reason);
    void NoteSpoolFile();
    void SetBusyWait(bool wait);
    void RetryLoop();

    std::unique_ptr<soci::session> FConnection;
    std::string FDbFileName;
    std::recursive_mutex FLock;

    // PostgreSQL only.
    bool FServer = false;
    std::string FConnectText;     // holds the password: never logged
    std::string FShownConnection; // the masked connection text
    std::string FServerNotice;    // the server's last notice
    std::int32_t FStatementTimeout = 5;
    std::uint64_t FSession = 0; // counts successful connections
    bool FTimedOut = false;     // the last statement ran out of time
    bool FRoomLocked = false;
    std::int64_t FRoomLockKey = 0;
    std::uint64_t FRoomLockSession = 0;
    std::unique_ptr<TStatementWatchdog> FWatchdog;

    std::unique_ptr<TStoreSpool> FSpool;
    std::string FReplayError;         // why the last replay stopped
    std::size_t FSpooledInOutage = 0; // entries spooled since the spool was last empty
    bool FWalSet = false;

    // The retry timer; its lock is taken only around waiting, never with FLock.
    std::mutex FRetryMutex;
    std::condition_variable FRetryWake;
    bool FStopping = false;
    std::thread FRetryThread;
};

extern TDoorlockRecordManager* DoorlockRecordManager;

// Start-up step: creates the store with its spool Data folder + "StoreSpool.txt",
// opens Data folder + "Client.mdb", or the server that connection.DbConnection names
// (an error is logged as one line and start-up goes on), and checks that the store
// takes writes. Shutdown step: releases the store.
void StartDoorlockRecordManager(const std::string& dataFolder, const TStoreConnection& connection = {});
void StopDoorlockRecordManager();

// Text form of a date-time in the database: "YYYY-MM-DD HH:MM:SS", local time.
std::string DateTimeToDbText(TDateTime value);
// Empty, unreadable or 1899-12-30 00:00:00 give zero.
TDateTime DbTextToDateTime(const std::string& text);
