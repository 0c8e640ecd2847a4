// SPDX-License-Identifier: Apache-2.0
#include "records/CardOperationUnit.h"

#include "log/LogFileUnit.h"
#include "records/CardIntentUnit.h"
#include "records/CheckInTimeRuleUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/FaultPointUnit.h"
#include "records/PortEncoderUnit.h"
#include "records/RoomLockUnit.h"
#include "settings/SysOptionUnit.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace {

// Holds an encoder's lock for one operation, or finds it busy for the whole wait,
// or finds card operations closed or the client gone before its turn came.
class TEncoderHold {
public:
    // Checks run in this order: a stop already requested (no wait at all), then the encoder's lock
    // (with no wait given the deadline stays empty), then the stop again, then the client. Exactly
    // one outcome results: held, busy, stopped or gone.
    TEncoderHold(const TCardEncoder& encoder, TEncoderWait wait, const std::stop_token& stop,
                 const TClientGone& gone)
        : FLock(encoder.Lock) {
        if (stop.stop_requested()) {
            FStopped = true;
            return;
        }
        // An encoder without a lock leaves FHeld false; Busy() still reports false because FLock
        // is null.
        if (FLock != nullptr) { // an encoder without a lock of its own is used as it is
            std::optional<std::chrono::steady_clock::time_point> deadline;
            if (wait) {
                deadline = std::chrono::steady_clock::now() + *wait;
            }
            FHeld = FLock->TryLockUnlessStopped(stop, deadline);
            // Closed while its turn came: it has not begun, so it does not begin.
            if (stop.stop_requested()) {
                // The lock may have been won just before the stop was seen. It is given back at
                // once so the next waiter proceeds.
                Release();
                FStopped = true;
                return;
            }
            if (!FHeld) {
                return;
            }
        }
        // Its turn: a client that gave up meanwhile would retry, and the card written
        // now would be a second one nobody asked for.
        if (gone && gone()) {
            // The lock is released here rather than at destruction, so the encoder goes to the
            // next waiter while this result is being returned.
            Release();
            FGone = true;
        }
    }
    ~TEncoderHold() { Release(); }
    TEncoderHold(const TEncoderHold&) = delete;
    TEncoderHold& operator=(const TEncoderHold&) = delete;

    // Only an encoder with a lock that was not won inside the wait counts as busy; stopped and
    // gone outcomes exclude it.
    bool Busy() const { return FLock != nullptr && !FHeld && !FStopped && !FGone; }
    bool Stopped() const { return FStopped; }
    bool Gone() const { return FGone; }
    // The result of an operation that did not begin; none when it holds its encoder.
    std::optional<TCardOperationResult> NotBegun() const {
        if (Busy()) {
            return TCardOperationResult{.Busy = true};
        }
        if (FStopped) {
            return TCardOperationResult{.Stopped = true, .Reason = {TFailureKind::Stopping, {}}};
        }
        if (FGone) {
            return TCardOperationResult{.ClientGone = true, .Reason = {TFailureKind::ClientGone, {}}};
        }
        return std::nullopt;
    }

private:
    // Clears FHeld, so an early Release followed by the destructor unlocks only once.
    void Release() {
        if (FLock != nullptr && FHeld) {
            FLock->unlock();
        }
        FHeld = false;
    }

    TCardOperationMutex* FLock;
    bool FHeld = false;
    bool FStopped = false;
    bool FGone = false;
};

// A card's intent, durable before the card is sent to the encoder (CardIntentUnit):
// completed once its record is stored, abandoned to the store's resolution when the
// operation leaves without it.
class TIntentHold {
public:
    // The intent is begun in the constructor, so it reaches the store before the card is sent. The
    // destructor abandons it unless Complete ran first; Complete zeroes FId through std::exchange,
    // so 0 means done.
    TIntentHold(TDoorlockRecordManager& store, const TCardIntent& intent)
        : FStore(store), FId(store.BeginIntent(intent)) {}
    ~TIntentHold() {
        if (FId != 0) {
            FStore.AbandonIntent(FId);
        }
    }
    TIntentHold(const TIntentHold&) = delete;
    TIntentHold& operator=(const TIntentHold&) = delete;
    void Complete() { FStore.CompleteIntent(std::exchange(FId, 0)); }

private:
    TDoorlockRecordManager& FStore;
    std::uint64_t FId;
};

