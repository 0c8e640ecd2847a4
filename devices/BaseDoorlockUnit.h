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
    // Whether a room card can carry this check-out time at all. A rule of the card
    // layout, not of the encoder: callers need not hold the lock.
    virtual bool HoldsCheckOut(TDateTime /*CheckOutTime*/) const { return true; }
    // Why the last WriteCard, ReadCard, EraseCard or WriteBlankCard failed (None after a success or
    // when the device cannot tell); read under the same card operation lock.
    virtual TFailureReason LastFailure() const { return {}; }

    // The card operation lock of this device (records/CardOperationLockUnit.h).
    TFairLock& OperationLock() { return FOperationLock; }

private:
    TFairLock FOperationLock;
};
