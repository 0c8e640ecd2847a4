// SPDX-License-Identifier: Apache-2.0
#include "records/CheckInTimeRuleUnit.h"

#include "log/LogFileUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/RoomLockUnit.h"

#include <optional>
#include <string>

namespace {

// Negated in 64 bits, so that the most negative setting still moves later.
TDateTime NowLessDelay(const TSysOptionValues& settings) {
    return IncMinute(Now(), -std::int64_t{settings.DelayMinutes});
}

} // namespace

TCheckInRuleResult ApplyCheckInTimeRule(const TCheckInRuleInput& input, const TSysOptionValues& settings,
                                        TDoorlockRecordManager* manager, const TCardWrite& write) {
    TCheckInRuleResult result;
    // The rule's store steps, on one session of the store from the room lock to the record.
    std::optional<TStoreOperation> operation;
    const auto store = [&]() -> TStoreOperation* {
        if (!operation) {
            // Only when start-up could not even create the store; the card is still written.
            if (manager == nullptr) {
                WriteLog("The room record store is not available");
                return nullptr;
            }
            operation.emplace(*manager);
        }
        return &*operation;
    };
    const auto storeError = [&] {
        if (operation) {
            result.StoreError = operation->Error();
        }
    };

    // Desks sharing one database take the room in turn, from the lookup to the record.
    // A wait that runs out fails the issue before anything is written or stored.
    std::optional<TRoomLock> roomLock;
    if (settings.UseNativeDoorlockDb && manager != nullptr) {
        roomLock.emplace(*store(), input.RoomNo, settings.RoomLockTimeout);
        if (roomLock->TimedOut()) {
            storeError();
            return result;
        }
    }

    // 1. The check-in time the card carries.
    if (!settings.UseNativeDoorlockDb) {
        result.CardCheckInTime = input.FallbackCheckInTime;
    } else if (!input.IsCopy) {
        result.CardCheckInTime = NowLessDelay(settings);
    } else {
        TStoreOperation* steps = store();
        result.CardCheckInTime = steps != nullptr ? steps->GetLastCheckInTime(input.RoomNo) : 0;
        if (result.CardCheckInTime == 0) {
            result.CardCheckInTime = NowLessDelay(settings);
            // Before the write, whatever its outcome: the room's first card sets its time.
            if (steps != nullptr) {
                steps->AddRoom(input.RoomNo, result.CardCheckInTime);
            }
        }
    }

    // 2. The card write; the number counts only when the write succeeded. An
    // exception from it leaves with the room lock released and the session given back.
    std::int64_t cardNo = 0;
    result.Written = write(result.CardCheckInTime, cardNo);
    result.CardNo = result.Written ? cardNo : 0;

    // 3. A new card sets the room's time; a copy never does.
    if (result.Written && settings.UseNativeDoorlockDb && !input.IsCopy) {
        if (TStoreOperation* steps = store()) {
            steps->SetLastCheckInTime(input.RoomNo, result.CardCheckInTime);
        }
    }

    // 4. The issue record, whether or not the write succeeded.
    if (settings.SaveDoorlockRecord) {
        if (TStoreOperation* steps = store()) {
            steps->AddIssueCardRecord(input.RegisterId, std::to_string(result.CardNo), input.RoomNo, 1,
                                      result.CardCheckInTime, input.FallbackCheckInTime, input.CheckOutTime,
                                      input.IsCopy, input.GuestName, Now());
        }
    }
    roomLock.reset();
    storeError();
    return result;
}
