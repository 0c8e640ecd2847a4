#include "records/PortEncoderUnit.h"

#include <map>
#include <mutex>

std::shared_ptr<TPortEncoder> SharedPortEncoder(const std::string& portName,
                                                const TEncoderDeviceFactory& createDevice) {
    static std::mutex lock;
    static std::map<std::string, std::weak_ptr<TPortEncoder>> encoders;
    const std::lock_guard guard(lock);
    std::weak_ptr<TPortEncoder>& known = encoders[portName];
    if (std::shared_ptr<TPortEncoder> encoder = known.lock()) {
        return encoder;
    }
    auto encoder = std::make_shared<TPortEncoder>();
    encoder->Device = createDevice ? createDevice(portName) : nullptr;
    known = encoder;
    return encoder;
}
