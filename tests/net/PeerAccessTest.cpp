// SPDX-License-Identifier: Apache-2.0
// Who may connect: address texts, the AllowedPeers list and the once-a-minute
// rule of refusal lines, with the clock chosen by the test.

#include "net/PeerAccessUnit.h"
#include "tests/net/TestAddressUnit.h"

#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A mapped address is written in dotted form, and IPv6 text is written in lower case with zeros
// compressed.
TEST(PeerAccess, ReadsOnlyAddressLiteralsAndWritesIpv4Dotted) {
    const struct {
        const char* Text;
        std::optional<std::string> Written; // nothing: not an address
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::ffff:127.0.0.2", "127.0.0.2"}, // a mapped peer is written as the IPv4 address it is
        {"::1", "::1"},
        {"FE80::0:1", "fe80::1"},
        {"192.168.010.1", std::nullopt}, // a leading zero could mean octal elsewhere
        {"1.2.3", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"localhost", std::nullopt},
        {"fe80::1%eth0", std::nullopt},
        {" 10.0.0.1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<TIpAddress> address = ParseIpAddress(c.Text);
        // ASSERT stops the case here, so *c.Written below is never read when the expectation has
        // no value.
        ASSERT_EQ(address.has_value(), c.Written.has_value()) << c.Text;
        if (address) {
            EXPECT_EQ(IpAddressText(*address), *c.Written) << c.Text;
        }
    }
    // IpAddressOfV4 takes the bytes in written order, so it equals the parsed dotted text.
    EXPECT_EQ(Address("10.1.2.3"), IpAddressOfV4({10, 1, 2, 3}));
}

TEST(PeerAccess, ListAllowsItsAddressesAndRangesOnly) {
    const struct {
        const char* List;
        std::vector<const char*> Allowed;
        std::vector<const char*> Refused;
    } cases[] = {
        {"127.0.0.1", {"127.0.0.1", "::ffff:127.0.0.1"}, {"127.0.0.2", "::1", "::127.0.0.1"}},
        {"192.168.10.0/24", {"192.168.10.0", "192.168.10.255"}, {"192.168.11.1", "192.168.9.255"}},
        {"192.168.10.77/24", {"192.168.10.1"}, {"192.168.11.77"}}, // host bits of an entry do not count
        {"fe80::/10", {"fe80::1", "febf:ffff::1"}, {"fec0::1", "127.0.0.1"}},
        {"::ffff:10.0.0.0/104", {"10.1.2.3"}, {"11.0.0.1"}},
        {"0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::1", "2001:db8::1"}},
        {"::/0", {"1.2.3.4", "::1", "2001:db8::1"}, {}},
        {"10.0.0.7/32", {"10.0.0.7"}, {"10.0.0.6"}},
        {"127.0.0.1, 192.168.10.0/24,fe80::/10 ,\t::1",
         {"127.0.0.1", "192.168.10.5", "fe80::9", "::1"},
         {"10.0.0.1", "::2"}},
    };
    for (const auto& c : cases) {
        const TPeerList list = TPeerList::Parse(c.List);
        EXPECT_FALSE(list.Empty()) << c.List;
        for (const char* peer : c.Allowed) {
            EXPECT_TRUE(list.Allows(Address(peer))) << c.List << " should allow " << peer;
        }
        for (const char* peer : c.Refused) {
            EXPECT_FALSE(list.Allows(Address(peer))) << c.List << " should refuse " << peer;
        }
    }
    // Blank text gives an empty list, and an empty list allows every peer.
    for (const char* empty : {"", "  ", "\t"}) {
        const TPeerList list = TPeerList::Parse(empty);
        EXPECT_TRUE(list.Empty());
        EXPECT_TRUE(list.Allows(Address("203.0.113.9")));
    }
}

