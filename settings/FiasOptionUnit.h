// SPDX-License-Identifier: Apache-2.0
#pragma once
// Settings of the FIAS key interface: [FiasOption] (the link and the key rules),
// [FiasRoomMap] (RN=BBFFRR) and [FiasEncoders] (KC=PortName), read once when the
// link starts. No dialog changes them.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct TFiasOptionValues {
    bool Enabled = false;
    std::string Host;              // the PMS's FIAS server
    std::int32_t Port = 0;         // its port
    std::int32_t AliveSeconds = 0; // quiet this long: send LA; twice as long: the link is lost
    std::int32_t BusySeconds = 0;  // a key request waits this long for its encoder, then BY
    std::string CheckOutTime;      // "hh:mm[:ss]" when a KR has no DT
    std::string DefaultBuilding;   // building code of a room without a [FiasRoomMap] line
    std::string Encoding;          // how the PMS encodes texts: UTF-8, GB18030 or Windows-1252
    // Lines of the two sections as written (key, value), in file order.
    std::vector<std::pair<std::string, std::string>> RoomMap;
    std::vector<std::pair<std::string, std::string>> Encoders;
};

// Every key with its default (Enabled 0, Host 127.0.0.1, Port 5010, AliveSeconds 60,
// BusySeconds 20, CheckOutTime 12:00, DefaultBuilding 00, Encoding UTF-8) and both sections.
// A [FiasOption] value, a room map line that is not six digits or an encoder line without a
// port throws ESettingError.
TFiasOptionValues LoadFiasOption(const std::string& fileName);
