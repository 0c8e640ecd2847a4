// SPDX-License-Identifier: Apache-2.0
#pragma once
// A card operation as one call, the same for every request protocol (the XML
// handler, the FIAS key interface) and for the door lock test dialog. Each call
// holds its encoder's card operation lock for its whole length; an issue reads
// the settings once, so its time shifts and its check-in time rule agree, and
// also holds its room's lock, so that two encoders never run the rule of one
// room at the same time.
//
// Once it holds its encoder, a call is bounded by CardOperationTimeout: after it
// the caller gets its failure while the driver's call ends on a thread of its own.
//
// Protocol-neutral on purpose: room key parts, times, register id, guest name
// and copy flag in; success and card number out. Callers (handlers, forms)
// point here; this points on to the device interface, the rule and its store,
// and the settings.

#include "base/ActivityUnit.h"
#include "base/DateTimeUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "records/CardOperationLockUnit.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class TDoorlockRecordManager;
class TEncoderState;
class TSysOption;

// An encoder as a card operation sees it: its device, the lock that keeps its
// operations apart and the state every operation on it feeds
// (records/PortEncoderUnit.h). Two encoders on one port share all three.
struct TCardEncoder {
    TBaseDoorlock* Device = nullptr; // none: every operation fails
    TCardOperationMutex* Lock = nullptr;
    TEncoderState* State = nullptr; // none: nobody watches it
};
// A device under its own card operation lock, without a state; none: an encoder whose operations fail.
TCardEncoder EncoderOf(TBaseDoorlock* device);

// How long a call waits for its encoder's lock; none: as long as it takes.
using TEncoderWait = std::optional<std::chrono::milliseconds>;
// Asked once the encoder's turn has come: true when the request's client has gone
// (closed its connection), so that nothing is done for it. Empty: never gone.
using TClientGone = std::function<bool()>;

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
    // Cards written one after another under one hold of the lock, each under its
    // own check-in time rule; every card after the first is a copy.
    int CardCount = 1;
    // The door and request that asked (kept with the card's intent), e.g. "IssueCard 10.0.0.5:4122".
    std::string Door;
};

struct TCardOperationResult {
    bool Succeeded = false;
    std::int64_t CardNo = 0; // 0 unless the operation succeeded (an issue: its first card)
    bool Busy = false;       // the wait for the encoder ran out: nothing was done
    bool Stopped = false;    // card operations were closed before this one began: nothing was done
    bool ClientGone = false; // the client had gone when the encoder's turn came: nothing was done
    // The operation outlived CardOperationTimeout: its caller goes on without it (an issue's
    // or erase's write may have been sent: its outcome is unknown, Reason says so).
    bool TimedOut = false;
    bool WriteSent = false;    // with TimedOut: the write or erase had been sent to the encoder
    int CardsWritten = 0;      // an issue: cards written before the first that failed
    TDateTime CheckInTime = 0; // an issue: the check-in time its first card carries (0: none written)
    // Why it failed; after a successful issue, a store failure that followed the write.
    TFailureReason Reason = {};

    // A write was sent and not answered: a card may have been written (or erased).
    bool OutcomeUnknown() const {
        return Reason.Kind == TFailureKind::WriteUnanswered || (TimedOut && WriteSent);
    }
};

// What every door answers, in its own protocol, for a card write whose outcome is
// unknown (TFailureKind::WriteUnanswered) on encoder ("encoder 1").
std::string UnknownWriteText(const std::string& encoder);

// What the erase of a room's card found on the encoder.
enum class TRoomCardFound {
    RoomCard,  // the room's card: it was erased (or the erase failed)
    NoCard,    // no card at all
    BlankCard, // a blank card
    OtherCard, // a card of another room
};
struct TRoomCardErase {
    TCardOperationResult Result; // succeeded also when there was nothing to erase
    TRoomCardFound Found = TRoomCardFound::NoCard;
    TDoorCardContents Card; // what was read, when a card was
};

// The card operations of one running server: every door and the test dialog get
// this object from the service that owns it, with the settings and the store it uses.
class TCardOperations {
public:
    // settings: read once per issue (none: the defaults); store: none when start-up
    // could not create it (the card is still written). Neither is owned.
    TCardOperations(const TSysOption* settings, TDoorlockRecordManager* store)
        : FSettings(settings), FStore(store) {}
    TCardOperations(const TCardOperations&) = delete;
    TCardOperations& operator=(const TCardOperations&) = delete;

