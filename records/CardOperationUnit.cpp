// SPDX-License-Identifier: Apache-2.0
#include "records/CardOperationUnit.h"

#include "log/LogFileUnit.h"
#include "records/CheckInTimeRuleUnit.h"
#include "records/RoomLockUnit.h"
#include "settings/SysOptionUnit.h"

#include <mutex>
#include <stop_token>
#include <utility>

namespace {

// Holds an encoder's lock for one operation, or finds it busy for the whole wait,
// or finds card operations closed before its turn came.
class TEncoderHold {
public:
    TEncoderHold(const TCardEncoder& encoder, TEncoderWait wait, const std::stop_token& stop)
        : FLock(encoder.Lock) {
        if (stop.stop_requested()) {
            FStopped = true;
            return;
        }
        if (FLock == nullptr) {
            return; // an encoder without a lock of its own is used as it is
        }
        std::optional<std::chrono::steady_clock::time_point> deadline;
        if (wait) {
            deadline = std::chrono::steady_clock::now() + *wait;
        }
        FHeld = FLock->TryLockUnlessStopped(stop, deadline);
        // Closed while its turn came: it has not begun, so it does not begin.
        if (stop.stop_requested()) {
            if (FHeld) {
                FLock->unlock();
            }
            FHeld = false;
            FStopped = true;
        }
    }
    ~TEncoderHold() {
        if (FLock != nullptr && FHeld) {
            FLock->unlock();
        }
    }
    TEncoderHold(const TEncoderHold&) = delete;
    TEncoderHold& operator=(const TEncoderHold&) = delete;

    bool Busy() const { return FLock != nullptr && !FHeld && !FStopped; }
    bool Stopped() const { return FStopped; }

private:
    TCardOperationMutex* FLock;
    bool FHeld = false;
    bool FStopped = false;
};

TCardOperationResult StoppedResult() {
    return {.Stopped = true, .Reason = {TFailureKind::Stopping, {}}};
}

TFailureReason DeviceFailure(const TBaseDoorlock* device) {
    if (device == nullptr) {
        return {TFailureKind::NoDevice, {}};
    }
    return device->LastFailure();
}

} // namespace

void TCardOperations::Close() {
    const std::lock_guard guard(FStopLock);
    FStop.request_stop();
}

void TCardOperations::Open() {
    const std::lock_guard guard(FStopLock);
    if (FStop.stop_requested()) {
        FStop = std::stop_source();
    }
}

std::stop_token TCardOperations::StopToken() const {
    const std::lock_guard guard(FStopLock);
    return FStop.get_token();
}

TCardEncoder EncoderOf(TBaseDoorlock* device) {
    if (device == nullptr) {
        return {};
    }
    return {device, &device->OperationLock()};
}

TCardOperationResult TCardOperations::Issue(const TIssueCardRequest& request, const TCardEncoder& encoder,
                                            TEncoderWait wait) const {
    const TEncoderHold cardOperation(encoder, wait, StopToken());
    if (cardOperation.Busy()) {
        return {.Busy = true};
    }
    if (cardOperation.Stopped()) {
        return StoppedResult();
    }
    TCheckInRuleInput input;
    input.RoomNo = request.BuildingCode + request.FloorCode + request.RoomCode;
    const TRoomHold room(input.RoomNo);
    // Read under the lock: the settings in force when these cards are written.
    const TSysOptionValues settings = FSettings != nullptr ? FSettings->Values() : TSysOptionValues{};

    input.FallbackCheckInTime = request.ApplyDelays
                                    ? IncMinute(request.CheckInTime, -std::int64_t{settings.DelayMinutes})
                                    : request.CheckInTime;
    input.CheckOutTime =
        request.ApplyDelays ? IncMinute(request.CheckOutTime, settings.DelayMinutes2) : request.CheckOutTime;
    input.RegisterId = request.RegisterId;
    input.GuestName = request.GuestName;
    // A key for a stay that is over would open the door again: neither the card nor the store is touched.
    if (input.CheckOutTime < Now()) {
        TCardOperationResult refused{
            .Reason = {TFailureKind::StayOver, FormatDateTime("yyyy-mm-dd hh:nn:ss", input.CheckOutTime)}};
        // In the place of the device's own failure line, before the handler's room line.
        WriteLog(FailureReasonText(refused.Reason));
        return refused;
    }

    TCardOperationResult result;
    std::string storeError; // the last of the rules' store errors
    const int cardCount = request.CardCount > 1 ? request.CardCount : 1;
    for (int card = 0; card < cardCount; ++card) {
        input.IsCopy = request.IsCopy || card > 0;
        bool deviceAsked = false;
        const TCardWrite write = [&](TDateTime cardCheckInTime, std::int64_t& cardNo) {
            deviceAsked = true;
            TBaseDoorlock* device = encoder.Device;
            if (device == nullptr) {
                return false;
            }
            return device->WriteCard(request.RegisterId, request.BuildingCode, request.FloorCode,
                                     request.RoomCode, request.GuestName, cardCheckInTime, cardCheckInTime,
                                     input.CheckOutTime, input.CheckOutTime, input.IsCopy, cardNo);
        };
        const TCheckInRuleResult written = ApplyCheckInTimeRule(input, settings, FStore, write);
        if (!written.StoreError.empty()) {
            storeError = written.StoreError;
        }
        if (!written.Written) {
            // Not asked at all: another desk held the room past its wait.
            result.Reason = deviceAsked
                                ? DeviceFailure(encoder.Device)
                                : TFailureReason{TFailureKind::StoreFailed,
                                                 "Room " + input.RoomNo + " was held by another desk"};
            break;
        }
        if (result.CardsWritten == 0) {
            result.CardNo = written.CardNo;
            result.CheckInTime = written.CardCheckInTime;
        }
        ++result.CardsWritten;
    }
    result.Succeeded = result.CardsWritten == cardCount;
    if (!result.Succeeded) {
        result.CardNo = 0;
    }
    if (!result.Reason && !storeError.empty()) {
        result.Reason = {TFailureKind::StoreFailed, std::move(storeError)};
    }
    return result;
}

