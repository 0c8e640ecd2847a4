// SPDX-License-Identifier: Apache-2.0
#pragma once
// Door card data as hexadecimal text (two characters per byte, byte 0 first,
// either letter case) and the fields a reader decodes from it. Shared by
// Korvane's encoder device and carddemo.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// The invalid-number error of a text that does not decode.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Byte k of the card text; throws EConvertError for a bad digit or a short text.
std::uint8_t CardByte(std::string_view cardText, int k);

int CardType(std::string_view cardText);
bool CardLost(std::string_view cardText);
int CardArea(std::string_view cardText);
int CardBuilding(std::string_view cardText);
int CardFloor(std::string_view cardText);
int CardRoom(std::string_view cardText);
struct TCardTime {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0; // Year: last two digits
};
TCardTime CardCheckIn(std::string_view cardText);
TCardTime CardCheckInDate(std::string_view cardText); // bytes 4-5 only: hour, minute, second stay 0
TCardTime CardCheckOut(std::string_view cardText);    // date only
int CardIssueCount(std::string_view cardText);

// "0" before a one-digit number.
std::string TwoDigits(int value);

// A run of decimal digits as a signed 64-bit integer; EConvertError otherwise.
std::int64_t DigitsToCardNo(std::string_view digits);
// Issue side: the texts as passed, then the check-in date as yymmdd.
std::int64_t IssuedCardNo(std::string_view building, std::string_view floor, std::string_view room, int year,
                          int month, int day);
// Read side: building, floor, room without leading zeros, then yymmdd of the check-in;
// only bytes 1-5 are decoded.
std::int64_t ReadCardNo(std::string_view cardText);
