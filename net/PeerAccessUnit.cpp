// SPDX-License-Identifier: Apache-2.0
#include "net/PeerAccessUnit.h"

#include "base/NumberTextUnit.h"
#include "base/TextUnit.h"
#include "net/AsioAddressUnit.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <stdexcept>
#include <utility>

namespace {

constexpr int MappedPrefixBits = 96; // ::ffff:0:0/96 holds the IPv4 addresses

// True only for ::ffff:a.b.c.d, which is ten zero bytes, then 0xff 0xff: the form IpAddressOfV4
// builds, and so the form in which IPv4 entries and IPv4 peers meet.
bool IsMappedV4(const TIpAddress& address) {
    return std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
           address[10] == 0xff && address[11] == 0xff;
}

TIpAddress Masked(TIpAddress address, int prefixBits) {
    for (int i = 0; i < 16; ++i) {
        // Byte i keeps its top clamp(prefixBits - 8i, 0, 8) bits, and 0xff00 >> bits leaves that
        // many ones in the low byte; with prefix 20, byte 2 gets bits 4, so 0x0ff0 masks it to
        // 0xf0, and every later byte gets 0x00.
        const int bits = std::clamp(prefixBits - 8 * i, 0, 8);
        address[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(0xff00u >> bits);
    }
    return address;
}

std::string Quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

} // namespace

// Blanks and '%' are refused before Boost sees the text, so any literal with a zone index or
// padding fails; make_address decides the rest.
std::optional<TIpAddress> ParseIpAddress(std::string_view text) {
    // Only the literal forms: a zone index names an interface, not an address.
    if (text.empty() || text.find_first_of("% \t") != std::string_view::npos) {
        return std::nullopt;
    }
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(std::string(text), error);
    if (error) {
        return std::nullopt;
    }
    return IpAddressOf(address);
}

TIpAddress IpAddressOfV4(const std::array<std::uint8_t, 4>& bytes) {
    TIpAddress address{};
    address[10] = 0xff;
    address[11] = 0xff;
    std::copy(bytes.begin(), bytes.end(), address.begin() + 12);
    return address;
}

std::string IpAddressText(const TIpAddress& address) {
    if (IsMappedV4(address)) {
        return boost::asio::ip::address_v4({address[12], address[13], address[14], address[15]}).to_string();
    }
    return boost::asio::ip::address_v6(address).to_string();
}

TPeerList TPeerList::Parse(std::string_view text) {
    TPeerList list;
    // Only blank text gives the empty list that allows everyone; "," passes this test and throws
    // at its first empty entry.
    if (TrimView(text).empty()) {
        return list;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view entry = TrimView(
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (entry.empty()) {
            throw std::invalid_argument(
                "AllowedPeers has an empty entry (two commas, or a comma at an end): " + Quoted(text));
        }
        const std::size_t slash = entry.find('/');
        const std::optional<TIpAddress> address = ParseIpAddress(entry.substr(0, slash));
        if (!address) {
            throw std::invalid_argument("AllowedPeers entry " + Quoted(entry) +
                                        " is not an IPv4 or IPv6 address or CIDR range");
        }
        const bool v4 = IsMappedV4(*address) && entry.substr(0, slash).find(':') == std::string_view::npos;
        const int maxBits = v4 ? 32 : 128;
        std::int32_t bits = maxBits;
        if (slash != std::string_view::npos) {
            const std::string_view digits = entry.substr(slash + 1);
            // At most three characters, all decimal digits; an IPv4 "/33" is refused by the bits >
            // maxBits test.
            const bool decimal = digits.size() <= 3 && IsDecimalDigits(digits);
            if (!decimal || !TryParseDecimalInteger(digits, bits) || bits > maxBits) {
                throw std::invalid_argument("AllowedPeers entry " + Quoted(entry) +
                                            ": the prefix length of an " +
                                            (v4 ? "IPv4 range is 0 to 32" : "IPv6 range is 0 to 128"));
            }
        }
        const int prefixBits = v4 ? MappedPrefixBits + bits : bits;
        list.FRanges.push_back({Masked(*address, prefixBits), prefixBits});
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    return list;
}

bool TPeerList::Allows(const TIpAddress& peer) const {
    if (FRanges.empty()) {
        return true;
    }
    return std::any_of(FRanges.begin(), FRanges.end(),
                       [&](const TRange& range) { return Masked(peer, range.PrefixBits) == range.Network; });
}

TRefusalLineLimiter::TVerdict TRefusalLineLimiter::Check(const TIpAddress& peer, TClock::time_point now) {
    const auto known = FLastLine.find(peer);
    if (known != FLastLine.end()) {
        // A Quiet verdict leaves the stored time alone, so the minute counts from the last line
        // logged, not from the last refusal.
        if (now - known->second < Interval) {
            return TVerdict::Quiet;
        }
        known->second = now;
        return TVerdict::Line;
    }
    // Pruning only at capacity keeps the map at most MaxPeers entries; peers already known are
    // never blocked by the cap.
    if (FLastLine.size() >= MaxPeers) {
        Prune(now);
    }
    if (FLastLine.size() >= MaxPeers) {
        // The peer is not recorded here, so it can still get its own Line once pruning frees room.
        if (FLastOverflow && now - *FLastOverflow < Interval) {
            return TVerdict::Quiet;
        }
        FLastOverflow = now;
        return TVerdict::Overflow;
    }
    FLastLine.emplace(peer, now);
    return TVerdict::Line;
}

void TRefusalLineLimiter::Prune(TClock::time_point now) {
    // An entry at least Interval old would produce Line on its next check anyway, so dropping it
    // changes no verdict.
    std::erase_if(FLastLine, [&](const auto& entry) { return now - entry.second >= Interval; });
}

TRefusalLines::TRefusalLines(TTexts texts) : FTexts(std::move(texts)) {}

std::optional<std::string> TRefusalLines::Line(const TIpAddress& peer, const std::string& reason,
                                               TRefusalLineLimiter::TClock::time_point now) {
    TRefusalLineLimiter::TVerdict verdict{};
    {
        // Only the limiter's map is shared, so the lock covers Check alone, and the text is built
        // outside it.
        const std::lock_guard lock(FLock);
        verdict = FLimiter.Check(peer, now);
    }
    switch (verdict) {
    case TRefusalLineLimiter::TVerdict::Line:
        return FTexts.Line + IpAddressText(peer) + ": " + reason;
    case TRefusalLineLimiter::TVerdict::Overflow:
        return FTexts.Overflow + std::to_string(TRefusalLineLimiter::MaxPeers) +
               " addresses within a minute; not every refusal is logged";
    case TRefusalLineLimiter::TVerdict::Quiet:
        break;
    }
    return std::nullopt;
}
