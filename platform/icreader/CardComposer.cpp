// SPDX-License-Identifier: Apache-2.0
#include "platform/icreader/CardComposer.h"

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <sys/random.h>

namespace icreadercard {

namespace {

// Digits only, at least one; leading zeros allowed ("08").
std::optional<std::uint64_t> DecimalValue(const char* text, std::uint64_t max) {
    // A null or empty value fails, so an unset setword value yields no card.
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        // Checked after every digit, so value stays at or below max (at most 999999999999) before
        // each multiply and cannot overflow 64 bits; "08" gives 8.
        if (value > max) {
            return std::nullopt;
        }
    }
    return value;
}

void PutBigEndian(std::array<std::uint8_t, CardBytes>& card, int first, int count, std::uint64_t value) {
    // The low byte goes to the last position and each shift moves one byte up, so 0x1234 over two
    // bytes is 0x12 then 0x34; bits above count bytes are dropped.
    for (int i = count - 1; i >= 0; --i) {
        card[static_cast<std::size_t>(first) + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

constexpr int AgentIndex = 9;
constexpr int HotelIndex = 10;

} // namespace

std::string ComposeCard(const char* const values[ValueCount], std::time_t now, std::uint64_t tag) {
    // Ranges in setword order: card type, deadlock, alarm, lost, area, building,
    // floor, room, days of stay, agent, hotel, issue count, password.
    static constexpr std::array<std::uint64_t, ValueCount> Max = {
        15, 1, 1, 1, 15, 127, 127, 127, 65535, 65535, 65535, 255, 999999999999ULL};
    std::array<std::uint64_t, ValueCount> v{};
    for (int i = 0; i < ValueCount; ++i) {
        // An installation that has not set its agent or hotel number still issues cards.
        if ((i == AgentIndex || i == HotelIndex) && values[i] != nullptr && *values[i] == '\0') {
            continue;
        }
        const auto value = DecimalValue(values[i], Max[static_cast<std::size_t>(i)]);
        if (!value) {
            return {};
        }
        v[static_cast<std::size_t>(i)] = *value;
    }
    const auto [cardType, deadlock, alarm, lost, area, building, floor, room, days, agent, hotel, issueCount,
                password] = v;

    std::tm in{};
    if (localtime_r(&now, &in) == nullptr) {
        return {};
    }
    // Noon keeps the date arithmetic clear of daylight-saving shifts.
    std::tm out{};
    out.tm_year = in.tm_year;
    out.tm_mon = in.tm_mon;
    // mktime normalises the overflowing day, so 30 January plus 5 days becomes 4 February.
    out.tm_mday = in.tm_mday + static_cast<int>(days);
    out.tm_hour = 12;
    out.tm_isdst = -1;
    if (std::mktime(&out) == static_cast<std::time_t>(-1)) {
        return {};
    }
    const int inYear = in.tm_year + 1900 - 2000;
    const int outYear = out.tm_year + 1900 - 2000;
    // Years are counted from 2000 and must fit six bits.
    if (inYear < 0 || inYear > 63 || outYear < 0 || outYear > 63) {
        return {};
    }

    std::array<std::uint8_t, CardBytes> card{};
    // Type in bits 28-31, deadlock 27, alarm 26, lost 25, area 21-24, building 14-20, floor 7-13,
    // room 0-6; the Max ranges keep the fields from overlapping.
    const std::uint32_t word0 =
        static_cast<std::uint32_t>(cardType << 28 | deadlock << 27 | alarm << 26 | lost << 25 | area << 21 |
                                   building << 14 | floor << 7 | room);
    // Year 26-31, month 22-25, day 17-21, hour 12-16, minute 6-11, second 0-5; the mask keeps a
    // leap second of 60 within six bits.
    const std::uint32_t word1 =
        static_cast<std::uint32_t>(inYear) << 26 | static_cast<std::uint32_t>(in.tm_mon + 1) << 22 |
        static_cast<std::uint32_t>(in.tm_mday) << 17 | static_cast<std::uint32_t>(in.tm_hour) << 12 |
        static_cast<std::uint32_t>(in.tm_min) << 6 | static_cast<std::uint32_t>(in.tm_sec & 0x3F);
    // Sixteen bits: year 10-15, month 6-9, day 1-5, with bit 0 left zero.
    const std::uint32_t word2 = static_cast<std::uint32_t>(outYear) << 10 |
                                static_cast<std::uint32_t>(out.tm_mon + 1) << 6 |
                                static_cast<std::uint32_t>(out.tm_mday) << 1;
    PutBigEndian(card, 0, 4, word0);
    PutBigEndian(card, 4, 4, word1);
    PutBigEndian(card, 8, 2, word2);
    PutBigEndian(card, 10, 2, days);
    PutBigEndian(card, 12, 2, agent);
    PutBigEndian(card, 14, 2, hotel);
    // Bytes 16-18 stay zero from the initialisation.
    card[19] = static_cast<std::uint8_t>(issueCount);
    PutBigEndian(card, 20, 5, password);
    PutBigEndian(card, TagFirstByte, TagBytes, tag);
    std::uint8_t check = 0;
    // The check byte is the XOR of bytes 0-30; byte 31 is left out.
    for (int i = 0; i < CardBytes - 1; ++i) {
        check ^= card[static_cast<std::size_t>(i)];
    }
    card[CardBytes - 1] = check;

    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(CardTextLength);
    for (const std::uint8_t byte : card) {
        text.push_back(Hex[byte >> 4]);
        text.push_back(Hex[byte & 0x0F]);
    }
    return text;
}

std::uint64_t NewWriteTag() {
    std::uint64_t tag = 0;
    // Flags 0 lets getrandom block until the pool is ready; a short read also falls back.
    if (::getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag)) {
        // Without the kernel's source (never on a current Linux), a per-thread generator still varies.
        thread_local std::mt19937_64 fallback{std::random_device{}()};
        tag = fallback();
    }
    // The mask keeps the 48 bits that TagBytes holds.
    return tag & 0xFFFFFFFFFFFFULL;
}

} // namespace icreadercard
