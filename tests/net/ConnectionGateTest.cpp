// SPDX-License-Identifier: Apache-2.0
// The gate of new connections: peers, the connection limits with places given back
// when a connection ends, and the once-a-minute refusal lines in each server's texts.

#include "net/ConnectionGateUnit.h"
#include "tests/net/TestAddressUnit.h"

#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The two texts every refusal line of this gate starts with: the one for a single peer, which is
// followed by the address and reason, and the overflow one, which is followed by the address
// count.
const TRefusalLines::TTexts ListenerTexts{"Refused a connection from ",
                                          "Refused connections from more than "};

// Each case gets a fresh gate, and its steps run in order, so admissions and releases carry over
// from one step to the next within that case only.
TEST(ConnectionGate, AdmitsByPeerAndLimitsAndTakesPlacesBackWhenConnectionsEnd) {
    // Admit the peer (a refusal reason, or "" for admitted), or end the connection
    // admitted at step Closes.
    struct TStep {
        const char* Peer;
        const char* Refusal;
        // Closes is the index of an earlier step whose place is dropped. Only steps whose Peer is
        // null use it; -1 is left for admitting steps.
        int Closes = -1;
    };
    const struct {
        const char* Name;
        const char* AllowedPeers;
        std::size_t MaxConnections;
        std::size_t MaxConnectionsPerPeer;
        std::vector<TStep> Steps;
    } cases[] = {
        {"empty list, no limits", "", 0, 0, {{"10.0.0.1", ""}, {"::1", ""}, {"10.0.0.1", ""}}},
        {"allowed and refused peers",
         "10.0.0.0/8, ::1",
         0,
         0,
         {{"10.1.2.3", ""},
          {"192.168.1.1", "not in AllowedPeers"},
          {"::1", ""},
          {"::2", "not in AllowedPeers"}}},
        {"total limit, released on close",
         "",
         2,
         0,
         {{"10.0.0.1", ""},
          {"10.0.0.2", ""},
          {"10.0.0.3", "MaxConnections (2) reached"},
          {nullptr, nullptr, 0},
          {"10.0.0.3", ""},
          {"10.0.0.1", "MaxConnections (2) reached"}}},
        {"per-peer limit, released on close",
         "",
         0,
         2,
         {{"10.0.0.1", ""},
          {"::ffff:10.0.0.1", ""}, // the same peer, mapped
          {"10.0.0.1", "MaxConnectionsPerPeer (2) reached for this address"},
          {"10.0.0.2", ""},
          {nullptr, nullptr, 1},
          {"10.0.0.1", ""},
          {"10.0.0.1", "MaxConnectionsPerPeer (2) reached for this address"}}},
        {"the list before the limits",
         "10.0.0.1",
         1,
         1,
         {{"10.0.0.1", ""}, {"10.0.0.2", "not in AllowedPeers"}, {"10.0.0.1", "MaxConnections (1) reached"}}},
    };
    for (const auto& c : cases) {
        TConnectionGate gate(ListenerTexts,
                             {TPeerList::Parse(c.AllowedPeers), c.MaxConnections, c.MaxConnectionsPerPeer});
        // Slot i holds step i's place. Refused steps and close steps leave their slot empty, and
        // every place still held is given back when the vector goes at the end of the case.
        std::vector<TConnectionGate::TPlace> places(c.Steps.size());
        for (std::size_t i = 0; i < c.Steps.size(); ++i) {
            const TStep& step = c.Steps[i];
            if (step.Peer == nullptr) {
                // The closed step must have been admitted; otherwise clearing its slot would give
                // back nothing and the later steps would test the wrong count.
                ASSERT_TRUE(places[static_cast<std::size_t>(step.Closes)]) << c.Name << " step " << i;
                places[static_cast<std::size_t>(step.Closes)] = {};
                continue;
            }
            TConnectionGate::TAdmission admission = gate.Admit(Address(step.Peer));
            EXPECT_EQ(admission.Refusal, step.Refusal) << c.Name << " step " << i;
            // A place comes back exactly when the refusal reason is empty, so a refused peer never
            // holds a slot.
            EXPECT_EQ(static_cast<bool>(admission.Place), std::string(step.Refusal).empty())
                << c.Name << " step " << i;
            places[i] = std::move(admission.Place);
        }
    }
}

