// SPDX-License-Identifier: Apache-2.0
#include "records/DbDateTimeUnit.h"

#include <optional>

std::string DateTimeToDbText(TDateTime value) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", value);
}

TDateTime DbTextToDateTime(const std::string& text) {
    // Any text ParseDateTime cannot read comes back as zero, the same as an empty time.
    const std::optional<TDateTime> value = ParseDateTime(text);
    return value ? *value : 0;
}