// The room key of a card read back: building, floor and room, two digits each.
std::string CardRoomNo(const TDoorCardContents& card) {
    // Each part has two digits at least: building 1, floor 2, room 3 gives "010203".
    char text[32];
    std::snprintf(text, sizeof text, "%02d%02d%02d", card.Building, card.Floor, card.Room);
    return text;
}

// No device gives NoDevice. Otherwise it is the device's own account of its last call, so it is
// read right after the call that failed.
TFailureReason DeviceFailure(const TBaseDoorlock* device) {
    if (device == nullptr) {
        return {TFailureKind::NoDevice, {}};
    }
    return device->LastFailure();
}

// These overloads let Watched report both plain results and room card erases through one
// TCardOperationResult.
const TCardOperationResult& ResultOf(const TCardOperationResult& result) {
    return result;
}
const TCardOperationResult& ResultOf(const TRoomCardErase& erase) {
    return erase.Result;
}

// One operation on the encoder, whichever door asked: its state is busy from the
// start (also while it waits), then says how the operation ended.
template <class TRun>
auto Watched(const TCardEncoder& encoder, bool reading, const char* what, const TRun& run) {
    // An encoder without a state runs unwatched. Began comes before run, and run includes taking
    // the encoder hold, so the state shows busy while the operation is still waiting. An exception
    // is reported to the state and rethrown; a non-std exception is reported with the what text.
    TEncoderState* state = encoder.State;
    if (state == nullptr) {
        return run();
    }
    state->Began();
    try {
        auto result = run();
        state->Ended(ResultOf(result), reading, what);
        return result;
    } catch (const std::exception& error) {
        state->Raised(error.what());
        throw;
    } catch (...) {
        state->Raised(what);
        throw;
    }
}

} // namespace

// Every token handed out sees the stop. A hold still waiting in TryLockUnlessStopped, or one about
// to be taken, ends as Stopped.
void TCardOperations::Close() {
    const std::lock_guard guard(FStopLock);
    FStop.request_stop();
}

// A new source is made only after a stop, so tokens taken before Close stay stopped. FStopLock
// orders this swap against StopToken and Close.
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

std::string UnknownWriteText(const std::string& encoder) {
    return "card write outcome unknown on " + encoder +
           ": no answer after the write was sent, a card may have been written";
}

// A null device gives an empty encoder: no device and no lock. Otherwise the encoder uses the
// device's own operation lock and has no state.
TCardEncoder EncoderOf(TBaseDoorlock* device) {
    if (device == nullptr) {
        return {};
    }
    return {device, &device->OperationLock()};
}

// Every public operation is its *Now form inside Watched; the reading flag is true only for the
// two reads.
TCardOperationResult TCardOperations::Issue(const TIssueCardRequest& request, const TCardEncoder& encoder,
                                            TEncoderWait wait, const TClientGone& gone) const {
    return Watched(encoder, false, "card write failed",
                   [&] { return IssueNow(request, encoder, wait, gone); });
}

TCardOperationResult TCardOperations::Read(const TCardEncoder& encoder, TEncoderWait wait,
                                           const TClientGone& gone) const {
    return Watched(encoder, true, "card read failed", [&] { return ReadNow(encoder, wait, gone); });
}

TCardOperationResult TCardOperations::ReadContents(TDoorCardContents& contents, const TCardEncoder& encoder,
                                                   TEncoderWait wait) const {
    return Watched(encoder, true, "card read failed",
                   [&] { return ReadContentsNow(contents, encoder, wait); });
}

TCardOperationResult TCardOperations::Erase(const TCardEncoder& encoder, TEncoderWait wait,
                                            const TClientGone& gone) const {
    return Watched(encoder, false, "card erase failed", [&] { return EraseNow(encoder, wait, gone); });
}

