// SPDX-License-Identifier: Apache-2.0
#include "devices/BaseDoorlockUnit.h"

#include <cstdio>

std::int64_t RoomKeyCardNo(const TDoorCardContents& card) {
    // Each part is a byte of the card: at most 3 digits, 15 in all, within 64 bits.
    char digits[64];
    std::snprintf(digits, sizeof digits, "%02d%02d%02d%02d%02d%02d", card.Building, card.Floor, card.Room,
                  card.CheckInYear % 100, card.CheckInMonth, card.CheckInDay);
    return std::stoll(digits);
}

bool TBaseDoorlock::WriteCard(const std::string&, const std::string&, const std::string&, const std::string&,
                              const std::string&, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                              std::int64_t&) {
    return false;
}

bool TBaseDoorlock::ReadCard(std::int64_t&) {
    return false;
}

bool TBaseDoorlock::ReadCardContents(TDoorCardContents&) {
    return false;
}
