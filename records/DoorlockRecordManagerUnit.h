#pragma once
// The room record store on Client.mdb (SQLite through SOCI). Every public
// operation holds one store-wide recursive lock from start to end; every
// database error is logged as one line with its message and never reaches
// the caller.

#include "shell/DateTimeUnit.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace soci {
class session;
}

class TDoorlockRecordManager {
public:
    TDoorlockRecordManager();
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    // Sets FDbFileName and opens the database read-write without creating it.
    // Throws on failure; later operations try to open again.
    void Open(const std::string& dbFileName);

    // Zero when the room has no row, the value is empty or zero, or on an error.
    TDateTime GetLastCheckInTime(const std::string& roomNo);
    void SetLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime);
    void AddRoom(const std::string& roomNo, TDateTime lastCheckInTime);
    void AddIssueCardRecord(const std::string& registerId, const std::string& cardNo,
                            const std::string& roomNo, std::int32_t cardType, TDateTime lastCheckInTime,
                            TDateTime checkInTime, TDateTime checkOutTime, bool isCopy,
                            const std::string& guestName, TDateTime opratingTime);

    const std::string& DbFileName() const { return FDbFileName; }
    // The message of the last database error since the former call; empty when none.
    std::string TakeLastError();

private:
    void EnsureOpen();
    void NoteError(const std::exception& error); // logs the line, keeps the message

    std::string FLastError;

    std::unique_ptr<soci::session> FConnection;
    std::string FDbFileName;
    std::recursive_mutex FLock;
};

extern TDoorlockRecordManager* DoorlockRecordManager;

// Start-up step: creates the store, opens Data folder + "Client.mdb"; an error is
// logged as one line and start-up goes on. Shutdown step: releases the store.
void StartDoorlockRecordManager(const std::string& dataFolder);
void StopDoorlockRecordManager();

// Text form of a date-time in the database: "YYYY-MM-DD HH:MM:SS", local time.
std::string DateTimeToDbText(TDateTime value);
// Empty, unreadable or 1899-12-30 00:00:00 give zero.
TDateTime DbTextToDateTime(const std::string& text);
