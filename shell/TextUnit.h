#pragma once
// Conversions between the wire (UTF-8) and the programs' 8-bit system text.
// On Linux the system text is UTF-8, so the conversions validate and copy; a
// Windows build would plug its ANSI code page in here and nowhere else.

#include <string>
#include <string_view>

bool IsValidUtf8(std::string_view bytes);
// Request bytes from a connection: invalid UTF-8 gives the empty text.
std::string DecodeWireText(std::string_view bytes);
// Answer text for a connection: the UTF-8 bytes of the system text.
std::string EncodeWireText(std::string_view systemText);

// Blanks and control characters (bytes up to 0x20) removed at both ends.
std::string Trim(std::string_view text);
std::string ToUpperAscii(std::string_view text);
bool SameTextAscii(std::string_view a, std::string_view b); // letter case ignored
