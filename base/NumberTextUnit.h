// SPDX-License-Identifier: Apache-2.0
#pragma once
// Integer and number texts, read the one way the whole system reads them:
// blanks and control characters at both ends are ignored, nothing else is.

#include <cstdint>
#include <string_view>

// The value of one hexadecimal digit (either letter case); -1 for any other character.
int HexDigitValue(char c);

// True when text is one or more decimal digits and nothing else (no sign, no blank).
bool IsDecimalDigits(std::string_view text);

// The settings file's integer rules: an optional sign, then decimal digits, or
// hexadecimal digits after "0x", "0X" or "$" (covering 32 bits, so $FFFFFFFF is -1);
// the value must fit 32 bits. value is written only on success.
bool TryParseIniInteger(std::string_view text, std::int32_t& value);

// Decimal only: an optional sign and decimal digits, fitting 32 bits.
bool TryParseDecimalInteger(std::string_view text, std::int32_t& value);

// A decimal number: optional sign, digits with an optional fraction, an optional
// exponent. No "inf", "nan" or hexadecimal forms; a value beyond double's range
// still reads (as an infinity), since it is still a number.
bool TryParseDecimalNumber(std::string_view text, double& value);
