// SPDX-License-Identifier: Apache-2.0
#pragma once
// Stored form of the administrator password: libsodium's crypto_pwhash_str
// (Argon2id, interactive limits), which starts with "$argon2id$". A stored value
// without that marker is a plain password. Letter case always counts.

#include <string>
#include <string_view>

std::string HashPassword(std::string_view password);
bool CheckPassword(std::string_view entered, std::string_view stored);
bool IsHashedPassword(std::string_view stored);
