// SPDX-License-Identifier: Apache-2.0
// The date-time parsers: a request's date and time texts (read joined), the
// store's date-time text, and the minute shifts a request's times go through.

#include "base/DateTimeUnit.h"
#include "fuzz/FuzzSupport.h"
#include "records/DoorlockRecordManagerUnit.h"

#include <cmath>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>

namespace {

const char* const Format = "yyyy-mm-dd hh:nn:ss";

void CheckReadValue(TDateTime value, const std::string& text) {
    const TDateTimeParts parts = DecodeDateTime(value);
    FUZZ_CHECK(IsValidDateTimeParts(parts) && parts.MilliSecond == 0, text);
    // What was read formats and reads back to the same value.
    const std::optional<TDateTime> again = ParseDateTime(FormatDateTime(Format, value));
    FUZZ_CHECK(again && *again == value, text + " -> " + FormatDateTime(Format, value));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto minutes = input.ConsumeIntegral<std::int32_t>();
    const std::string date = input.ConsumeRandomLengthString(64);
    const std::string time = input.ConsumeRemainingBytesAsString();
    const std::string joined = date + " " + time;

    const std::optional<TDateTime> pair = ParseDateAndTime(date, time);
    const std::optional<TDateTime> text = ParseDateTime(joined);
    // The pair is the joined text; the joined text alone may also be a date without a time.
    FUZZ_CHECK(!pair || (text && *text == *pair), joined);
    if (pair) {
        CheckReadValue(*pair, joined);
        // A request's time shifted by a delay setting, as the handler does.
        const TDateTime shifted = IncMinute(*pair, minutes);
        FUZZ_CHECK(std::isfinite(shifted), joined);
        const long long days = std::llabs(static_cast<long long>(minutes)) / 1440;
        const int between = DaysBetween(*pair, shifted);
        FUZZ_CHECK(between >= days - 1 && between <= days + 1, joined + " " + std::to_string(minutes));
        FormatDateTime(Format, shifted);
    }
    if (text) {
        CheckReadValue(*text, joined);
    }

    // A date-time text stored in Client.mdb, as the store reads it.
    const TDateTime stored = DbTextToDateTime(joined);
    if (stored != 0) {
        FUZZ_CHECK(DbTextToDateTime(DateTimeToDbText(stored)) == stored, joined);
    }
    return 0;
}
