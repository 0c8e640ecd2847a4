// SPDX-License-Identifier: Apache-2.0
#pragma once
// Each setting key written once. A settings object lists its keys in one key
// table, a function over a key visitor; Load runs it with TIniKeyReader, Save
// with TIniKeyWriter. The table's order is the order Save writes the keys in;
// reads match section and key names without regard to letter case, so the
// section's spelling in the table is the one a write adds to a file. A
// load-only key is read by Load and never written by Save: a setting that is
// edited in the file only, so a save never adds it nor undoes a hand edit.
//
// Reads go through one TSettingReader (SettingReaderUnit.h): the table's keys by
// the rule the reader is made with (TSettingRule::Strict for a table of this
// project's own keys, Fallback for the original ones); load-only keys are all this
// project's own and read strictly.

#include "settings/IniFileUnit.h"
#include "settings/SettingReaderUnit.h"

#include <cstdint>
#include <string>
#include <string_view>

class TIniKeyReader {
public:
    TIniKeyReader(const std::string& fileName, TSettingRule rule)
        : FReader(fileName, rule), FStrict(fileName, TSettingRule::Strict) {}

    void Text(const char* section, const char* key, std::string& value, std::string_view def) const {
        value = FReader.Text(section, key, def);
    }
    void Integer(const char* section, const char* key, std::int32_t& value, std::int32_t def) const {
        value = FReader.Integer(section, key, def);
    }
    // A wider value kept in 32 bits: sign-extended on read.
    void Integer(const char* section, const char* key, std::int64_t& value, std::int32_t def) const {
        value = FReader.Integer(section, key, def);
    }
    void Bool(const char* section, const char* key, bool& value, bool def) const {
        value = FReader.Switch(section, key, def);
    }
    void LoadOnlyText(const char* section, const char* key, std::string& value, std::string_view def) const {
        value = FStrict.Text(section, key, def);
    }
    void LoadOnlyInteger(const char* section, const char* key, std::int32_t& value, std::int32_t def) const {
        value = FStrict.Integer(section, key, def);
    }

private:
    TSettingReader FReader;
    TSettingReader FStrict;
};

// Throws EIniWriteError when a key cannot be written; the keys before it stay written.
class TIniKeyWriter {
public:
    explicit TIniKeyWriter(std::string fileName) : FIni(std::move(fileName)) {}

    void Text(const char* section, const char* key, const std::string& value,
              std::string_view /*def*/) const {
        FIni.WriteString(section, key, value);
    }
    void Integer(const char* section, const char* key, std::int32_t value, std::int32_t /*def*/) const {
        FIni.WriteInteger(section, key, value);
    }
    // A wider value kept in 32 bits: its low 32 bits are written.
    void Integer(const char* section, const char* key, std::int64_t value, std::int32_t /*def*/) const {
        FIni.WriteInteger(section, key, static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
    }
    void Bool(const char* section, const char* key, bool value, bool /*def*/) const {
        FIni.WriteBool(section, key, value);
    }
    void LoadOnlyText(const char*, const char*, const std::string&, std::string_view) const {}
    void LoadOnlyInteger(const char*, const char*, std::int32_t, std::int32_t) const {}

private:
    TIniFile FIni;
};
