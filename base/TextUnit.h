// SPDX-License-Identifier: Apache-2.0
#pragma once
// Conversions between the wire (UTF-8) and the programs' 8-bit system text.
// On Linux the system text is UTF-8, so the conversions validate and copy; a
// Windows build would plug its ANSI code page in here and nowhere else.

#include <cstddef>
#include <string>
#include <string_view>

// Length of the well-formed UTF-8 sequence the text starts with (no overlong
// form, no surrogate, nothing beyond U+10FFFF); 0 when it starts with none.
std::size_t Utf8SequenceLength(std::string_view text);
bool IsValidUtf8(std::string_view bytes);
// Request bytes from a connection: invalid UTF-8 gives the empty text.
std::string DecodeWireText(std::string_view bytes);
// Answer text for a connection: the UTF-8 bytes of the system text.
std::string EncodeWireText(std::string_view systemText);
// Unicode text (UTF-8, as the XML reader gives it) to system text. A sequence no
// text may hold (a character reference to a surrogate, say) becomes one '?', as
// a character the code page lacks would.
std::string UnicodeToSystemText(std::string_view text);

// How a device's text was made into system text.
enum class TTextRepair {
    None,    // it was valid UTF-8 and stays byte for byte
    Gb18030, // it was GB18030 (GBK, as Windows tools in a Chinese locale save it), now UTF-8
    Replaced // each byte that is not part of a UTF-8 character became U+FFFD
};
// Text a stand-in device hands out (its file was written by anyone) as system text.
std::string DeviceTextToSystem(std::string_view bytes, TTextRepair& repair);

// bytes from one encoding to another (iconv names: "GB18030", "CP1252", "UTF-8"); false,
// with text empty, when a byte sequence is not valid in from or has no form in to.
bool ConvertText(std::string_view bytes, const char* from, const char* to, std::string& text);

// Blanks and control characters (bytes up to 0x20) removed at both ends.
std::string Trim(std::string_view text);
std::string_view TrimView(std::string_view text); // the same, as a view into text
std::string ToUpperAscii(std::string_view text);
bool SameTextAscii(std::string_view a, std::string_view b); // letter case ignored
