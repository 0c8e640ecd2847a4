#include "records/CardOperationUnit.h"

#include "records/CheckInTimeRuleUnit.h"
#include "records/RoomLockUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/LogFileUnit.h"

#include <mutex>
#include <utility>

namespace {

// Holds an encoder's lock for one operation, or finds it busy for the whole wait.
class TEncoderHold {
public:
    TEncoderHold(const TCardEncoder& encoder, TEncoderWait wait) : FLock(encoder.Lock) {
        if (FLock == nullptr) {
            return; // an encoder without a lock of its own is used as it is
        }
        FHeld = wait ? FLock->try_lock_for(*wait) : (FLock->lock(), true);
    }
    ~TEncoderHold() {
        if (FLock != nullptr && FHeld) {
            FLock->unlock();
        }
    }
    TEncoderHold(const TEncoderHold&) = delete;
    TEncoderHold& operator=(const TEncoderHold&) = delete;

    bool Busy() const { return FLock != nullptr && !FHeld; }

private:
    TCardOperationMutex* FLock;
    bool FHeld = false;
};

TFailureReason DeviceFailure(const TBaseDoorlock* device) {
    if (device == nullptr) {
        return {TFailureKind::NoDevice, {}};
    }
    return device->LastFailure();
}

} // namespace

TCardEncoder DoorlockEncoder() {
    if (DoorlockDevice == nullptr) {
        return {};
    }
    return {DoorlockDevice, &DoorlockDevice->OperationLock()};
}

TCardOperationResult IssueCardOperation(const TIssueCardRequest& request, const TCardEncoder& encoder,
                                        TEncoderWait wait) {
    const TEncoderHold cardOperation(encoder, wait);
    if (cardOperation.Busy()) {
        return {.Busy = true};
    }
    TCheckInRuleInput input;
    input.RoomNo = request.BuildingCode + request.FloorCode + request.RoomCode;
    const TRoomHold room(input.RoomNo);
    // Read under the lock: the settings in force when these cards are written.
    const TSysOptionValues settings =
        SystemSettings != nullptr ? SystemSettings->Values() : TSysOptionValues{};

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
        const TCheckInRuleResult written = ApplyCheckInTimeRule(input, settings, write);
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

TCardOperationResult ReadCardOperation(const TCardEncoder& encoder, TEncoderWait wait) {
    TBaseDoorlock* device = encoder.Device;
    if (device == nullptr) {
        return {.Reason = DeviceFailure(nullptr)};
    }
    std::int64_t cardNo = 0;
    bool read = false;
    {
        const TEncoderHold cardOperation(encoder, wait);
        if (cardOperation.Busy()) {
            return {.Busy = true};
        }
        read = device->ReadCard(cardNo);
        if (!read) {
            return {.Reason = DeviceFailure(device)};
        }
    }
    return {.Succeeded = true, .CardNo = cardNo};
}

TCardOperationResult ReadCardContentsOperation(TDoorCardContents& contents, const TCardEncoder& encoder,
                                               TEncoderWait wait) {
    TBaseDoorlock* device = encoder.Device;
    if (device == nullptr) {
        return {.Reason = DeviceFailure(nullptr)};
    }
    TDoorCardContents read;
    bool succeeded = false;
    {
        const TEncoderHold cardOperation(encoder, wait);
        if (cardOperation.Busy()) {
            return {.Busy = true};
        }
        succeeded = device->ReadCardContents(read);
        if (!succeeded) {
            return {.Reason = DeviceFailure(device)};
        }
    }
    contents = read;
    return {.Succeeded = true, .CardNo = read.CardNo};
}

bool EraseCardOperation(TFailureReason* reason) {
    TCardOperationResult result = EraseCardOperation(DoorlockEncoder());
    if (reason != nullptr) {
        *reason = std::move(result.Reason);
    }
    return result.Succeeded;
}

TCardOperationResult EraseCardOperation(const TCardEncoder& encoder, TEncoderWait wait) {
    TBaseDoorlock* device = encoder.Device;
    if (device == nullptr) {
        return {.Reason = DeviceFailure(nullptr)};
    }
    const TEncoderHold cardOperation(encoder, wait);
    if (cardOperation.Busy()) {
        return {.Busy = true};
    }
    if (!device->EraseCard()) {
        return {.Reason = DeviceFailure(device)};
    }
    return {.Succeeded = true};
}

TRoomCardErase EraseRoomCardOperation(const std::function<bool(const TDoorCardContents&)>& isRoomCard,
                                      const TCardEncoder& encoder, TEncoderWait wait) {
    TRoomCardErase erase;
    TBaseDoorlock* device = encoder.Device;
    if (device == nullptr) {
        erase.Result.Reason = DeviceFailure(nullptr);
        return erase;
    }
    const TEncoderHold cardOperation(encoder, wait);
    if (cardOperation.Busy()) {
        erase.Result.Busy = true;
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
