// SPDX-License-Identifier: Apache-2.0
#pragma once
// The door lock device as the shell, the handler and the test dialog see it.
// Every operation does nothing in the base; operations with a result return false.
// Callers hold the device's card operation lock (OperationLock) around every
// operation but ShowOptions.

#include "base/ActivityUnit.h"
#include "base/DateTimeUnit.h"
#include "base/FairLockUnit.h"

#include <cstdint>
#include <string>

// What a read decodes from a room card besides its number. Years are the last two
// digits; the check-out date has no time of day on the card.
struct TDoorCardContents {
    std::int64_t CardNo = 0;
    int Building = 0, Floor = 0, Room = 0;
    int CheckInYear = 0, CheckInMonth = 0, CheckInDay = 0;
    int CheckOutYear = 0, CheckOutMonth = 0, CheckOutDay = 0;
    bool Blank = false; // a card as it comes from the factory (or erased): no room, no dates
};

// The number of a room card as FIAS and the API issue it (the card number of their
// answers, reads and rows): building, floor and room as their room map gives the
// codes (two digits at least), then the check-in date yymmdd. Room 105 (00 01 05)
// issued on 2026-12-17 is 105261217, where the card's own read form (the XML
// ReadCard's, CardNo) drops the zeros: 15261217.
std::int64_t RoomKeyCardNo(const TDoorCardContents& card);

class TBaseDoorlock {
public:
    TBaseDoorlock() = default;
    TBaseDoorlock(const TBaseDoorlock&) = delete;
    TBaseDoorlock& operator=(const TBaseDoorlock&) = delete;
    virtual ~TBaseDoorlock() = default;

    virtual void ShowOptions() {}
    virtual bool OpenPort() { return false; }
    virtual void Beep() {}
    virtual bool ClosePort() { return false; }
    // CardNo is written only when the result is true.
    virtual bool WriteCard(const std::string& RegisterId, const std::string& BuildingCode,
                           const std::string& FloorCode, const std::string& RoomCode,
                           const std::string& GuestName, TDateTime CheckInTime, TDateTime CheckInTime2,
                           TDateTime CheckOutTime, TDateTime CheckOutTime2, bool IsCopy,
                           std::int64_t& CardNo);
    virtual bool ReadCard(std::int64_t& CardNo);
    // ReadCard with the decoded room and dates; Contents is written only when the result is true.
    virtual bool ReadCardContents(TDoorCardContents& Contents);
    virtual bool EraseCard() { return false; }
    // Writes a blank card over the card on the encoder and reads it back: true only
    // when the card read back is blank.
    virtual bool WriteBlankCard() { return false; }
    // The number a room card written with these values will carry; 0 when the device
    // cannot tell. A rule of the card layout: callers need not hold the lock.
    virtual std::int64_t CardNoOf(const std::string& /*BuildingCode*/, const std::string& /*FloorCode*/,
                                  const std::string& /*RoomCode*/, TDateTime /*CheckInTime*/) const {
        return 0;
    }
    // Why the last WriteCard, ReadCard, EraseCard or WriteBlankCard failed (None after a success or
    // when the device cannot tell); read under the same card operation lock.
    virtual TFailureReason LastFailure() const { return {}; }

    // The card operation lock of this device (records/CardOperationLockUnit.h).
    TFairLock& OperationLock() { return FOperationLock; }

private:
    TFairLock FOperationLock;
};
