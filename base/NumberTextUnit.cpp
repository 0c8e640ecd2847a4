// SPDX-License-Identifier: Apache-2.0
#include "base/NumberTextUnit.h"

#include "base/TextUnit.h"

#include <cstdlib>
#include <string>

namespace {

bool IsDigit(char c) {
    // ASCII only and independent of the locale, unlike std::isdigit.
    return c >= '0' && c <= '9';
}

} // namespace

bool TryParseIniInteger(std::string_view text, std::int32_t& value) {
    const std::string trimmed = Trim(text);
    std::string_view s = trimmed;
    bool negative = false;
    // The sign comes before the hexadecimal prefix: "-$10" reads -16, but "$-10" fails because '-'
    // is not a digit.
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // The length tests keep a bare "$" or "0x" from losing its prefix; either then fails on a
    // non-digit.
    if (s.size() > 1 && s.front() == '$') {
        base = 16;
        s.remove_prefix(1);
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    // Nothing left after the sign and prefix, as in "", "+" or "-", is refused.
    if (s.empty()) {
        return false;
    }
    unsigned long long magnitude = 0;
    for (const char c : s) {
        int digit = 0;
        if (IsDigit(c)) {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        // Checking after each digit keeps magnitude small. The largest value ever multiplied is
        // 0xFFFFFFFF, and 0xFFFFFFFF*16+15 fits easily in unsigned long long.
        if (magnitude > 0xFFFFFFFFULL) {
            return false;
        }
    }
    long long result = 0;
    if (base == 16) {
        // Hexadecimal covers the 32 bits, so $FFFFFFFF reads as -1.
        result = static_cast<std::int32_t>(static_cast<std::uint32_t>(magnitude));
        // The sign applies to the 32-bit reading, e.g. "-$7FFFFFFF" gives -2147483647.
        if (negative) {
            result = -result;
        }
    } else {
        // Decimal magnitudes up to 4294967295 get this far; "2147483648" is refused below, while
        // "-2147483648" is accepted.
        result = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    }
    if (result < INT32_MIN || result > INT32_MAX) {
        return false;
    }
    // value is written only here, so every failure leaves it unchanged.
    value = static_cast<std::int32_t>(result);
    return true;
}

// The same mapping the hexadecimal branch of TryParseIniInteger applies inline.
int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool IsDecimalDigits(std::string_view text) {
    // An empty text is false.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The digits-only check refuses "0x10" and "$10" before the shared parser handles the sign and the
// range; "+7" gives 7.
bool TryParseDecimalInteger(std::string_view text, std::int32_t& value) {
    const std::string trimmed = Trim(text);
    std::string_view digits = trimmed;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        digits.remove_prefix(1);
    }
    if (!IsDecimalDigits(digits)) {
        return false;
    }
    return TryParseIniInteger(trimmed, value);
}

// At least one digit is needed before or after the point, so ".5" and "5." read but "." does not.
bool TryParseDecimalNumber(std::string_view text, double& value) {
    const std::string trimmed = Trim(text);
    const std::string_view s = trimmed;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        ++i;
    }
    std::size_t digits = 0;
    while (i < s.size() && IsDigit(s[i])) {
        ++i;
        ++digits;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && IsDigit(s[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0) {
        return false;
    }
    // An exponent needs at least one digit of its own: "1e" and "1e+" are refused.
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) {
            ++j;
        }
        const std::size_t exponentStart = j;
        while (j < s.size() && IsDigit(s[j])) {
            ++j;
        }
        if (j == exponentStart) {
            return false;
        }
        i = j;
    }
    // Any trailing character, such as in "1.5x", is refused.
    if (i != s.size()) {
        return false;
    }
    // Plain decimal notation was checked above, so strtod cannot take "inf", "nan" or hexadecimal here.
    value = std::strtod(trimmed.c_str(), nullptr);
    return true;
}
