#pragma once
// The encoder on a port other than the door lock kind's own (PortName): one device
// and one card operation lock per port in the process, shared by every protocol
// that names the port (the FIAS key interface and the JSON API), so that their
// requests for one encoder wait for each other in arrival order instead of
// meeting at the driver's port claim.

#include "records/CardOperationUnit.h"

#include <functional>
#include <memory>
#include <string>

struct TPortEncoder {
    std::unique_ptr<TBaseDoorlock> Device; // none: every operation fails
    TCardOperationMutex Lock;
    TCardEncoder Target() { return {Device.get(), &Lock}; }
};

using TEncoderDeviceFactory = std::function<std::unique_ptr<TBaseDoorlock>(const std::string& portName)>;

// The port's encoder while anyone holds it; the first caller's factory makes its device.
std::shared_ptr<TPortEncoder> SharedPortEncoder(const std::string& portName,
                                                const TEncoderDeviceFactory& createDevice);