// Each failure is a std::invalid_argument whose text holds AllowedPeers and either the quoted
// entry or, for an out-of-range prefix length, the range of that family.
TEST(PeerAccess, EntryThatCannotBeReadIsAnErrorNamingIt) {
    const struct {
        const char* List;
        const char* Named; // part of the error text
    } cases[] = {
        {"127.0.0.1, 300.1.2.3", "\"300.1.2.3\""},
        {"pms.hotel.local", "\"pms.hotel.local\""},
        {"10.0.0.1 10.0.0.2", "\"10.0.0.1 10.0.0.2\""},
        {"fe80::1%eth0", "\"fe80::1%eth0\""},
        {"10.0.0.0/33", "IPv4 range is 0 to 32"},
        {"::/129", "IPv6 range is 0 to 128"},
        {"10.0.0.0/", "\"10.0.0.0/\""},
        {"10.0.0.0/+8", "\"10.0.0.0/+8\""},
        {"10.0.0.0/24/8", "\"10.0.0.0/24/8\""},
        {"127.0.0.1,", "empty entry"},
        {",", "empty entry"},
        {"127.0.0.1,,127.0.0.2", "empty entry"},
    };
    for (const auto& c : cases) {
        try {
            TPeerList::Parse(c.List);
            // Reached only when Parse returns, which means a bad list was accepted.
            ADD_FAILURE() << "read: " << c.List;
        } catch (const std::invalid_argument& error) {
            const std::string text = error.what();
            EXPECT_NE(text.find("AllowedPeers"), std::string::npos) << text;
            EXPECT_NE(text.find(c.Named), std::string::npos) << text;
        }
    }
}

// The limiter gives a Line at most once per peer in any 60 s, and the window starts at that peer's
// last line.
TEST(PeerAccess, RefusalLinesAtMostOncePerPeerPerMinute) {
    using TVerdict = TRefusalLineLimiter::TVerdict;
    TRefusalLineLimiter limiter;
    const auto t0 = TRefusalLineLimiter::TClock::time_point{} + 1000h;
    const TIpAddress a = Address("192.0.2.1");
    const TIpAddress mappedA = Address("::ffff:192.0.2.1");
    const TIpAddress b = Address("2001:db8::1");

    EXPECT_EQ(limiter.Check(a, t0), TVerdict::Line);
    EXPECT_EQ(limiter.Check(a, t0 + 1s), TVerdict::Quiet);
    // The mapped form is the same peer as a, so it falls in a's minute.
    EXPECT_EQ(limiter.Check(mappedA, t0 + 2s), TVerdict::Quiet) << "the same peer, mapped";
    EXPECT_EQ(limiter.Check(b, t0 + 2s), TVerdict::Line);
    EXPECT_EQ(limiter.Check(a, t0 + 59s), TVerdict::Quiet);
    // At exactly 60 s after a's first line, a gets a Line again.
    EXPECT_EQ(limiter.Check(a, t0 + 60s), TVerdict::Line);
    EXPECT_EQ(limiter.Check(a, t0 + 61s), TVerdict::Quiet);
    // b's line was at t0+2 s, so at +62 s its minute is over.
    EXPECT_EQ(limiter.Check(b, t0 + 62s), TVerdict::Line);
}

TEST(PeerAccess, RefusalLinesForTooManyPeersAMinuteBecomeOneOverflowLine) {
    using TVerdict = TRefusalLineLimiter::TVerdict;
    TRefusalLineLimiter limiter;
    const auto t0 = TRefusalLineLimiter::TClock::time_point{} + 1000h;
    // i gives the low three bytes of 10.x.y.z, so every i below 2^24 is its own peer.
    const auto peer = [](std::size_t i) {
        return IpAddressOfV4({10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                              static_cast<std::uint8_t>(i)});
    };
    for (std::size_t i = 0; i < TRefusalLineLimiter::MaxPeers; ++i) {
        // Lines are 1 ms apart, so all MaxPeers places fill within the first second.
        ASSERT_EQ(limiter.Check(peer(i), t0 + 1ms * i), TVerdict::Line) << i;
    }
    const std::size_t next = TRefusalLineLimiter::MaxPeers;
    EXPECT_EQ(limiter.Check(peer(next), t0 + 10s), TVerdict::Overflow);
    EXPECT_EQ(limiter.Check(peer(next + 1), t0 + 11s), TVerdict::Quiet);
    // peer(0) was logged within the minute, so it stays quiet without the overflow path.
    EXPECT_EQ(limiter.Check(peer(0), t0 + 12s), TVerdict::Quiet) << "a peer already logged stays quiet";
    // A minute after the first lines their places are free again.
    EXPECT_EQ(limiter.Check(peer(next + 2), t0 + 61s), TVerdict::Line);
}

} // namespace
