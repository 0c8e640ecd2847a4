// SPDX-License-Identifier: Apache-2.0
#include "settings/PasswordUnit.h"

#include <mutex>
#include <sodium.h>
#include <stdexcept>

namespace {
void InitSodium() {
    // If the lambda throws, call_once leaves the flag unset, so the next call tries sodium_init
    // again.
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) {
            throw std::runtime_error("libsodium could not be initialised");
        }
    });
}
} // namespace

bool IsHashedPassword(std::string_view stored) {
    return stored.starts_with("$argon2id$");
}

std::string HashPassword(std::string_view password) {
    InitSodium();
    // crypto_pwhash_STRBYTES holds the longest string crypto_pwhash_str writes, terminator
    // included; the return copies it up to that zero.
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        throw std::runtime_error("Out of memory while hashing the password");
    }
    return out;
}

bool CheckPassword(std::string_view entered, std::string_view stored) {
    if (!IsHashedPassword(stored)) {
        // The length test comes first because sodium_memcmp compares only equal sizes, and it
        // compares in time independent of where the bytes differ. An empty stored value matches
        // only an empty entry.
        return entered.size() == stored.size() &&
               (stored.empty() || sodium_memcmp(entered.data(), stored.data(), stored.size()) == 0);
    }
    InitSodium();
    const std::string hash(stored); // crypto_pwhash_str_verify wants a zero-terminated string
    return crypto_pwhash_str_verify(hash.c_str(), entered.data(), entered.size()) == 0;
}
