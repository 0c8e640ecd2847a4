// SPDX-License-Identifier: Apache-2.0
#pragma once
// An address the test writes as text; a text that is not one fails the test loudly.

#include "net/PeerAccessUnit.h"

#include <optional>
#include <stdexcept>
#include <string>

inline TIpAddress Address(const std::string& text) {
    const std::optional<TIpAddress> address = ParseIpAddress(text);
    if (!address) {
        throw std::invalid_argument("test address " + text);
    }
    return *address;
}
