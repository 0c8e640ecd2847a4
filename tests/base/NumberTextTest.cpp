// SPDX-License-Identifier: Apache-2.0
#include "base/NumberTextUnit.h"

#include <gtest/gtest.h>
#include <optional>
#include <utility>

namespace {

// value when the text reads, nothing when it does not.
template <typename T, typename TParse> std::optional<T> Read(TParse parse, const char* text) {
    // value starts zeroed and is dropped on failure, so whatever a failed parse leaves in it never
    // reaches a comparison.
    T value{};
    return parse(text, value) ? std::optional<T>(value) : std::nullopt;
}

// The settings reader also takes 0x and $ hexadecimal with a sign, read as 32 bits: $FFFFFFFF
// becomes -1, while a ninth hex digit overflows. The decimal reader takes only a sign and digits.
// Both allow blanks around the number but none inside it.
TEST(NumberText, IntegerRulesOfTheSettingsAndTheStrictDecimalForm) {
    const struct {
        const char* Text;
        std::optional<std::int32_t> Ini;     // TryParseIniInteger
        std::optional<std::int32_t> Decimal; // TryParseDecimalInteger
    } cases[] = {
        {"42", 42, 42},
        {" -7\t", -7, -7},
        {"+5", 5, 5},
        {"007", 7, 7},
        {"2147483647", 2147483647, 2147483647},
        {"-2147483648", INT32_MIN, INT32_MIN},
        {"2147483648", std::nullopt, std::nullopt},
        {"0x1F", 31, std::nullopt},
        {"$10", 16, std::nullopt},
        {"$FFFFFFFF", -1, std::nullopt},
        {"-0x10", -16, std::nullopt},
        {"0x100000000", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"$", std::nullopt, std::nullopt},
        {"12a", std::nullopt, std::nullopt},
        {"1 2", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
    };
    // Each text goes through both readers, so one table shows where they part.
    for (const auto& c : cases) {
        EXPECT_EQ(Read<std::int32_t>(TryParseIniInteger, c.Text), c.Ini) << '"' << c.Text << '"';
        EXPECT_EQ(Read<std::int32_t>(TryParseDecimalInteger, c.Text), c.Decimal) << '"' << c.Text << '"';
    }
    // Digits only, of any length: no sign, no blank, not empty.
    const std::pair<const char*, bool> digits[] = {{"007", true}, {"12345678901234567890", true},
                                                   {"", false},   {"+5", false},
                                                   {" 1", false}, {"1a", false}};
    // IsDecimalDigits has no range limit: twenty digits pass even though they overflow any 64-bit
    // integer.
    for (const auto& [text, expected] : digits) {
        EXPECT_EQ(IsDecimalDigits(text), expected) << '"' << text << '"';
    }
}

// A point may lack digits on one side but not on both; a dangling exponent, inf, nan and
// hexadecimal floats fail, and blanks around the number are trimmed.
TEST(NumberText, DecimalNumbersInPlainNotationOnly) {
    const struct {
        const char* Text;
        std::optional<double> Value;
    } cases[] = {
        {"1.5", 1.5},
        {"-0.0", -0.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e3", 1000.0},
        {"+2E-1", 0.2},
        {" 3 ", 3.0},
        {"", std::nullopt},
        {".", std::nullopt},
        {"1e", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"0x1p3", std::nullopt},
        {"1 1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Read<double>(TryParseDecimalNumber, c.Text), c.Value) << '"' << c.Text << '"';
    }
    // Beyond double's range it is still a number, and not zero.
    const std::optional<double> huge = Read<double>(TryParseDecimalNumber, "1e999");
    ASSERT_TRUE(huge.has_value());
    EXPECT_NE(*huge, 0.0);
}

} // namespace
