// SPDX-License-Identifier: Apache-2.0
#pragma once
// The date-time value of the whole system: days since 1899-12-30 00:00 local
// time as a double, the fraction being the time of day. Zero means "no time".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

using TDateTime = double;

struct TDateTimeParts {
    int Year = 1899, Month = 12, Day = 30;
    int Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

// Calendar arithmetic only: no time zone is involved, the value is wall-clock time.
bool IsValidDateTimeParts(const TDateTimeParts& parts);
// Throws std::invalid_argument for out-of-range parts.
TDateTime EncodeDateTime(const TDateTimeParts& parts);
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int milliSecond = 0);
// Rounds to the millisecond, as the value's fraction cannot hold more.
TDateTimeParts DecodeDateTime(TDateTime value);

// The current local time. Reads go through one seam so tests can fix the clock.
TDateTime Now();
using TClockSource = std::function<TDateTime()>;
void SetClockForTesting(TClockSource source); // empty source restores the system clock

// Moves a time by whole minutes: (t * 1440 + n) / 1440; negative n goes back. The
// one minute shift of the system: 64 bits, so any 32-bit setting can be negated.
TDateTime IncMinute(TDateTime value, std::int64_t minutes);
TDateTime IncHour(TDateTime value, int hours);
TDateTime IncDay(TDateTime value, int days);
// Absolute difference in days with fraction, and the same cut toward zero.
double DaySpan(TDateTime a, TDateTime b);
int DaysBetween(TDateTime a, TDateTime b);

// Formats with Delphi-style tokens, letter case ignored: yyyy, yy, mm (month; minutes
// when it follows hh), dd, hh, nn, ss; text in double quotes is copied as it stands.
// "yyyy-mm-dd hh:nn:ss" gives 2008-07-15 09:05:07.
std::string FormatDateTime(std::string_view pattern, TDateTime value);

// Joins the date text, one blank and the time text and reads the result as one date-time
// "YYYY-M-D H:M[:S]": a four-digit year, one- or two-digit month, day, hour and minute,
// optional seconds, every field range-checked; so the whole date-time may also stand in
// either text with the other empty. Anything else yields nothing.
std::optional<TDateTime> ParseDateAndTime(std::string_view date, std::string_view time);
// Reads "Y-M-D H:M[:S]" (one blank between date and time) or the date alone, the same rules as above.
std::optional<TDateTime> ParseDateTime(std::string_view text);
