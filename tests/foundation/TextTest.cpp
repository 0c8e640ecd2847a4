/*
 * Tests TextUnit's strict UTF-8 check and wire decoding, together with its ASCII trimming and
 * case-insensitive comparison. A byte string is either valid UTF-8, which DecodeWireText passes
 * through unchanged, or invalid, which it decodes to an empty string.
 */
#include "shell/TextUnit.h"

#include <gtest/gtest.h>

namespace {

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
        // Decoding never repairs a string: bad input gives an empty result rather than a partial
        // one.
        EXPECT_EQ(DecodeWireText(c.Bytes), c.Valid ? c.Bytes : std::string());
    }
}

TEST(Text, TrimRemovesBlanksAndControlCharacters) {
    // The trailing \x01 is removed like a blank, so control characters count as trimmable at
    // either end.
    EXPECT_EQ(Trim(" \t\r\n IssueCard \x01"), "IssueCard");
    EXPECT_EQ(Trim(""), "");
    EXPECT_TRUE(SameTextAscii("DoorLockOption", "doorlockoption"));
    // Same text means equal length too, not a matching prefix.
    EXPECT_FALSE(SameTextAscii("COM1", "COM12"));
}

} // namespace
