#include "records/CardOperationUnit.h"

#include "records/CheckInTimeRuleUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/SysOptionUnit.h"

#include <map>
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

// One lock per room key while anyone uses it: the check-in time rule of a room
// runs start to end for one card at a time, whichever encoder writes it.
class TRoomLocks {
    struct TEntry {
        std::mutex Lock;
        int Users = 0; // holders and waiters; the entry goes with the last
    };

public:
    class THold {
    public:
        THold(TRoomLocks& locks, const std::string& roomKey) : FLocks(locks) {
            {
                const std::lock_guard guard(FLocks.FMutex);
                FEntry = FLocks.FRooms.try_emplace(roomKey).first;
                ++FEntry->second.Users;
            }
            FEntry->second.Lock.lock();
        }
        ~THold() {
            FEntry->second.Lock.unlock();
            const std::lock_guard guard(FLocks.FMutex);
            if (--FEntry->second.Users == 0) {
                FLocks.FRooms.erase(FEntry);
            }
        }
        THold(const THold&) = delete;
        THold& operator=(const THold&) = delete;

    private:
        TRoomLocks& FLocks;
        std::map<std::string, TEntry>::iterator FEntry;
    };

private:
    std::mutex FMutex;
    std::map<std::string, TEntry> FRooms;
};

TRoomLocks RoomLocks;

TFailureReason DeviceFailure(const TBaseDoorlock* device) {
    if (device == nullptr) {
        return {TFailureKind::NoDevice, {}};
    }
    return device->LastFailure();
}

// The store's error during this thread's operation, if any.
TFailureReason TakeStoreFailure() {
    std::string message = TDoorlockRecordManager::TakeLastError();
    if (message.empty()) {
        return {};
    }
    return {TFailureKind::StoreFailed, std::move(message)};
}

} // namespace

TCardEncoder DoorlockEncoder() {
    return {DoorlockDevice, &CardOperationLock};
}

TCardOperationResult IssueCardOperation(const TIssueCardRequest& request, const TCardEncoder& encoder,
                                        TEncoderWait wait) {
    const TEncoderHold cardOperation(encoder, wait);
    if (cardOperation.Busy()) {
        return {.Busy = true};
    }
    TCheckInRuleInput input;
    input.RoomNo = request.BuildingCode + request.FloorCode + request.RoomCode;
    const TRoomLocks::THold room(RoomLocks, input.RoomNo);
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

    TakeStoreFailure(); // a former operation's error is not this one's
    TCardOperationResult result;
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
    if (!result.Reason) {
        result.Reason = TakeStoreFailure();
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
