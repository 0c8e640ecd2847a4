// SPDX-License-Identifier: Apache-2.0
#include "devices/BaseMemberUnit.h"

// The base member device has no card: both calls report failure, and ReadCard leaves its out texts
// unwritten.
bool TBaseMember::WriteCard(const char*, const char*, const char*, const char*, std::int32_t) {
    return false;
}

bool TBaseMember::ReadCard(bool, const char*&, const char*&, const char*&, const char*&, const char*&,
                           std::int32_t) {
    return false;
}
