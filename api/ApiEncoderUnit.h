// SPDX-License-Identifier: Apache-2.0
#pragma once
// The encoders the JSON API names: [FiasEncoders] (without lines the door lock
// kind's own, as "1"), each with what the API saw of it.

#include "records/PortEncoderUnit.h"
#include "settings/FiasOptionUnit.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct TApiEncoder {
    std::string Id;
    std::string Port;
    std::shared_ptr<TPortEncoder> Own; // none: the door lock kind's own
    TCardEncoder Target;
    std::atomic<int> Running{0};
    std::mutex Lock;
    std::string LastFailure; // empty: the last operation did not fail
};

class TApiEncoders {
public:
    // A line that cannot be used adds a line to problems and is left out. The door
    // lock kind's own encoder (on doorlockPort) and a further port's (shared with the
    // FIAS interface's encoder on it) come from the server's encoders.
    TApiEncoders(const TFiasOptionValues& fias, const std::string& doorlockPort, TEncoderRegistry& encoders,
                 std::vector<std::string>& problems);

    // The encoder of the id (ASCII case and blanks around it ignored); none when unknown.
    TApiEncoder* Find(const std::string& id) const;
    const std::vector<std::unique_ptr<TApiEncoder>>& All() const { return FEncoders; }
    // "busy" (a request of any protocol runs on it), "failing" (its last operation
    // failed) or "idle".
    static std::string State(TApiEncoder& encoder);

private:
    std::vector<std::unique_ptr<TApiEncoder>> FEncoders;
};
