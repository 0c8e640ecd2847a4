// SPDX-License-Identifier: Apache-2.0
#include "net/ConnectionGateUnit.h"

#include <utility>

// Takes the gate pointer and leaves the source empty, so only the new place gives the slot back.
TConnectionGate::TPlace::TPlace(TPlace&& other) noexcept
    : FGate(std::exchange(other.FGate, nullptr)), FPeer(other.FPeer) {}

TConnectionGate::TPlace& TConnectionGate::TPlace::operator=(TPlace&& other) noexcept {
    if (this != &other) {
        // The place being overwritten returns its own slot first; otherwise its counts would never
        // drop.
        Release();
        FGate = std::exchange(other.FGate, nullptr);
        FPeer = other.FPeer;
    }
    return *this;
}

TConnectionGate::TPlace::~TPlace() {
    Release();
}

void TConnectionGate::TPlace::Release() {
    if (FGate != nullptr) {
        // The pointer is cleared before the call, so a later Release or the destructor does
        // nothing.
        std::exchange(FGate, nullptr)->Release(FPeer);
    }
}

TConnectionGate::TConnectionGate(TRefusalLines::TTexts refusalTexts, TConnectionLimits limits)
    : FRefusalLines(std::move(refusalTexts)), FLimits(std::move(limits)) {}

void TConnectionGate::SetLimits(TConnectionLimits limits) {
    const std::lock_guard lock(FLock);
    FLimits = std::move(limits);
}

TConnectionGate::TAdmission TConnectionGate::Admit(const TIpAddress& peer) {
    const std::lock_guard lock(FLock);
    if (!FLimits.AllowedPeers.Allows(peer)) {
        return {{}, "not in AllowedPeers"};
    }
    // Zero disables the check; with MaxConnections 2 and two open, the third is refused.
    if (FLimits.MaxConnections != 0 && FOpen >= FLimits.MaxConnections) {
        return {{}, "MaxConnections (" + std::to_string(FLimits.MaxConnections) + ") reached"};
    }
    const auto ofPeer = FOpenOfPeer.find(peer);
    // A peer missing from the map has no open connections and passes this check.
    if (FLimits.MaxConnectionsPerPeer != 0 && ofPeer != FOpenOfPeer.end() &&
        ofPeer->second >= FLimits.MaxConnectionsPerPeer) {
        return {{},
                "MaxConnectionsPerPeer (" + std::to_string(FLimits.MaxConnectionsPerPeer) +
                    ") reached for this address"};
    }
    // Both counts rise under the same lock as the checks, so two callers cannot both take the last
    // slot.
    ++FOpen;
    ++FOpenOfPeer[peer];
    return {TPlace(*this, peer), {}};
}

std::optional<std::string> TConnectionGate::RefusalLine(const TIpAddress& peer, const std::string& reason,
                                                        TRefusalLineLimiter::TClock::time_point now) {
    return FRefusalLines.Line(peer, reason, now);
}

void TConnectionGate::Release(const TIpAddress& peer) {
    const std::lock_guard lock(FLock);
    --FOpen;
    const auto ofPeer = FOpenOfPeer.find(peer);
    // Erasing at zero keeps only peers with open connections in the map.
    if (ofPeer != FOpenOfPeer.end() && --ofPeer->second == 0) {
        FOpenOfPeer.erase(ofPeer);
    }
}