// The gate starts with no list and no limits, so the two places are admitted before the new limits
// come in.
TEST(ConnectionGate, NewLimitsApplyToNewConnectionsOnly) {
    TConnectionGate gate(ListenerTexts);
    TConnectionGate::TPlace first = gate.Admit(Address("10.0.0.1")).Place;
    TConnectionGate::TPlace second = gate.Admit(Address("10.0.0.2")).Place;
    ASSERT_TRUE(first && second);
    // Two places are already held, over the new total of 1. They stay, and only the following
    // admissions are judged by the new limits.
    gate.SetLimits({TPeerList::Parse("10.0.0.1"), 1, 0});
    EXPECT_EQ(gate.Admit(Address("10.0.0.2")).Refusal, "not in AllowedPeers");
    EXPECT_EQ(gate.Admit(Address("10.0.0.1")).Refusal, "MaxConnections (1) reached");
    // A place moved on is still one place: given back once, by its last holder.
    TConnectionGate::TPlace moved = std::move(second);
    first = {};
    // Step back: first was given back but moved still holds one, so the count is 1, which is the
    // limit.
    EXPECT_EQ(gate.Admit(Address("10.0.0.1")).Refusal, "MaxConnections (1) reached");
    moved = {};
    EXPECT_TRUE(gate.Admit(Address("10.0.0.1")).Place);
}

TEST(ConnectionGate, RefusalLinesInEachServersTextsAtMostOncePerPeerPerMinute) {
    // Every time below is an offset from this start.
    const auto t0 = TRefusalLineLimiter::TClock::time_point{} + 1000h;
    const TIpAddress a = Address("10.0.0.1");
    const TIpAddress b = Address("fe80::1");
    const struct {
        TRefusalLines::TTexts Texts;
        const char* Prefix;
        const char* Overflow;
    } servers[] = {
        {ListenerTexts, "Refused a connection from ",
         "Refused connections from more than 1024 addresses within a minute; not every refusal is logged"},
        {{"API refused a connection from ", "API refused connections from more than "},
         "API refused a connection from ",
         "API refused connections from more than 1024 addresses within a minute; not every refusal is "
         "logged"},
    };
    for (const auto& server : servers) {
        TConnectionGate gate(server.Texts);
        const std::string prefix = server.Prefix;
        EXPECT_EQ(gate.RefusalLine(a, "not in AllowedPeers", t0), prefix + "10.0.0.1: not in AllowedPeers");
        // 59 s after a's line it stays quiet, even with another reason: the minute is kept per
        // peer, not per reason.
        EXPECT_EQ(gate.RefusalLine(a, "MaxConnections (2) reached", t0 + 59s), std::nullopt);
        EXPECT_EQ(gate.RefusalLine(b, "out of file descriptors", t0 + 10s),
                  prefix + "fe80::1: out of file descriptors");
        // Exactly 60 s after the first line, a is logged again.
        EXPECT_EQ(gate.RefusalLine(a, "not in AllowedPeers", t0 + 60s),
                  prefix + "10.0.0.1: not in AllowedPeers");
        // A flood from many addresses: one overflow line a minute.
        for (std::size_t i = 2; i < TRefusalLineLimiter::MaxPeers; ++i) {
            // a and b hold two of the MaxPeers places, so peers 2 up to MaxPeers-1 fill the rest.
            // a's line at +60 s is still recent at +61 s, and each of these distinct 10.1.x.y
            // peers gets a line.
            ASSERT_TRUE(gate.RefusalLine(IpAddressOfV4({10, 1, static_cast<std::uint8_t>(i / 256),
                                                        static_cast<std::uint8_t>(i % 256)}),
                                         "x", t0 + 61s));
        }
        // The first new peer past the full table gets the overflow line, written in this server's
        // own text.
        EXPECT_EQ(gate.RefusalLine(Address("10.2.0.1"), "x", t0 + 62s), server.Overflow);
        // After the overflow line, further new peers within the minute are quiet.
        EXPECT_EQ(gate.RefusalLine(Address("10.2.0.2"), "x", t0 + 63s), std::nullopt);
    }
}

} // namespace