TCardOperationResult TCardOperations::Read(const TCardEncoder& encoder, TEncoderWait wait) const {
    TBaseDoorlock* device = encoder.Device;
    if (device == nullptr) {
        return {.Reason = DeviceFailure(nullptr)};
    }
    std::int64_t cardNo = 0;
    bool read = false;
    {
        const TEncoderHold cardOperation(encoder, wait, StopToken());
        if (cardOperation.Busy()) {
            return {.Busy = true};
        }
        if (cardOperation.Stopped()) {
            return StoppedResult();
        }
        read = device->ReadCard(cardNo);
        if (!read) {
            return {.Reason = DeviceFailure(device)};
        }
    }
    return {.Succeeded = true, .CardNo = cardNo};
}

TCardOperationResult TCardOperations::ReadContents(TDoorCardContents& contents, const TCardEncoder& encoder,
                                                   TEncoderWait wait) const {
    TBaseDoorlock* device = encoder.Device;
    if (device == nullptr) {
        return {.Reason = DeviceFailure(nullptr)};
    }
    TDoorCardContents read;
    bool succeeded = false;
    {
        const TEncoderHold cardOperation(encoder, wait, StopToken());
        if (cardOperation.Busy()) {
            return {.Busy = true};
        }
        if (cardOperation.Stopped()) {
            return StoppedResult();
        }
        succeeded = device->ReadCardContents(read);
        if (!succeeded) {
            return {.Reason = DeviceFailure(device)};
        }
    }
    contents = read;
    return {.Succeeded = true, .CardNo = read.CardNo};
}

TCardOperationResult TCardOperations::Erase(const TCardEncoder& encoder, TEncoderWait wait) const {
    TBaseDoorlock* device = encoder.Device;
    if (device == nullptr) {
        return {.Reason = DeviceFailure(nullptr)};
    }
    const TEncoderHold cardOperation(encoder, wait, StopToken());
    if (cardOperation.Busy()) {
        return {.Busy = true};
    }
    if (cardOperation.Stopped()) {
        return StoppedResult();
    }
    if (!device->EraseCard()) {
        return {.Reason = DeviceFailure(device)};
    }
    return {.Succeeded = true};
}

TRoomCardErase TCardOperations::EraseRoomCard(const std::function<bool(const TDoorCardContents&)>& isRoomCard,
                                              const TCardEncoder& encoder, TEncoderWait wait) const {
    TRoomCardErase erase;
    TBaseDoorlock* device = encoder.Device;
    if (device == nullptr) {
        erase.Result.Reason = DeviceFailure(nullptr);
        return erase;
    }
    const TEncoderHold cardOperation(encoder, wait, StopToken());
    if (cardOperation.Busy()) {
        erase.Result.Busy = true;
        return erase;
    }
    if (cardOperation.Stopped()) {
        erase.Result = StoppedResult();
        return erase;
    }
    if (!device->ReadCardContents(erase.Card)) {
        const TFailureReason reason = DeviceFailure(device);
        if (reason.Kind == TFailureKind::NoCard) {
            erase.Result.Succeeded = true; // nothing on the encoder, so nothing to erase
        } else {
            erase.Result.Reason = reason;
        }
        return erase;
    }
    if (erase.Card.Blank) {
        erase.Found = TRoomCardFound::BlankCard;
        erase.Result.Succeeded = true;
        return erase;
    }
    if (!isRoomCard(erase.Card)) {
        erase.Found = TRoomCardFound::OtherCard;
        erase.Result.Succeeded = true;
        return erase;
    }
    erase.Found = TRoomCardFound::RoomCard;
    erase.Result.CardNo = erase.Card.CardNo;
    if (!device->WriteBlankCard()) {
        erase.Result.Reason = DeviceFailure(device);
        erase.Result.CardNo = 0;
        return erase;
    }
    erase.Result.Succeeded = true;
    return erase;
}
