// SPDX-License-Identifier: Apache-2.0
#pragma once
// The encoders of one running server: the door lock kind's own (its device under
// its own card operation lock) and one device and lock per further port, shared by
// every protocol that names the port (the FIAS key interface and the JSON API), so
// that their requests for one encoder wait for each other in arrival order instead
// of meeting at the driver's port claim.

#include "records/CardOperationUnit.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct TPortEncoder {
    std::unique_ptr<TBaseDoorlock> Device; // none: every operation fails
    TCardOperationMutex Lock;
    TCardEncoder Target() { return {Device.get(), &Lock}; }
};

using TEncoderDeviceFactory = std::function<std::unique_ptr<TBaseDoorlock>(const std::string& portName)>;

class TEncoderRegistry {
public:
    // doorlock: the kind's own encoder (not owned; none: its operations fail);
    // createDevice makes a further port's device (none: those operations fail).
    TEncoderRegistry(TBaseDoorlock* doorlock, TEncoderDeviceFactory createDevice)
        : FDoorlock(EncoderOf(doorlock)), FCreateDevice(std::move(createDevice)) {}
    TEncoderRegistry(const TEncoderRegistry&) = delete;
    TEncoderRegistry& operator=(const TEncoderRegistry&) = delete;

    TCardEncoder Doorlock() const { return FDoorlock; }
    // The port's encoder while anyone holds it; its device is made by the first call. Any thread.
    std::shared_ptr<TPortEncoder> Port(const std::string& portName);

private:
    const TCardEncoder FDoorlock;
    const TEncoderDeviceFactory FCreateDevice;
    std::mutex FLock;
    std::map<std::string, std::weak_ptr<TPortEncoder>> FPorts;
};