TRoomCardErase TCardOperations::EraseRoomCard(const std::function<bool(const TDoorCardContents&)>& isRoomCard,
                                              const TCardEncoder& encoder, TEncoderWait wait) const {
    return Watched(encoder, false, "card erase failed",
                   [&] { return EraseRoomCardNow(isRoomCard, encoder, wait); });
}

// Shared by the caller and the step thread. Lock guards Done, Result and Error. WriteSent is
// atomic because the steps set it with no lock and the caller reads it after a timeout.
struct TCardOperations::TRun {
    std::mutex Lock;
    std::condition_variable Ended;
    bool Done = false;
    TCardOperationResult Result;
    std::exception_ptr Error;
    std::atomic<bool> WriteSent{false};
};

// Threads are taken out of FRuns under FRunsLock but joined after it is released, so a long driver
// call never blocks other users of FRuns. With all set, threads still running are taken too, and
// joining them waits for their driver to return.
void TCardOperations::ReapOverruns(bool all) const {
    std::vector<std::thread> ended;
    {
        const std::lock_guard guard(FRunsLock);
        for (auto it = FRuns.begin(); it != FRuns.end();) {
            bool done = false;
            {
                const std::lock_guard runGuard(it->second->Lock);
                done = it->second->Done;
            }
            if (all || done) {
                ended.push_back(std::move(it->first));
                it = FRuns.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (std::thread& thread : ended) {
        thread.join();
    }
}

void TCardOperations::WaitForOverruns() const {
    ReapOverruns(true);
}

// Every run is waited on against one shared deadline, and the first one still running at that
// point ends the wait. With a 500 ms limit and two runs, the second gets whatever the first left.
// Finished threads are then joined, and the result is true only when no overrun remains.
bool TCardOperations::WaitForOverruns(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::shared_ptr<TRun>> runs;
    {
        const std::lock_guard guard(FRunsLock);
        for (const auto& [thread, run] : FRuns) {
            runs.push_back(run);
        }
    }
    for (const std::shared_ptr<TRun>& run : runs) {
        std::unique_lock lock(run->Lock);
        if (!run->Ended.wait_until(lock, deadline, [&] { return run->Done; })) {
            break;
        }
    }
    ReapOverruns(false);
    const std::lock_guard guard(FRunsLock);
    return FRuns.empty();
}

// The driver waits up to its own limit for each command and cannot be interrupted, so
// the steps run on a thread of their own: the caller gets its failure once the limit is
// out, while the steps keep their encoder (and room) until the driver returns.
TCardOperationResult TCardOperations::RunWithinLimit(TDeviceSteps steps, int cards) const {
    // Threads of earlier overruns that have finished are joined here, at each start, so FRuns
    // holds only the ones still running.
    ReapOverruns(false);
    const std::int32_t seconds = FSettings != nullptr ? FSettings->Values().CardOperationTimeout
                                                      : TSysOptionValues{}.CardOperationTimeout;
    // The limit scales with the number of cards, and a count below 1 counts as 1. For example, a
    // 10 s timeout with 3 cards gives 30 s.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(seconds) * std::max(cards, 1);
    auto run = std::make_shared<TRun>();
    // The thread shares run and owns steps, so both outlive this call when the limit runs out
    // first.
    std::thread thread([run, steps = std::move(steps)]() mutable {
        TCardOperationResult result;
        std::exception_ptr error;
        try {
            result = steps(run->WriteSent);
        } catch (...) {
            error = std::current_exception();
        }
        steps = nullptr; // its holds go before its caller hears of the end
        const std::lock_guard guard(run->Lock);
        run->Result = std::move(result);
        run->Error = error;
        run->Done = true;
        run->Ended.notify_all();
    });
    {
        std::unique_lock lock(run->Lock);
        // Finished in time: the thread is joined, and an exception from the steps is rethrown on
        // the caller's thread; otherwise their result is returned.
        if (run->Ended.wait_until(lock, deadline, [&] { return run->Done; })) {
            lock.unlock();
            thread.join();
            if (run->Error) {
                std::rethrow_exception(run->Error);
            }
            return std::move(run->Result);
        }
    }
    // Read once: a write sent after this moment is not reflected in the result. The thread goes
    // into FRuns with the encoder hold and room hold its steps captured, to be joined later.
    const bool writeSent = run->WriteSent;
    {
        const std::lock_guard guard(FRunsLock);
        FRuns.emplace_back(std::move(thread), std::move(run));
    }
    if (writeSent) {
        WriteLog("写卡结果未知: 编码器未及时应答，无法确认卡是否已写入");
    }
    // For example, a 10 s timeout after the write was sent gives reason TimeLimit "10 s, 写卡结果未知".
    return {.TimedOut = true,
            .WriteSent = writeSent,
            .Reason = {TFailureKind::TimeLimit,
                       std::to_string(seconds) + " s" + (writeSent ? ", 写卡结果未知" : "")}};
}

TCardOperationResult TCardOperations::IssueNow(const TIssueCardRequest& request, const TCardEncoder& encoder,
                                               TEncoderWait wait, const TClientGone& gone) const {
    // Taken on the caller's thread before the limit starts, so the wait for the encoder is not
    // counted against it. The shared_ptr lets the step thread keep the hold after an overrun,
    // until its steps are destroyed.
    const auto cardOperation = std::make_shared<const TEncoderHold>(encoder, wait, StopToken(), gone);
    if (auto notBegun = cardOperation->NotBegun()) {
        return *notBegun;
    }
    TCheckInRuleInput input;
    // The room key is the building, floor and room codes joined in that order.
    input.RoomNo = request.BuildingCode + request.FloorCode + request.RoomCode;
    // Read under the lock: the settings in force when these cards are written.
    const TSysOptionValues settings = FSettings != nullptr ? FSettings->Values() : TSysOptionValues{};

    // With delays, check-in moves earlier by DelayMinutes and check-out later by DelayMinutes2.
    // For example, 14:00 with 30 gives 13:30, and 12:00 with 60 gives 13:00.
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
    // A card count of 0 or less writes one card.
    const int cardCount = request.CardCount > 1 ? request.CardCount : 1;
    return RunWithinLimit(
        [this, cardOperation, request, encoder, input, settings,
         cardCount](std::atomic<bool>& writeSent) mutable {
            // Taken on the step thread after the encoder lock, as the lock order requires, and
            // kept until the steps end, even after the caller has timed out.
            const TRoomHold room(input.RoomNo);
            TCardOperationResult result;
            std::string storeError; // the last of the rules' store errors
            for (int card = 0; card < cardCount; ++card) {
                // Every card after the first is written as a copy.
                input.IsCopy = request.IsCopy || card > 0;
                bool deviceAsked = false;
                std::optional<TIntentHold> intent; // only where the card gets a record
                // ApplyCheckInTimeRule calls this to reach the device; deviceAsked records whether
                // it ever did. The intent is begun before writeSent is set and before WriteCard,
                // so the store has it before any card can exist. The FaultPoint names mark the
                // stages between.
                const TCardWrite write = [&](TDateTime cardCheckInTime, std::int64_t& cardNo) {
                    deviceAsked = true;
                    TBaseDoorlock* device = encoder.Device;
                    if (device == nullptr) {
                        return false;
                    }
                    FaultPoint("before-intent");
                    // An intent is begun only when a store exists and door lock records are saved.
                    if (FStore != nullptr && settings.SaveDoorlockRecord) {
                        intent.emplace(*FStore, TCardIntent{.Time = Now(),
                                                            .RoomNo = input.RoomNo,
                                                            .RegisterId = input.RegisterId,
                                                            .GuestName = input.GuestName,
                                                            .CardCheckInTime = cardCheckInTime,
                                                            .CheckInTime = input.FallbackCheckInTime,
                                                            .CheckOutTime = input.CheckOutTime,
                                                            .IsCopy = input.IsCopy,
                                                            .CardNo = device->CardNoOf(
                                                                request.BuildingCode, request.FloorCode,
                                                                request.RoomCode, cardCheckInTime),
                                                            .Door = request.Door});
                    }
                    FaultPoint("after-intent");
                    // Set before WriteCard, so a timeout during the driver call is reported as a
                    // write of unknown outcome.
                    writeSent = true;
                    const bool sent = device->WriteCard(
                        request.RegisterId, request.BuildingCode, request.FloorCode, request.RoomCode,
                        request.GuestName, cardCheckInTime, cardCheckInTime, input.CheckOutTime,
                        input.CheckOutTime, input.IsCopy, cardNo);
                    FaultPoint("after-write");
                    return sent;
                };
                // If the rule throws, the intent is not completed, and its destructor abandons it
                // to the store as an orphan.
                const TCheckInRuleResult written = ApplyCheckInTimeRule(input, settings, FStore, write);
                // The rule has stored or spooled the card's record.
                if (intent) {
                    FaultPoint("after-record");
                    intent->Complete();
                }
                if (!written.StoreError.empty()) {
                    storeError = written.StoreError;
                }
                // The first card not written ends the loop. Its reason is the device's failure, or
                // StoreFailed when the rule never reached the device.
                if (!written.Written) {
                    // Not asked at all: another desk held the room past its wait.
                    result.Reason =
                        deviceAsked ? DeviceFailure(encoder.Device)
                                    : TFailureReason{TFailureKind::StoreFailed,
                                                     "Room " + input.RoomNo + " was held by another desk"};
                    break;
                }
                // The result carries the number and check-in time of the first card written.
                if (result.CardsWritten == 0) {
                    result.CardNo = written.CardNo;
                    result.CheckInTime = written.CardCheckInTime;
                }
                ++result.CardsWritten;
            }
            // Success only when every card was written. For example, 2 of 3 cards written gives
            // CardsWritten 2, Succeeded false and CardNo 0.
            result.Succeeded = result.CardsWritten == cardCount;
            if (!result.Succeeded) {
                result.CardNo = 0;
            }
            // A store error becomes the reason only when nothing else failed, so a fully written
            // issue can still carry a StoreFailed reason.
            if (!result.Reason && !storeError.empty()) {
                result.Reason = {TFailureKind::StoreFailed, std::move(storeError)};
            }
            return result;
        },
        cardCount);
}

// A missing device is refused before any wait for the lock. A read sends no write, so writeSent is
// never set.
TCardOperationResult TCardOperations::ReadNow(const TCardEncoder& encoder, TEncoderWait wait,
                                              const TClientGone& gone) const {
    TBaseDoorlock* device = encoder.Device;
    if (device == nullptr) {
        return {.Reason = DeviceFailure(nullptr)};
    }
    const auto cardOperation = std::make_shared<const TEncoderHold>(encoder, wait, StopToken(), gone);
    if (auto notBegun = cardOperation->NotBegun()) {
        return *notBegun;
    }
    return RunWithinLimit(
        [cardOperation, device](std::atomic<bool>& /*writeSent*/) {
            std::int64_t cardNo = 0;
            if (!device->ReadCard(cardNo)) {
                return TCardOperationResult{.Reason = DeviceFailure(device)};
            }
            return TCardOperationResult{.Succeeded = true, .CardNo = cardNo};
        },
        1);
}

TCardOperationResult TCardOperations::ReadContentsNow(TDoorCardContents& contents,
                                                      const TCardEncoder& encoder, TEncoderWait wait) const {
    TBaseDoorlock* device = encoder.Device;
    if (device == nullptr) {
        return {.Reason = DeviceFailure(nullptr)};
    }
    const auto cardOperation =
        std::make_shared<const TEncoderHold>(encoder, wait, StopToken(), TClientGone{});
    if (auto notBegun = cardOperation->NotBegun()) {
        return *notBegun;
    }
    // After a timeout the step thread may still fill this buffer, so contents is copied only on
    // success; a timed-out result is not a success.
    auto read = std::make_shared<TDoorCardContents>(); // read by the caller only when the steps ended in time
    TCardOperationResult result = RunWithinLimit(
        [cardOperation, device, read](std::atomic<bool>& /*writeSent*/) {
            if (!device->ReadCardContents(*read)) {
                return TCardOperationResult{.Reason = DeviceFailure(device)};
            }
            return TCardOperationResult{.Succeeded = true, .CardNo = read->CardNo};
        },
        1);
    if (result.Succeeded) {
        contents = *read;
    }
    return result;
}

// writeSent is set before EraseCard, so a timeout during the erase is reported as a write of
// unknown outcome.
TCardOperationResult TCardOperations::EraseNow(const TCardEncoder& encoder, TEncoderWait wait,
                                               const TClientGone& gone) const {
    TBaseDoorlock* device = encoder.Device;
    if (device == nullptr) {
        return {.Reason = DeviceFailure(nullptr)};
    }
    const auto cardOperation = std::make_shared<const TEncoderHold>(encoder, wait, StopToken(), gone);
    if (auto notBegun = cardOperation->NotBegun()) {
        return *notBegun;
    }
    return RunWithinLimit(
        [cardOperation, device](std::atomic<bool>& writeSent) {
            writeSent = true;
            if (!device->EraseCard()) {
                return TCardOperationResult{.Reason = DeviceFailure(device)};
            }
            return TCardOperationResult{.Succeeded = true};
        },
        1);
}

// Reads the card first. No card, a blank card, or a card that isRoomCard rejects all count as
// success with nothing written. Only a room card is blanked, and its intent is recorded first.
TRoomCardErase
TCardOperations::EraseRoomCardNow(const std::function<bool(const TDoorCardContents&)>& isRoomCard,
                                  const TCardEncoder& encoder, TEncoderWait wait) const {
    TRoomCardErase erase;
    TBaseDoorlock* device = encoder.Device;
    if (device == nullptr) {
        erase.Result.Reason = DeviceFailure(nullptr);
        return erase;
    }
    const auto cardOperation =
        std::make_shared<const TEncoderHold>(encoder, wait, StopToken(), TClientGone{});
    if (auto notBegun = cardOperation->NotBegun()) {
        erase.Result = *notBegun;
        return erase;
    }
    auto found = std::make_shared<TRoomCardErase>(); // read by the caller only when the steps ended in time
    erase.Result = RunWithinLimit(
        [this, cardOperation, device, found, isRoomCard](std::atomic<bool>& writeSent) {
            TRoomCardErase& steps = *found;
            if (!device->ReadCardContents(steps.Card)) {
                const TFailureReason reason = DeviceFailure(device);
                // NoCard counts as success and leaves Found as default; any other read failure
                // becomes the reason.
                if (reason.Kind == TFailureKind::NoCard) {
                    steps.Result.Succeeded = true; // nothing on the encoder, so nothing to erase
                } else {
                    steps.Result.Reason = reason;
                }
                return steps.Result;
            }
            if (steps.Card.Blank) {
                steps.Found = TRoomCardFound::BlankCard;
                steps.Result.Succeeded = true;
                return steps.Result;
            }
            if (!isRoomCard(steps.Card)) {
                steps.Found = TRoomCardFound::OtherCard;
                steps.Result.Succeeded = true;
                return steps.Result;
            }
            steps.Found = TRoomCardFound::RoomCard;
            steps.Result.CardNo = steps.Card.CardNo;
            // The intent is completed right after WriteBlankCard, whatever it returned. If that
            // call throws, the hold's destructor abandons the intent.
            std::optional<TIntentHold> intent; // done once the erase's outcome is known
            if (FStore != nullptr) {
                TCardIntent erasing;
                erasing.Kind = TCardIntentKind::Erase;
                erasing.Time = Now();
                erasing.RoomNo = CardRoomNo(steps.Card);
                erasing.CardNo = steps.Card.CardNo;
                intent.emplace(*FStore, erasing);
            }
            writeSent = true;
            const bool blank = device->WriteBlankCard();
            if (intent) {
                intent->Complete();
            }
            if (!blank) {
                steps.Result.Reason = DeviceFailure(device);
                // A failed blanking reports no card number.
                steps.Result.CardNo = 0;
                return steps.Result;
            }
            steps.Result.Succeeded = true;
            return steps.Result;
        },
        1);
    // After a timeout the step thread may still write into found, so Found and Card keep their
    // defaults.
    if (!erase.Result.TimedOut) {
        erase.Found = found->Found;
        erase.Card = found->Card;
    }
    return erase;
}
