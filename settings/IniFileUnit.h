#pragma once
// INI file access with private-profile semantics: every call reads the file
// afresh; section and key names match without regard to letter case; a write
// replaces the key where it stands or adds it at the end of its section, adds a
// missing section at the end of the file (spelled as in that write), creates a
// missing file and leaves every other line as it was.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// "Unable to write to <path>": a key could not be written.
class EIniWriteError : public std::runtime_error {
public:
    explicit EIniWriteError(const std::string& fileName);
};

class TIniFile {
public:
    explicit TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

    // Value after "=" with blanks at both ends removed, at most 2047 bytes;
    // an absent key (or file) gives the default, a present empty value "".
    std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
    // Decimal, or hexadecimal with "0x", "0X" or "$" (TryParseIniInteger); anything else gives the default.
    std::int32_t ReadInteger(std::string_view section, std::string_view key, std::int32_t def) const;
    // Read as an integer: non-zero is true; anything not an integer gives the default.
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;

    // Every key of the section (its first header, as the reads above), in file order:
    // key and value with blanks at both ends removed, the value cut as ReadString cuts
    // it. Lines without "=" and comment lines (";" first) are no keys.
    std::vector<std::pair<std::string, std::string>> ReadSection(std::string_view section) const;

    // Throw EIniWriteError when the file cannot be written.
    void WriteString(std::string_view section, std::string_view key, std::string_view value) const;
    void WriteInteger(std::string_view section, std::string_view key, std::int32_t value) const;
    void WriteBool(std::string_view section, std::string_view key, bool value) const;

    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
};
