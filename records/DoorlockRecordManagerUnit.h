#pragma once
// The room record store: Client.mdb (SQLite through SOCI) for one desk, or one
// PostgreSQL database (SOCI's postgresql backend) shared by several desks. Every
// public operation holds one store-wide recursive lock from start to end; every
// database error is logged as one line with its message and never reaches the
// caller. A server connection that is lost is made again by the next operation;
// each attempt and each statement has a time limit.

#include "records/DbConnectionUnit.h"
#include "shell/DateTimeUnit.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace soci {
class session;
}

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
    // Throws on failure; later operations try to open again.
    void Open(const std::string& dbFileName);
    // The shared database on a PostgreSQL server: logs the masked connection text and
    // connects. Throws on failure; later operations try to connect again.
    void OpenServer(const TStoreConnection& connection);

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

private:
    class TStatementWatchdog;
    class TDeadline;

    void EnsureOpen();
    void ConnectServer();
    bool ServerSessionAlive() const;
    // Logs the error's one line; a server session that broke is dropped for a new one.
    void Fail(const std::exception& error);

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
};

extern TDoorlockRecordManager* DoorlockRecordManager;

// Start-up step: creates the store and opens Data folder + "Client.mdb", or the server
// that connection.DbConnection names; an error is logged as one line and start-up goes
// on. Shutdown step: releases the store.
void StartDoorlockRecordManager(const std::string& dataFolder, const TStoreConnection& connection = {});
void StopDoorlockRecordManager();

// Text form of a date-time in the database: "YYYY-MM-DD HH:MM:SS", local time.
std::string DateTimeToDbText(TDateTime value);
// Empty, unreadable or 1899-12-30 00:00:00 give zero.
TDateTime DbTextToDateTime(const std::string& text);
