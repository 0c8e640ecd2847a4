// SPDX-License-Identifier: Apache-2.0
#include "records/PortEncoderUnit.h"

std::shared_ptr<TPortEncoder> TEncoderRegistry::Port(const std::string& portName) {
    const std::lock_guard guard(FLock);
    std::weak_ptr<TPortEncoder>& known = FPorts[portName];
    if (std::shared_ptr<TPortEncoder> encoder = known.lock()) {
        return encoder;
    }
    auto encoder = std::make_shared<TPortEncoder>();
    encoder->Device = FCreateDevice ? FCreateDevice(portName) : nullptr;
    known = encoder;
    return encoder;
}
