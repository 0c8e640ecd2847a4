// SPDX-License-Identifier: Apache-2.0
#include "encoder/CardLayoutUnit.h"

#include "base/NumberTextUnit.h"

#include <limits>

// Characters 2k and 2k+1 form byte k as a hex pair, high digit first; for example "A3…" with k 0
// gives 10 * 16 + 3 = 163. When the text is too short, the message quotes what is left from
// character 2k, or nothing when k is negative or past the end. A pair with a non-hex character
// fails with just those two characters quoted.
std::uint8_t CardByte(std::string_view cardText, int k) {
    const std::size_t first = 2 * static_cast<std::size_t>(k);
    if (k < 0 || cardText.size() < first + 2) {
        const std::string_view rest =
            k < 0 || first >= cardText.size() ? std::string_view{} : cardText.substr(first);
        throw EConvertError("'$" + std::string(rest) + "' is not a valid integer value");
    }
    const int high = HexDigitValue(cardText[first]);
    const int low = HexDigitValue(cardText[first + 1]);
    if (high < 0 || low < 0) {
        throw EConvertError("'$" + std::string(cardText.substr(first, 2)) + "' is not a valid integer value");
    }
    return static_cast<std::uint8_t>(high * 16 + low);
}

int CardType(std::string_view cardText) {
    // The upper four bits of byte 0 hold the type, 0 to 15; for example byte 0 of 0xA3 gives 10.
    return (CardByte(cardText, 0) & 0xF0) >> 4;
}

bool CardLost(std::string_view cardText) {
    // Bit 1 of byte 0: with 0xA3 (1010 0011) it is set, so the card counts as lost.
    return (CardByte(cardText, 0) & 0x02) != 0;
}

int CardArea(std::string_view cardText) {
    // The area is four bits split across bytes: bit 0 of byte 0, then the top three bits of byte
    // 1. For example 0xA3 and 0x45 give 1 * 8 + 2 = 10.
    const int high = CardByte(cardText, 0) & 0x01;
    return high * 8 + ((CardByte(cardText, 1) & 0xE0) >> 5);
}

int CardBuilding(std::string_view cardText) {
    // Seven bits: the low five of byte 1, then the top two of byte 2, so 0 to 127. For example
    // 0x45 and 0x83 give 5 * 4 + 2 = 22.
    const int high = CardByte(cardText, 1) & 0x1F;
    return high * 4 + ((CardByte(cardText, 2) & 0xC0) >> 6);
}

int CardFloor(std::string_view cardText) {
    // Seven bits: the low six of byte 2, then the top bit of byte 3. For example 0x83 and 0x8A
    // give 3 * 2 + 1 = 7.
    const int high = CardByte(cardText, 2) & 0x3F;
    return high * 2 + ((CardByte(cardText, 3) & 0x80) >> 7);
}

int CardRoom(std::string_view cardText) {
    // The rest of byte 3 after the floor's bit: 0x8A gives 10.
    return CardByte(cardText, 3) & 0x7F;
}

TCardTime CardCheckInDate(std::string_view cardText) {
    // The year takes 6 bits (0 to 63), the month 4 and the day 5. Bit 0 of byte 5 is left for the
    // hour. For example bytes 0x60 and 0x5A give year 24, month 0 * 4 + 1 = 1 and day 0x1A >> 1 =
    // 13.
    TCardTime t;
    const int b4 = CardByte(cardText, 4);
    t.Year = (b4 & 0xFC) >> 2;
    const int b5 = CardByte(cardText, 5);
    t.Month = (b4 & 0x03) * 4 + ((b5 & 0xC0) >> 6);
    t.Day = (b5 & 0x3E) >> 1;
    return t;
}

TCardTime CardCheckIn(std::string_view cardText) {
    TCardTime t = CardCheckInDate(cardText);
    const int b5 = CardByte(cardText, 5);
    const int b6 = CardByte(cardText, 6);
    // The hour takes 5 bits (bit 0 of byte 5, then the high nibble of byte 6). The minute takes 6
    // bits (the low nibble of byte 6, then the top two bits of byte 7). The second is the low six
    // bits of byte 7.
    t.Hour = (b5 & 0x01) * 16 + ((b6 & 0xF0) >> 4);
    const int b7 = CardByte(cardText, 7);
    t.Minute = (b6 & 0x0F) * 4 + ((b7 & 0xC0) >> 6);
    t.Second = b7 & 0x3F;
    return t;
}

TCardTime CardCheckOut(std::string_view cardText) {
    // Bytes 8-9 use the same layout as the check-in date. No time bits are decoded here.
    TCardTime t;
    const int b8 = CardByte(cardText, 8);
    t.Year = (b8 & 0xFC) >> 2;
    const int b9 = CardByte(cardText, 9);
    t.Month = (b8 & 0x03) * 4 + ((b9 & 0xC0) >> 6);
    t.Day = (b9 & 0x3E) >> 1;
    return t;
}

int CardIssueCount(std::string_view cardText) {
    // Byte 19 as a whole, so the text needs at least 40 characters or this throws.
    return CardByte(cardText, 19);
}

// Only a result of exactly one character is padded: 7 becomes "07", while 123 and -5 come back
// unchanged.
std::string TwoDigits(int value) {
    std::string text = std::to_string(value);
    if (text.size() == 1) {
        text.insert(0, 1, '0');
    }
    return text;
}

std::int64_t DigitsToCardNo(std::string_view digits) {
    const auto invalid = [&] {
        return EConvertError("'" + std::string(digits) + "' is not a valid integer value");
    };
    // Empty text, a sign or any non-digit is rejected, and the message quotes the whole text.
    if (digits.empty()) {
        throw invalid();
    }
    constexpr std::int64_t Max = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            throw invalid();
        }
        const int digit = c - '0';
        // This check guarantees value * 10 + digit stays within the int64 maximum before the
        // multiply, so an overlong run fails instead of wrapping.
        if (value > (Max - digit) / 10) {
            throw invalid();
        }
        value = value * 10 + digit;
    }
    return value;
}

std::int64_t IssuedCardNo(std::string_view building, std::string_view floor, std::string_view room, int year,
                          int month, int day) {
    // The room texts are joined as given, so their leading zeros stay inside the number. For
    // example "1", "02", "03" on 2024-05-07 give "10203240507". A leading zero of the building
    // vanishes in the integer. A text with a non-digit throws EConvertError.
    std::string digits;
    digits.append(building).append(floor).append(room);
    digits += TwoDigits(year % 100) + TwoDigits(month) + TwoDigits(day);
    return DigitsToCardNo(digits);
}

std::int64_t ReadCardNo(std::string_view cardText) {
    // Each field is written in decimal without padding. For example building 22, floor 7, room 10,
    // checked in on 24-01-13, give "22710240113", which becomes 22710240113.
    const int building = CardBuilding(cardText);
    const int floor = CardFloor(cardText);
    const int room = CardRoom(cardText);
    const TCardTime checkIn = CardCheckInDate(cardText);
    return DigitsToCardNo(std::to_string(building) + std::to_string(floor) + std::to_string(room) +
                          TwoDigits(checkIn.Year) + TwoDigits(checkIn.Month) + TwoDigits(checkIn.Day));
}
