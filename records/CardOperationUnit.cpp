#include "records/CardOperationUnit.h"

#include "records/CardOperationLockUnit.h"
#include "records/CheckInTimeRuleUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/BaseDoorlockUnit.h"

#include <mutex>

TCardOperationResult IssueCardOperation(const TIssueCardRequest& request) {
    const std::lock_guard cardOperation(CardOperationLock);
    // Read under the lock: the settings in force when this card is written.
    const TSysOptionValues settings =
        SystemSettings != nullptr ? SystemSettings->Values() : TSysOptionValues{};

    TCheckInRuleInput input;
    input.RoomNo = request.BuildingCode + request.FloorCode + request.RoomCode;
    input.IsCopy = request.IsCopy;
    input.FallbackCheckInTime = request.ApplyDelays
                                    ? IncMinute(request.CheckInTime, -std::int64_t{settings.DelayMinutes})
                                    : request.CheckInTime;
    input.CheckOutTime =
        request.ApplyDelays ? IncMinute(request.CheckOutTime, settings.DelayMinutes2) : request.CheckOutTime;
    input.RegisterId = request.RegisterId;
    input.GuestName = request.GuestName;

    const TCardWrite write = [&](TDateTime cardCheckInTime, std::int64_t& cardNo) {
        TBaseDoorlock* device = DoorlockDevice;
        if (device == nullptr) {
            return false;
        }
        return device->WriteCard(request.RegisterId, request.BuildingCode, request.FloorCode,
                                 request.RoomCode, request.GuestName, cardCheckInTime, cardCheckInTime,
                                 input.CheckOutTime, input.CheckOutTime, request.IsCopy, cardNo);
    };
    const TCheckInRuleResult result = ApplyCheckInTimeRule(input, settings, write);
    return {result.Written, result.Written ? result.CardNo : 0};
}

TCardOperationResult ReadCardOperation() {
    TBaseDoorlock* device = DoorlockDevice;
    if (device == nullptr) {
        return {};
    }
    std::int64_t cardNo = 0;
    bool read = false;
    {
        const std::lock_guard cardOperation(CardOperationLock);
        read = device->ReadCard(cardNo);
    }
    return {read, read ? cardNo : 0};
}

bool EraseCardOperation() {
    TBaseDoorlock* device = DoorlockDevice;
    if (device == nullptr) {
        return false;
    }
    const std::lock_guard cardOperation(CardOperationLock);
    return device->EraseCard();
}
