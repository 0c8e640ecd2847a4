// SPDX-License-Identifier: Apache-2.0
#pragma once
// The check-in time rule applied around every card write, by the door lock
// handler and the door lock test dialog alike (through IssueCardOperation). The
// caller holds the card operation lock for the whole rule and hands in the one
// settings snapshot of its operation; with UseNativeDoorlockDb on, the rule
// itself holds the room lock (records/RoomLockUnit.h) inside it.

#include "base/DateTimeUnit.h"
#include "settings/SysOptionUnit.h"

#include <cstdint>
#include <functional>
#include <string>

struct TCheckInRuleInput {
    std::string RoomNo; // the room key: building + floor + room, no separator
    bool IsCopy = false;
    TDateTime FallbackCheckInTime = 0;
    TDateTime CheckOutTime = 0;
    std::string RegisterId;
    std::string GuestName;
};

struct TCheckInRuleResult {
    bool Written = false; // also false when the room lock's wait ran out (nothing done)
    std::int64_t CardNo = 0;
    TDateTime CardCheckInTime = 0; // T, the time the card carries
    std::string StoreError;        // the last database error of the rule's store steps; empty when none
};

// The card write: given T, writes the card and fills the card number on success.
// An exception from it leaves the rule (the later store steps do not run).
using TCardWrite = std::function<bool(TDateTime checkInTime, std::int64_t& cardNo)>;

class TDoorlockRecordManager;

// Uses UseNativeDoorlockDb, SaveDoorlockRecord and DelayMinutes of settings; the
// store's steps go to store (none: start-up could not create it, the card is still written).
TCheckInRuleResult ApplyCheckInTimeRule(const TCheckInRuleInput& input, const TSysOptionValues& settings,
                                        TDoorlockRecordManager* store, const TCardWrite& write);
