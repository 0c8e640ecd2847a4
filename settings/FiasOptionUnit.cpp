// SPDX-License-Identifier: Apache-2.0
#include "settings/FiasOptionUnit.h"

#include "base/TextUnit.h"
#include "keys/FiasRoomMapUnit.h"
#include "settings/SettingKeysUnit.h"

namespace {

constexpr const char* Section = "FiasOption";

// Every key once, in the order a save would write them.
template <class TKeys, class TValues> void FiasOptionKeys(const TKeys& keys, TValues& v) {
    keys.Bool(Section, "Enabled", v.Enabled, false);
    keys.Text(Section, "Host", v.Host, "127.0.0.1");
    keys.Integer(Section, "Port", v.Port, 5010);
    keys.Integer(Section, "AliveSeconds", v.AliveSeconds, 60);
    keys.Integer(Section, "BusySeconds", v.BusySeconds, 20);
    keys.Text(Section, "CheckOutTime", v.CheckOutTime, "12:00");
    keys.Text(Section, "DefaultBuilding", v.DefaultBuilding, "00");
    keys.Text(Section, "Encoding", v.Encoding, "UTF-8");
}

} // namespace

TFiasOptionValues LoadFiasOption(const std::string& fileName) {
    TFiasOptionValues values;
    FiasOptionKeys(TIniKeyReader(fileName, TSettingRule::Strict), values);
    const TIniFile ini(fileName);
    values.RoomMap = ini.ReadSection("FiasRoomMap");
    values.Encoders = ini.ReadSection("FiasEncoders");
    // A line that cannot be used is refused as any value of this project's keys is.
    for (const auto& [room, codes] : values.RoomMap) {
        if (!RoomMapCodes(codes)) {
            throw ESettingError("FiasRoomMap", room, codes, "not BBFFRR (six digits)");
        }
    }
    for (const auto& [kc, port] : values.Encoders) {
        if (TrimView(port).empty()) {
            throw ESettingError("FiasEncoders", kc, port, "no port");
        }
    }
    return values;
}
