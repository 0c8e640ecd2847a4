#include "records/CardOperationUnit.h"

#include "records/CardOperationLockUnit.h"
#include "records/CheckInTimeRuleUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/BaseDoorlockUnit.h"

#include <mutex>

namespace {

TFailureReason DeviceFailure(const TBaseDoorlock* device) {
    if (device == nullptr)
        return {TFailureKind::NoDevice, {}};
    return device->LastFailure();
}

// The store's error during this operation, if any; the caller holds the card operation lock.
TFailureReason TakeStoreFailure() {
    if (DoorlockRecordManager == nullptr)
        return {};
    std::string message = DoorlockRecordManager->TakeLastError();
    if (message.empty())
        return {};
    return {TFailureKind::StoreFailed, std::move(message)};
}

} // namespace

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
    TakeStoreFailure(); // a former operation's error is not this one's
    const TCheckInRuleResult result = ApplyCheckInTimeRule(input, settings, write);
    TFailureReason reason = result.Written ? TFailureReason{} : DeviceFailure(DoorlockDevice);
    if (!reason) {
        reason = TakeStoreFailure();
    }
    return {result.Written, result.Written ? result.CardNo : 0, std::move(reason)};
}

TCardOperationResult ReadCardOperation() {
    TBaseDoorlock* device = DoorlockDevice;
    if (device == nullptr) {
        return {false, 0, DeviceFailure(nullptr)};
    }
    std::int64_t cardNo = 0;
    const std::lock_guard cardOperation(CardOperationLock);
    const bool read = device->ReadCard(cardNo);
    return {read, read ? cardNo : 0, read ? TFailureReason{} : DeviceFailure(device)};
}

bool EraseCardOperation(TFailureReason* reason) {
    TBaseDoorlock* device = DoorlockDevice;
    if (device == nullptr) {
        if (reason != nullptr)
            *reason = DeviceFailure(nullptr);
        return false;
    }
    const std::lock_guard cardOperation(CardOperationLock);
    const bool erased = device->EraseCard();
    if (reason != nullptr)
        *reason = erased ? TFailureReason{} : DeviceFailure(device);
    return erased;
}
