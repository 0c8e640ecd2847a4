// SPDX-License-Identifier: Apache-2.0
#include "records/PortEncoderUnit.h"

#include "base/DateTimeUnit.h"
#include "base/TextUnit.h"

namespace {

// The same 20 s as TEncoderTable's own default, so a negative BusySeconds and absent settings both
// come to 20 s.
constexpr int DefaultBusySeconds = 20;

// Reasons of a failure that asked nothing of the encoder.
bool SaysNothingOfTheEncoder(TFailureKind kind) {
    // Ended skips these kinds, so they neither set nor clear the last failure; NoCard is not among
    // them and is judged in Ended.
    return kind == TFailureKind::StayOver || kind == TFailureKind::Stopping ||
           kind == TFailureKind::StoreFailed;
}

} // namespace

const char* EncoderConditionName(TEncoderCondition condition) {
    switch (condition) {
    case TEncoderCondition::Busy:
        return "busy";
    case TEncoderCondition::Failing:
        return "failing";
    case TEncoderCondition::Idle:
        break;
    }
    return "idle";
}

void TEncoderState::Ended(const TCardOperationResult& result, bool reading, const char* what) {
    // Counted down before any early return, so every Began is matched by one Ended or Raised,
    // whatever the result.
    --FRunning;
    if (result.Busy || result.Stopped || (!result.Succeeded && SaysNothingOfTheEncoder(result.Reason.Kind))) {
        return;
    }
    const std::lock_guard lock(FLock);
    // A success clears the last failure, and so does a read that found no card; a write with no
    // card is recorded as a failure.
    if (result.Succeeded || (reading && result.Reason.Kind == TFailureKind::NoCard)) {
        FLastFailure.clear();
        return;
    }
    const std::string reason = FailureReasonText(result.Reason);
    // A device that gives no reason text leaves the operation's words instead of an empty failure.
    FLastFailure = reason.empty() ? what : reason;
}

void TEncoderState::Raised(const std::string& what) {
    --FRunning;
    const std::lock_guard lock(FLock);
    FLastFailure = what;
}

TEncoderStatus TEncoderState::Status(TCardOperationMutex* lock) const {
    bool busy = FRunning > 0;
    // When nothing is counted as running, the lock is probed; a try_lock that succeeds is released
    // at once, so the probe does not keep the encoder.
    if (!busy && lock != nullptr) {
        // Held by an operation of its own (the test dialog's beep) right now.
        busy = !lock->try_lock();
        if (!busy) {
            lock->unlock();
        }
    }
    const std::lock_guard guard(FLock);
    // Busy outranks failing, but the last failure is returned either way: a busy encoder whose
    // last write failed reports Busy with that reason.
    const TEncoderCondition condition = busy                   ? TEncoderCondition::Busy
                                        : FLastFailure.empty() ? TEncoderCondition::Idle
                                                               : TEncoderCondition::Failing;
    return {condition, FLastFailure};
}

TEncoderRegistry::TEncoderRegistry(TBaseDoorlock* doorlock, TEncoderDeviceFactory createDevice,
                                   const TFiasOptionValues* settings, const std::string& doorlockPort)
    : FDoorlock([this, doorlock] {
          TCardEncoder own = EncoderOf(doorlock);
          own.State = &FDoorlockState;
          return own;
      }()),
      FCreateDevice(std::move(createDevice)) {
    TFiasOptionValues defaults;
    defaults.BusySeconds = DefaultBusySeconds;
    defaults.CheckOutTime = "12:00";
    FTable = Read(settings != nullptr ? *settings : defaults, doorlockPort);
}

std::shared_ptr<TPortEncoder> TEncoderRegistry::Port(const std::string& portName) {
    const std::lock_guard guard(FLock);
    // operator[] adds an empty weak_ptr for a new port. An expired one, with no table or caller
    // still holding the encoder, fails lock(), and a fresh encoder with a new device and an idle
    // state replaces it.
    std::weak_ptr<TPortEncoder>& known = FPorts[portName];
    if (std::shared_ptr<TPortEncoder> encoder = known.lock()) {
        return encoder;
    }
    auto encoder = std::make_shared<TPortEncoder>();
    encoder->Device = FCreateDevice ? FCreateDevice(portName) : nullptr;
    known = encoder;
    return encoder;
}

std::shared_ptr<const TEncoderTable> TEncoderRegistry::Read(const TFiasOptionValues& settings,
                                                            const std::string& doorlockPort) {
    auto table = std::make_shared<TEncoderTable>();
    // Zero is accepted; only a negative value is reported, and it leaves the table's 20 s.
    if (settings.BusySeconds < 0) {
        table->Problems.push_back("[FiasOption] BusySeconds=" + std::to_string(settings.BusySeconds) +
                                  ": below 0; " + std::to_string(DefaultBusySeconds) + " taken");
    } else {
        table->BusySeconds = std::chrono::seconds(settings.BusySeconds);
    }
    // A time that does not parse leaves the table's default, which the message calls 12:00.
    if (const std::optional<TDateTime> checkOut = ParseDateAndTime("1899-12-30", settings.CheckOutTime)) {
        table->CheckOutTime = *checkOut;
    } else {
        table->Problems.push_back("[FiasOption] CheckOutTime=" + settings.CheckOutTime +
                                  ": not hh:mm; 12:00 taken");
    }
    const std::string ownPort = Trim(doorlockPort);
    table->Lines = !settings.Encoders.empty();
    if (!table->Lines) {
        table->Encoders.push_back({"1", ownPort, nullptr, FDoorlock});
    }
    for (const auto& [kc, portName] : settings.Encoders) {
        const std::string port = Trim(portName); // never empty: LoadFiasOption refuses that line
        TNamedEncoder encoder{Trim(kc), port, nullptr, FDoorlock};
        // A line naming the door lock's own port gets the door lock's encoder rather than a second
        // device on that port. Lines naming the same further port share one TPortEncoder through
        // Port.
        if (port != ownPort) {
            encoder.Own = Port(port);
            encoder.Target = encoder.Own->Target();
        }
        table->Encoders.push_back(std::move(encoder));
    }
    return table;
}

void TEncoderRegistry::Reload(const TFiasOptionValues& settings, const std::string& doorlockPort) {
    // Read runs before the old table is replaced, so the old table still holds each port encoder
    // and Port hands the same one back, state included. Ports no longer named go with the last
    // copy of the old table.
    std::shared_ptr<const TEncoderTable> table = Read(settings, doorlockPort);
    const std::lock_guard guard(FTableLock);
    FTable = std::move(table);
}

std::shared_ptr<const TEncoderTable> TEncoderRegistry::Table() const {
    const std::lock_guard guard(FTableLock);
    return FTable;
}

std::optional<TNamedEncoder> TEncoderRegistry::Find(const std::string& id) const {
    const std::shared_ptr<const TEncoderTable> table = Table();
    // When two lines share an id, the first wins. The copy returned holds Own, so its device
    // outlives a Reload.
    for (const TNamedEncoder& encoder : table->Encoders) {
        if (SameTextAscii(encoder.Id, TrimView(id))) {
            return encoder;
        }
    }
    return std::nullopt;
}

TEncoderStatus TEncoderRegistry::Status(const TNamedEncoder& encoder) {
    return encoder.Target.State != nullptr ? encoder.Target.State->Status(encoder.Target.Lock)
                                           : TEncoderStatus{};
}
