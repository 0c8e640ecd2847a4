// SPDX-License-Identifier: Apache-2.0
#pragma once
// Card data composed by the stand-in driver's setword: 32 bytes, written and read
// as 64 hexadecimal characters (upper case), byte 0 first.
//
//   bytes 0-9    the fields every reader decodes (card type, lost flag, area,
//                building, floor, room, check-in date and time, check-out date);
//                byte 0 bit 3 deadlock permission, bit 2 alarm; byte 9 bit 0 zero
//   bytes 10-11  days of stay             (0-65535, big-endian)
//   bytes 12-13  agent number             (0-65535; an empty text is 0)
//   bytes 14-15  hotel number             (0-65535; an empty text is 0)
//   bytes 16-18  zero
//   byte  19     issue count              (0-255)
//   bytes 20-24  system password          (0-999999999999, 40 bits big-endian)
//   bytes 25-30  write tag                (48 random bits, new for every composition)
//   byte  31     XOR of bytes 0-30, for the lock to check; the driver itself never checks it
//
// Check-in is the driver's clock at composition; the check-out date is today plus
// the days of stay. Both years must lie in 2000-2063, as the card keeps six bits.
//
// The write tag makes every composed card unique, even two cards for the same room
// composed in the same second: a card read back after a write whose answer never
// came proves that write only when it carries that write's tag.

#include <cstdint>
#include <ctime>
#include <string>

namespace icreadercard {

constexpr int CardBytes = 32;
constexpr int CardTextLength = CardBytes * 2;
constexpr int ValueCount = 13;
constexpr int TagFirstByte = 25;
constexpr int TagBytes = 6;

// The card text for the thirteen setword values at local time now, with the low
// 48 bits of tag as its write tag; "" when a value is not decimal or out of its
// field's range, or a date does not fit the card.
std::string ComposeCard(const char* const values[ValueCount], std::time_t now, std::uint64_t tag);

// 48 bits from the system's random source, for ComposeCard.
std::uint64_t NewWriteTag();

} // namespace icreadercard
