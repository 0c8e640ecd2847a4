// SPDX-License-Identifier: Apache-2.0
#include "devices/BaseDoorlockUnit.h"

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
