// SPDX-License-Identifier: Apache-2.0
#pragma once
// One reader for every number and switch of the settings file, strict or with a
// fallback that is told. Addresses and paths are checked where they are used, each a
// start-up error naming its value (the listener's, the API's).
//
// Strict (this project's own keys: [ApiOption], [FiasOption], the network access keys
// of [SysOption], DbConnection and its timeouts): a present value that cannot be used
// throws ESettingError naming section, key and value; at start that is a start-up
// error, at a reload the running settings stay. Fallback (the original keys): such a
// value gives the default, as documented, and one line tells it (standard error with
// the journal's warning priority, and the daily log), once per process for each
// section, key and value. An absent key, or one present with an empty value, gives
// the default under both rules.
//
// A new key of this project: read it through a TSettingReader (or a key table's
// TIniKeyReader, SettingKeysUnit.h) with TSettingRule::Strict, e.g.
//     const TSettingReader reader(fileName);
//     value = reader.Integer("SysOption", "PoolSize", 8, 1, 1000);

#include "settings/IniFileUnit.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

// "[Section] Key=value: why".
class ESettingError : public std::runtime_error {
public:
    ESettingError(std::string_view section, std::string_view key, std::string_view value,
                  std::string_view why);
};

enum class TSettingRule { Strict, Fallback };

class TSettingReader {
public:
    explicit TSettingReader(std::string fileName, TSettingRule rule = TSettingRule::Strict)
        : FIni(std::move(fileName)), FRule(rule) {}

    // As TIniFile::ReadString: any text can be used.
    std::string Text(std::string_view section, std::string_view key, std::string_view def) const;
    // Decimal, or hexadecimal with "0x", "0X" or "$" (TryParseIniInteger), within min..max.
    std::int32_t Integer(std::string_view section, std::string_view key, std::int32_t def,
                         std::int32_t min = std::numeric_limits<std::int32_t>::min(),
                         std::int32_t max = std::numeric_limits<std::int32_t>::max()) const;
    // An integer: non-zero is on.
    bool Switch(std::string_view section, std::string_view key, bool def) const;

    TSettingRule Rule() const { return FRule; }
    const TIniFile& Ini() const { return FIni; }

private:
    // Throws (Strict), or tells the fallback once (Fallback).
    void Unusable(std::string_view section, std::string_view key, const std::string& value,
                  std::string_view why, const std::string& def) const;

    TIniFile FIni;
    TSettingRule FRule;
};

// Why the settings file cannot be read as settings: "missing", "empty" (no section),
// "unreadable: <reason>"; empty when it can.
std::string SettingsFileProblem(const std::string& fileName);
