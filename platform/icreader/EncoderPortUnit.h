// SPDX-License-Identifier: Apache-2.0
#pragma once
// The encoder driver's port names: a name with '/' is a device path; otherwise the
// name inside $ICREADER_PORT_DIR when set; otherwise COMn is /dev/ttyS(n-1). The
// stand-in driver opens what this names, and Korvane probes the same device when it
// tells the operator why a card operation failed.

#include <cstdlib>
#include <string>
#include <string_view>

// The device path of a port name; empty when the name names no port.
inline std::string EncoderPortPath(std::string_view name) {
    if (name.empty()) {
        return {};
    }
    if (name.find('/') != std::string_view::npos) {
        return std::string(name);
    }
    if (const char* dir = std::getenv("ICREADER_PORT_DIR"); dir != nullptr && *dir != '\0') {
        std::string path(dir);
        if (path.back() != '/') {
            path.push_back('/');
        }
        return path + std::string(name);
    }
    if (name.size() < 4 || (name[0] != 'C' && name[0] != 'c') || (name[1] != 'O' && name[1] != 'o') ||
        (name[2] != 'M' && name[2] != 'm')) {
        return {};
    }
    long number = 0;
    for (const char c : name.substr(3)) {
        if (c < '0' || c > '9' || number > 999) {
            return {};
        }
        number = number * 10 + (c - '0');
    }
    if (number < 1) {
        return {};
    }
    return "/dev/ttyS" + std::to_string(number - 1);
}
