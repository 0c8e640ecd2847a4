// SPDX-License-Identifier: Apache-2.0
#pragma once
// Who may connect to the listener: peer addresses, the AllowedPeers list of
// addresses and CIDR ranges, and the rule that refusals are logged at most once
// per peer per minute.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An IP address as 16 bytes in network order. An IPv4 address is kept in its
// IPv4-mapped IPv6 form (::ffff:a.b.c.d), so that a mapped peer on a dual-stack
// listener and the IPv4 entry that names it are the same address.
using TIpAddress = std::array<std::uint8_t, 16>;

// An IPv4 or IPv6 literal ("192.168.10.5", "fe80::1", "::ffff:10.0.0.1"), nothing
// else: no names, no zone index, no blanks.
std::optional<TIpAddress> ParseIpAddress(std::string_view text);
TIpAddress IpAddressOfV4(const std::array<std::uint8_t, 4>& bytes);
// Dotted IPv4 for an IPv4(-mapped) address, the usual IPv6 text otherwise.
std::string IpAddressText(const TIpAddress& address);

// The AllowedPeers setting: a comma-separated list of addresses and CIDR ranges,
// IPv4 and IPv6. An empty list allows everyone.
class TPeerList {
public:
    TPeerList() = default;
    // Throws std::invalid_argument naming the first entry that cannot be read; an
    // empty entry (",," or a comma at an end) is one, so a list of commas never
    // turns into "anyone".
    static TPeerList Parse(std::string_view text);

    bool Empty() const { return FRanges.empty(); }
    bool Allows(const TIpAddress& peer) const;

private:
    struct TRange {
        TIpAddress Network; // host bits cleared
        int PrefixBits;     // of the 128-bit form
    };
    std::vector<TRange> FRanges;
};

// Decides which refusals get a line in the log: one per peer per minute, and
// lines for at most MaxPeers different peers a minute, so that a flood from many
// addresses cannot fill the disk; the first refusal beyond that gets one
// Overflow line a minute. The clock is the caller's, so tests choose the time.
class TRefusalLineLimiter {
public:
    using TClock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds Interval{60};
    static constexpr std::size_t MaxPeers = 1024;

    enum class TVerdict { Line, Quiet, Overflow };
    TVerdict Check(const TIpAddress& peer, TClock::time_point now);

private:
    void Prune(TClock::time_point now);

    std::map<TIpAddress, TClock::time_point> FLastLine;
    std::optional<TClock::time_point> FLastOverflow;
};

// The refusal lines of one server: TRefusalLineLimiter's rule with the server's own
// texts, "<Line><address>: <reason>" and "<Overflow><MaxPeers> addresses within a
// minute; not every refusal is logged". Safe from any thread.
class TRefusalLines {
public:
    struct TTexts {
        std::string Line;     // e.g. "Refused a connection from "
        std::string Overflow; // e.g. "Refused connections from more than "
    };
    explicit TRefusalLines(TTexts texts);

    // The line to log for this refusal; nothing when the rule keeps it quiet.
    std::optional<std::string>
    Line(const TIpAddress& peer, const std::string& reason,
         TRefusalLineLimiter::TClock::time_point now = TRefusalLineLimiter::TClock::now());

private:
    const TTexts FTexts;
    std::mutex FLock;
    TRefusalLineLimiter FLimiter;
};
