#pragma once
// A card operation as one call, the same for every request protocol (the XML
// handler today, any other protocol later) and for the door lock test dialog.
// Each call holds the card operation lock for its whole length; an issue reads
// the settings once, so its time shifts and its check-in time rule agree.
//
// Protocol-neutral on purpose: room key parts, times, register id, guest name
// and copy flag in; success and card number out. Callers (handlers, forms)
// point here; this points on to the device interface, the rule and its store,
// and the settings.

#include "shell/ActivityUnit.h"
#include "shell/DateTimeUnit.h"

#include <cstdint>
#include <string>

struct TIssueCardRequest {
    std::string RegisterId;
    std::string BuildingCode;
    std::string FloorCode;
    std::string RoomCode;
    std::string GuestName;
    TDateTime CheckInTime = 0;
    TDateTime CheckOutTime = 0;
    bool IsCopy = false;
    // A PMS request's check-in time moves DelayMinutes earlier and its check-out
    // time DelayMinutes2 later; the times an operator types are used as typed.
    bool ApplyDelays = true;
};

struct TCardOperationResult {
    bool Succeeded = false;
    std::int64_t CardNo = 0; // 0 unless the operation succeeded
    // Why it failed; after a successful issue, a store failure that followed the write.
    TFailureReason Reason;
};

// Issues a room card on DoorlockDevice under the check-in time rule (the room key
// is building + floor + room). Without a device the write fails and the rule's
// store steps still run. An error raised by the device leaves as it was raised,
// with the later store steps skipped and the lock released.
TCardOperationResult IssueCardOperation(const TIssueCardRequest& request);
// Reads the number of the card on the encoder; fails without a device.
TCardOperationResult ReadCardOperation();
// Erases the card on the encoder; fails without a device. reason, when given,
// receives why it failed.
bool EraseCardOperation(TFailureReason* reason = nullptr);
