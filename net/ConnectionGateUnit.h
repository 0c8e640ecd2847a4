// SPDX-License-Identifier: Apache-2.0
#pragma once
// The gate of a server's new connections, written once for the XML listener and
// the API: the peer against AllowedPeers, the total and per-peer connection
// counts (a place held until the connection ends) and the refusal lines, at most
// one per peer per minute, in the server's own texts. Safe from any thread.

#include "net/PeerAccessUnit.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

struct TConnectionLimits {
    TPeerList AllowedPeers;                // empty: anyone
    std::size_t MaxConnections = 0;        // open connections in all; 0: no limit
    std::size_t MaxConnectionsPerPeer = 0; // open connections of one address; 0: no limit
};

class TConnectionGate {
public:
    // A connection's place under the limits, given back when it is destroyed (or
    // moved from). The gate outlives its places.
    class TPlace {
    public:
        TPlace() = default;
        TPlace(TPlace&& other) noexcept;
        TPlace& operator=(TPlace&& other) noexcept;
        TPlace(const TPlace&) = delete;
        TPlace& operator=(const TPlace&) = delete;
        ~TPlace();
        explicit operator bool() const { return FGate != nullptr; }

    private:
        friend class TConnectionGate;
        TPlace(TConnectionGate& gate, const TIpAddress& peer) : FGate(&gate), FPeer(peer) {}
        void Release();

        TConnectionGate* FGate = nullptr;
        TIpAddress FPeer{};
    };

    // Either a place or the reason of the refusal ("not in AllowedPeers", ...).
    struct TAdmission {
        TPlace Place;
        std::string Refusal;
    };

    explicit TConnectionGate(TRefusalLines::TTexts refusalTexts, TConnectionLimits limits = {});

    // From now on; places already held stay.
    void SetLimits(TConnectionLimits limits);
    TAdmission Admit(const TIpAddress& peer);
    // The line for a refusal (one of Admit's or the server's own, e.g. out of
    // descriptors); nothing when the once-a-minute rule keeps it quiet. Called once
    // the refused socket is closed: the log file may need its descriptor.
    std::optional<std::string>
    RefusalLine(const TIpAddress& peer, const std::string& reason,
                TRefusalLineLimiter::TClock::time_point now = TRefusalLineLimiter::TClock::now());

private:
    void Release(const TIpAddress& peer);

    TRefusalLines FRefusalLines;
    std::mutex FLock;
    TConnectionLimits FLimits;
    std::size_t FOpen = 0;
    std::map<TIpAddress, std::size_t> FOpenOfPeer;
};
