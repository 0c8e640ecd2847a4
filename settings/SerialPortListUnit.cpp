// SPDX-License-Identifier: Apache-2.0
#include "settings/SerialPortListUnit.h"

#include "base/NumberTextUnit.h"
#include "base/TextUnit.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

namespace {

namespace fs = std::filesystem;

// Empty unless a test sets it, so the dialog lists the machine's own devices under "/".
std::string DeviceRoot;

// The index in this array is the first sort key: every ttyS port comes before every ttyUSB port,
// and those before every ttyACM port.
const std::array<std::string_view, 3> Families = {"ttyS", "ttyUSB", "ttyACM"};

// A device that can be opened as a serial port: a character device (through links).
bool IsCharacterDevice(const fs::path& path) {
    std::error_code error;
    // With the error_code overload, a missing or unreachable path gives false instead of throwing;
    // a link is followed to its device.
    return fs::is_character_file(path, error);
}

// The kernel makes a ttyS node for every 16550 slot; "type" 0 says no UART answers there.
bool HasUart(const fs::path& sys, const std::string& name) {
    std::ifstream type(sys / "class" / "tty" / name / "type");
    // A root without sysfs, such as a test's folder, has no type file, so the port is kept.
    if (!type) {
        return true; // nothing known against it
    }
    std::stringstream text;
    text << type.rdbuf();
    // Trim drops the trailing newline: "0\n" drops the port, "4\n" keeps it.
    return Trim(text.str()) != "0";
}

} // namespace

std::vector<TSerialPort> ExistingSerialPorts(const std::string& root) {
    // Root "/tmp/t" gives /tmp/t/dev and /tmp/t/sys.
    const fs::path base = root.empty() ? fs::path("/") : fs::path(root);
    const fs::path dev = base / "dev";
    const fs::path sys = base / "sys";

    // (family, number, path)
    std::vector<std::tuple<std::size_t, std::int32_t, std::string>> numbered;
    std::error_code error;
    // The first error ends the walk; a missing dev folder gives an empty list, not an exception.
    for (fs::directory_iterator it(dev, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        for (std::size_t family = 0; family < Families.size(); ++family) {
            const std::string_view prefix = Families[family];
            std::int32_t number = 0;
            // The name must be longer than the prefix, start with it and have a digit right after
            // it. "ttyS12" is family 0 with number 12; "ttyS" alone and "ttySAC0" are skipped.
            if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
                name[prefix.size()] < '0' || name[prefix.size()] > '9' ||
                !TryParseDecimalInteger(std::string_view(name).substr(prefix.size()), number) || number < 0) {
                continue;
            }
            // Only ttyS nodes are checked against sysfs; USB nodes exist only while their adapter
            // does.
            if (IsCharacterDevice(it->path()) && (family != 0 || HasUart(sys, name))) {
                numbered.emplace_back(family, number, it->path().string());
            }
        }
    }
    // Tuples sort by family, then numerically by number, so ttyS2 comes before ttyS10, unlike a
    // sort by text.
    std::sort(numbered.begin(), numbered.end());
    std::vector<TSerialPort> ports;
    ports.reserve(numbered.size());
    for (const auto& entry : numbered) {
        ports.push_back({std::get<2>(entry), {}});
    }

    std::vector<TSerialPort> stable;
    error.clear();
    for (fs::directory_iterator it(dev / "serial" / "by-id", error), end; !error && it != end;
         it.increment(error)) {
        if (!IsCharacterDevice(it->path())) {
            continue; // a link to a device that went away
        }
        std::error_code targetError;
        const fs::path target = fs::canonical(it->path(), targetError);
        // When the link cannot be resolved, the stable name is still listed, with an empty Target.
        stable.push_back({it->path().string(), targetError ? std::string() : target.string()});
    }
    std::sort(stable.begin(), stable.end(),
              [](const TSerialPort& left, const TSerialPort& right) { return left.Path < right.Path; });
    // Stable names follow the numbered devices, sorted among themselves by their text alone.
    ports.insert(ports.end(), stable.begin(), stable.end());
    return ports;
}

const std::string& SerialDeviceRoot() {
    return DeviceRoot;
}

void SetSerialDeviceRootForTesting(std::string root) {
    DeviceRoot = std::move(root);
}
