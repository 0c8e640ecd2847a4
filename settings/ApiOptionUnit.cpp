// SPDX-License-Identifier: Apache-2.0
#include "settings/ApiOptionUnit.h"

#include "settings/SettingKeysUnit.h"

namespace {

constexpr const char* Section = "ApiOption";

// Every key once, in the order a save would write them.
template <class TKeys, class TValues> void ApiOptionKeys(const TKeys& keys, TValues& v) {
    // Each call names the section, the key, the field to fill and the value used when the key is
    // absent; the reader decides how the file's text becomes that field.
    keys.Bool(Section, "Enabled", v.Enabled, false);
    keys.Text(Section, "ListenAddress", v.ListenAddress, "127.0.0.1");
    keys.Integer(Section, "Port", v.Port, 8443);
    keys.Text(Section, "CertFile", v.CertFile, "");
    keys.Text(Section, "KeyFile", v.KeyFile, "");
    keys.Integer(Section, "ReadTimeoutSeconds", v.ReadTimeoutSeconds, 30);
    keys.Integer(Section, "MaxBodyBytes", v.MaxBodyBytes, 65536);
}

} // namespace

TApiOptionValues LoadApiOption(const std::string& fileName) {
    TApiOptionValues values;
    // The reader is a temporary that lives until ApiOptionKeys returns, so it outlasts every key
    // it reads; values starts from the struct's own zero defaults.
    ApiOptionKeys(TIniKeyReader(fileName, TSettingRule::Strict), values);
    return values;
}
