// SPDX-License-Identifier: Apache-2.0
#pragma once
// The encoders of one running server, read once from [FiasOption] and [FiasEncoders]
// for every door: the door lock kind's own (its device under its own card operation
// lock, on PortName) and one device and lock per further port, shared by every
// protocol that names the port (XML, the FIAS key interface, the JSON API, the test
// dialog), so that their requests for one encoder wait for each other in arrival
// order instead of meeting at the driver's port claim. Each encoder has one state
// (idle, busy, failing with the last reason), fed by every card operation on it.

#include "records/CardOperationUnit.h"
#include "settings/FiasOptionUnit.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

enum class TEncoderCondition { Idle, Busy, Failing };
// "idle", "busy" or "failing".
const char* EncoderConditionName(TEncoderCondition condition);

struct TEncoderStatus {
    TEncoderCondition Condition = TEncoderCondition::Idle;
    std::string LastFailure; // why its last card operation failed; empty when it did not
};

// What every door's card operations tell of one encoder (TCardOperations feeds it).
class TEncoderState {
public:
    // A card operation begins (also while it waits for the encoder) and ends.
    void Began() { ++FRunning; }
    // A result that did nothing (busy, stopped, a stay that is over, a room held
    // elsewhere) changes nothing; no card to read is no fault of the encoder (no card
    // to write on is). what: the operation's words when the device gives no reason.
    void Ended(const TCardOperationResult& result, bool reading, const char* what);
    // The device raised an error.
    void Raised(const std::string& what);
    // lock: the encoder's (held by anyone, e.g. the test dialog's beep: busy).
    TEncoderStatus Status(TCardOperationMutex* lock) const;

private:
    std::atomic<int> FRunning{0};
    mutable std::mutex FLock;
    std::string FLastFailure;
};

struct TPortEncoder {
    std::unique_ptr<TBaseDoorlock> Device; // none: every operation fails
    TCardOperationMutex Lock;
    TEncoderState State;
    TCardEncoder Target() { return {Device.get(), &Lock, &State}; }
};

using TEncoderDeviceFactory = std::function<std::unique_ptr<TBaseDoorlock>(const std::string& portName)>;

// An encoder as the doors name it: a [FiasEncoders] line (KC, or the API's id).
struct TNamedEncoder {
    std::string Id;
    std::string Port;
    std::shared_ptr<TPortEncoder> Own; // none: the door lock kind's own encoder
    TCardEncoder Target;
};

// The table read from the settings.
struct TEncoderTable {
    std::vector<TNamedEncoder> Encoders;  // the lines; without lines "1" on the door lock port
    bool Lines = false;                   // [FiasEncoders] has lines: a request must name one
    std::chrono::seconds BusySeconds{20}; // how long a request waits for its encoder
    double CheckOutTime = 0.5;            // a departure's time of day when only its date is given
    std::vector<std::string> Problems;    // settings that could not be used, as each door tells them
};

class TEncoderRegistry {
public:
    // doorlock: the kind's own encoder (not owned; none: its operations fail);
    // createDevice makes a further port's device (none: those operations fail).
    // Without settings: no lines, the default times.
    TEncoderRegistry(TBaseDoorlock* doorlock, TEncoderDeviceFactory createDevice,
                     const TFiasOptionValues* settings = nullptr, const std::string& doorlockPort = {});
    TEncoderRegistry(const TEncoderRegistry&) = delete;
    TEncoderRegistry& operator=(const TEncoderRegistry&) = delete;

    TCardEncoder Doorlock() const { return FDoorlock; }
    // The port's encoder while anyone holds it; its device is made by the first call. Any thread.
    std::shared_ptr<TPortEncoder> Port(const std::string& portName);

    // The settings read again (SIGHUP); encoders of ports still named keep their state.
    void Reload(const TFiasOptionValues& settings, const std::string& doorlockPort);
    // The table in force; any thread.
    std::shared_ptr<const TEncoderTable> Table() const;
    // The encoder of the id (ASCII case and blanks around it ignored); none when unknown.
    std::optional<TNamedEncoder> Find(const std::string& id) const;
    static TEncoderStatus Status(const TNamedEncoder& encoder);

private:
    std::shared_ptr<const TEncoderTable> Read(const TFiasOptionValues& settings,
                                              const std::string& doorlockPort);

    TEncoderState FDoorlockState;
    const TCardEncoder FDoorlock;
    const TEncoderDeviceFactory FCreateDevice;
    std::mutex FLock;
    std::map<std::string, std::weak_ptr<TPortEncoder>> FPorts;
    mutable std::mutex FTableLock;
    std::shared_ptr<const TEncoderTable> FTable;
};
