// SPDX-License-Identifier: Apache-2.0
#include "base/TextUnit.h"

#include <gtest/gtest.h>

namespace {

// DecodeWireText passes valid UTF-8 through unchanged and returns an empty string for anything
// else, with no partial repair.
TEST(Text, WireDecodingIsStrictUtf8) {
    struct Case {
        std::string Bytes;
        bool Valid;
    };
    const Case cases[] = {
        {"plain", true},
        {"\xE6\x88\xBF\xE9\x97\xB4", true}, // 房间
        {"\xF0\x9F\x94\x91", true},         // a four-byte character
        {"\xC0\xAF", false},                // overlong
        {"\xE0\x80\xAF", false},            // overlong
        {"\xED\xA0\x80", false},            // surrogate
        {"\xF4\x90\x80\x80", false},        // above U+10FFFF
        {"\xE6\x88", false},                // cut short
        {"\xFF", false},
        {"abc\x80", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsValidUtf8(c.Bytes), c.Valid) << c.Bytes;
        EXPECT_EQ(DecodeWireText(c.Bytes), c.Valid ? c.Bytes : std::string());
    }
}

// Utf8SequenceLength gives the byte length of the first character, or 0 when that character is
// invalid or the text is empty; UnicodeToSystemText puts one '?' for a whole bad character, and
// the two stray continuation bytes before 'a' also become a single '?'.
TEST(Text, Utf8SequencesAndTheirReplacementInSystemText) {
    const struct {
        std::string Text;
        std::size_t Length; // of the first sequence
        std::string System;
    } cases[] = {
        {"", 0, ""},
        {"a\xE6\x88\xBF", 1, "a\xE6\x88\xBF"},
        {"\xE6\x88\xBF", 3, "\xE6\x88\xBF"},
        {"\xF0\x9F\x94\x91x", 4, "\xF0\x9F\x94\x91x"},
        {"\xED\xA0\x80|", 0, "?|"},     // a surrogate: one replacement for the whole character
        {"\xF4\x90\x80\x80|", 0, "?|"}, // beyond U+10FFFF
        {"\xE6\x88", 0, "?"},           // cut short
        {"\x80\x80\x61", 0, "?a"},      // continuation bytes without a lead, then an "a"
        {"\xC0\xAF", 0, "?"},           // overlong
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8SequenceLength(c.Text), c.Length) << c.Text;
        EXPECT_EQ(UnicodeToSystemText(c.Text), c.System) << c.Text;
        // The output equals the input exactly when the validator accepts it, which ties the two
        // functions together.
        EXPECT_EQ(IsValidUtf8(c.Text), c.System == c.Text) << c.Text;
    }
}

// Valid UTF-8 is kept; otherwise the text is read as GB18030 when all of it reads that way;
// failing both, each undecodable byte becomes U+FFFD while valid UTF-8 characters stay, and repair
// tells which path was taken.
TEST(Text, DeviceTextIsUtf8OrGb18030OrRepaired) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* Name;
        std::string Bytes;
        TTextRepair Repair;
        std::string Text;
    };
    const Case cases[] = {
        {"empty", "", TTextRepair::None, ""},
        {"UTF-8 stays", "\xE5\xBC\xA0\xE4\xB8\x89", TTextRepair::None, "\xE5\xBC\xA0\xE4\xB8\x89"},
        {"GBK guest name", "\xD5\xC5\xC8\xFD", TTextRepair::Gb18030, "\xE5\xBC\xA0\xE4\xB8\x89"}, // 张三
        {"GBK with ASCII around it", "Li \xC0\xEE(VIP)", TTextRepair::Gb18030, "Li \xE6\x9D\x8E(VIP)"}, // 李
        {"GB18030 four-byte form", "\x81\x30\x81\x30", TTextRepair::Gb18030, "\xC2\x80"},
        {"a byte neither reads",
         "\x80"
         "abc",
         TTextRepair::Replaced, fffd + "abc"},
        {"Latin-1 cut at the end", "caf\xE9", TTextRepair::Replaced, "caf" + fffd},
        {"UTF-8 with a stray byte keeps its characters", "\xE6\x88\xBF\xFF", TTextRepair::Replaced,
         "\xE6\x88\xBF" + fffd},
        {"each invalid byte", "\xFF\xFE", TTextRepair::Replaced, fffd + fffd},
        {"a lead byte at the end", "a\xE6", TTextRepair::Replaced, "a" + fffd},
    };
    for (const Case& c : cases) {
        // repair is reset before every call, so a value from an earlier case cannot satisfy the
        // check.
        TTextRepair repair = TTextRepair::None;
        const std::string text = DeviceTextToSystem(c.Bytes, repair);
        EXPECT_EQ(text, c.Text) << c.Name;
        EXPECT_EQ(repair, c.Repair) << c.Name;
        // Whatever path was taken, the result is valid UTF-8.
        EXPECT_TRUE(IsValidUtf8(text)) << c.Name;
    }
}

// Trim removes control characters such as \x01 as well as blanks; SameTextAscii ignores ASCII case
// but not a difference in length.
TEST(Text, TrimRemovesBlanksAndControlCharacters) {
    EXPECT_EQ(Trim(" \t\r\n IssueCard \x01"), "IssueCard");
    EXPECT_EQ(Trim(""), "");
    EXPECT_TRUE(SameTextAscii("DoorLockOption", "doorlockoption"));
    EXPECT_FALSE(SameTextAscii("COM1", "COM12"));
}

} // namespace