    // A stop of the server: from Close on, every card operation that has not taken its
    // encoder yet (also one waiting for it) fails at once with Stopped and the reason
    // Stopping; the ones running finish. Open lets them run again.
    void Close();
    void Open();
    // Waits until the device calls of operations that outlived their limit have returned
    // (the driver's call cannot be cut short); the server's devices may go after it.
    void WaitForOverruns() const;
    // The same wait for at most limit; false when a device call still runs after it (the
    // devices, the store and the settings must then stay as long as the process does).
    bool WaitForOverruns(std::chrono::milliseconds limit) const;
    ~TCardOperations() { WaitForOverruns(); }

    // Issues room cards on the encoder under the check-in time rule (the room key is
    // building + floor + room). A check-out time (shifted, when delays apply) that is
    // already past writes nothing and touches no store: it fails with StayOver. Without a
    // device the write fails and the rule's store steps still run. An error raised by the
    // device leaves as it was raised, with the later store steps skipped and the locks released.
    TCardOperationResult Issue(const TIssueCardRequest& request, const TCardEncoder& encoder,
                               TEncoderWait wait = std::nullopt, const TClientGone& gone = {}) const;
    // Reads the number of the card on the encoder; fails without a device.
    TCardOperationResult Read(const TCardEncoder& encoder, TEncoderWait wait = std::nullopt,
                              const TClientGone& gone = {}) const;
    // The same read with the card's room and dates; contents is written only on success.
    TCardOperationResult ReadContents(TDoorCardContents& contents, const TCardEncoder& encoder,
                                      TEncoderWait wait = std::nullopt) const;
    // Erases the card on the encoder; fails without a device.
    TCardOperationResult Erase(const TCardEncoder& encoder, TEncoderWait wait = std::nullopt,
                               const TClientGone& gone = {}) const;
    // Reads the card on the encoder and, when isRoomCard says it is the room's,
    // writes a blank card over it (read back to prove it), all under one hold of the
    // encoder's lock. A card that cannot be read for another reason than its absence fails.
    TRoomCardErase EraseRoomCard(const std::function<bool(const TDoorCardContents&)>& isRoomCard,
                                 const TCardEncoder& encoder, TEncoderWait wait = std::nullopt) const;

    TDoorlockRecordManager* Store() const { return FStore; }
    const TSysOption* Settings() const { return FSettings; }

private:
    // The part of an operation that uses the device, run on a thread of its own while
    // the caller waits at most CardOperationTimeout (times cards) for it. writeSent is
    // set once the device's write or erase call has begun: from then on a caller that
    // stops waiting cannot know whether the card was changed.
    using TDeviceSteps = std::function<TCardOperationResult(std::atomic<bool>& writeSent)>;
    TCardOperationResult RunWithinLimit(TDeviceSteps steps, int cards) const;
    void ReapOverruns(bool all) const;

    std::stop_token StopToken() const;
    // The operations themselves; the public calls feed the encoder's state around them.
    TCardOperationResult IssueNow(const TIssueCardRequest& request, const TCardEncoder& encoder,
                                  TEncoderWait wait, const TClientGone& gone) const;
    TCardOperationResult ReadNow(const TCardEncoder& encoder, TEncoderWait wait,
                                 const TClientGone& gone) const;
    TCardOperationResult ReadContentsNow(TDoorCardContents& contents, const TCardEncoder& encoder,
                                         TEncoderWait wait) const;
    TCardOperationResult EraseNow(const TCardEncoder& encoder, TEncoderWait wait,
                                  const TClientGone& gone) const;
    TRoomCardErase EraseRoomCardNow(const std::function<bool(const TDoorCardContents&)>& isRoomCard,
                                    const TCardEncoder& encoder, TEncoderWait wait) const;

    const TSysOption* FSettings;
    TDoorlockRecordManager* FStore;
    mutable std::mutex FStopLock;
    std::stop_source FStop; // replaced by a fresh one when operations open again

    struct TRun;
    mutable std::mutex FRunsLock;
    mutable std::vector<std::pair<std::thread, std::shared_ptr<TRun>>> FRuns; // joined once ended
};
