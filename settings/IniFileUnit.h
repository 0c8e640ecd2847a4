// SPDX-License-Identifier: Apache-2.0
#pragma once
// INI file access with private-profile semantics: every call reads the file
// afresh; section and key names match without regard to letter case; a write
// replaces the key where it stands or adds it after the last key of its section
// (before trailing comments and blank lines), adds a missing section at the end
// of the file (spelled as in that write), creates a missing file and leaves
// every other line as it was. Added lines end with CR LF, or with LF when every
// line of the file does; a leading UTF-8 byte-order mark is skipped and kept.
//
// A write is one read-modify-write under an advisory lock on the file's folder
// (threads and other programs alike), through a uniquely named temporary file
// renamed over the file, then the folder is flushed. A symbolic link is written
// through, not replaced.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The most bytes of a value a read gives; a longer value is cut.
inline constexpr std::size_t MaxIniValueBytes = 2047;

// "Unable to write to <path>": a key could not be written.
class EIniWriteError : public std::runtime_error {
public:
    explicit EIniWriteError(const std::string& fileName);
};

class TIniFile {
public:
    explicit TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

    // Value after "=" up to a NUL, with blanks at both ends removed, at most 2047 bytes;
    // an absent key (or a missing or unreadable file) gives the default, a present empty value "".
    std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
    // Decimal, or hexadecimal with "0x", "0X" or "$" (TryParseIniInteger); anything else gives the default.
    std::int32_t ReadInteger(std::string_view section, std::string_view key, std::int32_t def) const;
    // Read as an integer: non-zero is true; anything not an integer gives the default.
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;

    bool SectionExists(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view key) const;
    // Every key of the section (its first header, as the reads above), in file order:
    // key and value with blanks at both ends removed, the value cut as ReadString cuts
    // it. Lines without "=" and comment lines (";" first) are no keys.
    std::vector<std::pair<std::string, std::string>> ReadSection(std::string_view section) const;

    // Throw EIniWriteError when the file cannot be written, also when it exists but
    // cannot be read (the file is then left as it was).
    void WriteString(std::string_view section, std::string_view key, std::string_view value) const;
    void WriteInteger(std::string_view section, std::string_view key, std::int32_t value) const;
    void WriteBool(std::string_view section, std::string_view key, bool value) const;

    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
};

// A value of a stand-in device's file (Guest.ini, MemberCard.ini) as system text: as
// ReadString, then a value that is not UTF-8 is read as GB18030 when that decodes it
// cleanly, otherwise its invalid bytes become U+FFFD; either way one log line names
// the file and the key.
std::string ReadDeviceString(const TIniFile& ini, std::string_view section, std::string_view key);
