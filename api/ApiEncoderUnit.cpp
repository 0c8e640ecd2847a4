// SPDX-License-Identifier: Apache-2.0
#include "api/ApiEncoderUnit.h"

#include "base/TextUnit.h"

TApiEncoders::TApiEncoders(const TFiasOptionValues& fias, const std::string& doorlockPort,
                           TEncoderRegistry& encoders, std::vector<std::string>& problems) {
    // The door lock kind's own port, trimmed so it compares equal to trimmed line ports.
    const std::string ownPort = Trim(doorlockPort);
    std::vector<std::pair<std::string, std::string>> lines = fias.Encoders;
    if (lines.empty()) {
        // With no [FiasEncoders] lines there is exactly one encoder, id "1", on the door lock's
        // own port.
        lines.emplace_back("1", ownPort);
    }
    // The own port is seeded with a null target. A line naming that port therefore gets Own null
    // and Target from encoders.Doorlock(), not a port encoder.
    std::vector<std::pair<std::string, std::shared_ptr<TPortEncoder>>> ports{{ownPort, nullptr}};
    for (const auto& [kc, portName] : lines) {
        const std::string port = Trim(portName);
        if (port.empty()) {
            problems.push_back("[FiasEncoders] " + kc + "=: no port; line ignored");
            continue;
        }
        bool known = false;
        std::shared_ptr<TPortEncoder> target;
        for (const auto& [knownPort, knownTarget] : ports) {
            if (knownPort == port) {
                known = true;
                target = knownTarget;
            }
        }
        // The registry is asked once per new port. Several ids on one port share one TPortEncoder,
        // and with it one device and lock.
        if (!known) {
            // The same device and lock as the FIAS interface's encoder on this port.
            target = encoders.Port(port);
            ports.emplace_back(port, target);
        }
        auto encoder = std::make_unique<TApiEncoder>();
        encoder->Id = Trim(kc);
        encoder->Port = port;
        encoder->Own = target;
        encoder->Target = target != nullptr ? target->Target() : encoders.Doorlock();
        FEncoders.push_back(std::move(encoder));
    }
}

TApiEncoder* TApiEncoders::Find(const std::string& id) const {
    for (const auto& encoder : FEncoders) {
        // The id is trimmed and compared without regard to ASCII case, so " A1 " finds "a1". With
        // duplicate ids, the first match is returned.
        if (SameTextAscii(encoder->Id, TrimView(id))) {
            return encoder.get();
        }
    }
    return nullptr;
}

std::string TApiEncoders::State(TApiEncoder& encoder) {
    // The checks run in order: this API's own running requests, then a holder of the shared card
    // lock, then the last failure. A busy encoder is never reported as failing.
    if (encoder.Running > 0) {
        return "busy";
    }
    if (TCardOperationMutex* lock = encoder.Target.Lock) {
        // Held by another protocol's request (or the test dialog) right now.
        if (!lock->try_lock()) {
            return "busy";
        }
        lock->unlock();
    }
    const std::lock_guard lock(encoder.Lock);
    return encoder.LastFailure.empty() ? "idle" : "failing";
}
