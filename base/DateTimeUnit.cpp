// SPDX-License-Identifier: Apache-2.0
#include "base/DateTimeUnit.h"

#include "base/TextUnit.h"

#include <cmath>
#include <ctime>
#include <mutex>
#include <stdexcept>

namespace {

constexpr double MsPerDay = 86400000.0;

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day always falls at its end: 2000-02-29 is the last day of year 1999.
    y -= m <= 2;
    // An era is 400 years; subtracting 399 first makes the division floor rather than truncate for
    // negative years.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from 1 March: (153 * months since March + 2) / 5 sums the month
    // lengths 31, 30, 31, 30, 31 and so on.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 Gregorian years; subtracting 719468 puts 1970-01-01 at
    // day 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, int& year, int& month, int& day) {
    // The inverse of DaysFromCivil: it shifts back to the March-based count, then peels off eras,
    // years of the era and days of the year.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Months 1 and 2 belong to the next calendar year of the March-based year.
    year = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (month <= 2));
}

// This is negative (-25569), so subtracting it puts 1899-12-30 at day 0 and 1970-01-01 at 25569.
const long long EpochDays = DaysFromCivil(1899, 12, 30);

bool IsLeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1..12. February has 29 days in 2000 and 2024, but 28 in 1900.
    return m == 2 && IsLeapYear(y) ? 29 : days[m - 1];
}

// Now() holds this lock while it calls the source, so a source must not call Now() or
// SetClockForTesting().
std::mutex ClockLock;
TClockSource ClockSource;

TDateTime SystemNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    // A leap second (tm_sec 60) is held at 59 because IsValidDateTimeParts rejects 60 and
    // EncodeDateTime would throw; nanoseconds are cut to whole milliseconds.
    return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec > 59 ? 59 : local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

std::string Pad(int value, int width) {
    // The sign stays outside the width: Pad(-5, 2) gives "-05".
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (static_cast<int>(digits.size()) < width) {
        digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    }
    return value < 0 ? "-" + digits : digits;
}

bool StartsWithNoCase(std::string_view text, std::size_t pos, std::string_view token) {
    // token must be lowercase; only the text's ASCII capitals are folded, so "YYYY" and "yyyy"
    // match alike.
    if (text.size() - pos < token.size()) {
        return false;
    }
    for (std::size_t i = 0; i < token.size(); ++i) {
        char c = text[pos + i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != token[i]) {
            return false;
        }
    }
    return true;
}

// Splits text at sep into fields of 1..maxDigits decimal digits each.
bool ReadFields(std::string_view text, char sep, int* fields, int minCount, int maxCount,
                const int* maxDigits) {
    int count = 0;
    std::size_t pos = 0;
    while (true) {
        // A field beyond maxCount fails the whole text: "1:2:3:4" as a time.
        if (count == maxCount) {
            return false;
        }
        std::size_t end = text.find(sep, pos);
        std::string_view field =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // An empty field ("12::30", a trailing separator) or one with too many digits fails.
        if (field.empty() || static_cast<int>(field.size()) > maxDigits[count]) {
            return false;
        }
        int value = 0;
        for (char c : field) {
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        fields[count++] = value;
        if (end == std::string_view::npos) {
            break;
        }
        pos = end + 1;
    }
    // Fields that were not read keep the caller's values: the time "9:05" leaves f[2] at 0
    // seconds.
    return count >= minCount;
}

std::optional<TDateTimeParts> ParseDatePart(std::string_view date) {
    static const int digits[] = {4, 2, 2};
    int f[3] = {};
    date = TrimView(date);
    // The year is written in full: "08-7-5" must not become the year 8.
    if (!ReadFields(date, '-', f, 3, 3, digits) || date.find('-') != 4) {
        return std::nullopt;
    }
    TDateTimeParts parts;
    parts.Year = f[0];
    parts.Month = f[1];
    parts.Day = f[2];
    parts.Hour = parts.Minute = parts.Second = 0;
    // The date is checked with a zero time, so "2023-02-29" and "2008-13-01" yield nothing.
    if (parts.Year < 1 || !IsValidDateTimeParts(parts)) {
        return std::nullopt;
    }
    return parts;
}

bool ParseTimePart(std::string_view time, TDateTimeParts& parts) {
    static const int digits[] = {2, 2, 2};
    int f[3] = {};
    // Two or three fields of at most two digits: "9:5" reads as 09:05:00.
    if (!ReadFields(TrimView(time), ':', f, 2, 3, digits)) {
        return false;
    }
    parts.Hour = f[0];
    parts.Minute = f[1];
    parts.Second = f[2];
    return IsValidDateTimeParts(parts);
}

// "Y-M-D H:M[:S]", the first blank parting date and time; the date alone when the time is not required.
std::optional<TDateTime> ParseJoinedDateTime(std::string_view text, bool timeRequired) {
    text = TrimView(text);
    // Only the first blank separates date from time; blanks around either part are trimmed by the
    // part parsers.
    const std::size_t blank = text.find(' ');
    std::optional<TDateTimeParts> parts = ParseDatePart(text.substr(0, blank));
    if (!parts) {
        return std::nullopt;
    }
    // Without a blank this fails only when a time is required; with one, the text after it must be
    // a valid time.
    if (blank == std::string_view::npos ? timeRequired : !ParseTimePart(text.substr(blank + 1), *parts)) {
        return std::nullopt;
    }
    return EncodeDateTime(*parts);
}

} // namespace

bool IsValidDateTimeParts(const TDateTimeParts& p) {
    return p.Year >= 1 && p.Year <= 9999 && p.Month >= 1 && p.Month <= 12 && p.Day >= 1 &&
           p.Day <= DaysInMonth(p.Year, p.Month) && p.Hour >= 0 && p.Hour < 24 && p.Minute >= 0 &&
           p.Minute < 60 && p.Second >= 0 && p.Second < 60 && p.MilliSecond >= 0 && p.MilliSecond < 1000;
}

TDateTime EncodeDateTime(const TDateTimeParts& p) {
    if (!IsValidDateTimeParts(p)) {
        throw std::invalid_argument("Invalid date or time");
    }
    const double days = static_cast<double>(
        DaysFromCivil(p.Year, static_cast<unsigned>(p.Month), static_cast<unsigned>(p.Day)) - EpochDays);
    // For 09:05:07 this is 32,707,000 ms, or about 0.3786 of a day.
    const double fraction = ((p.Hour * 60.0 + p.Minute) * 60.0 + p.Second) * 1000.0 + p.MilliSecond;
    // Before the epoch the fraction still counts forward from midnight.
    return days >= 0 ? days + fraction / MsPerDay : days - fraction / MsPerDay;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int milliSecond) {
    return EncodeDateTime(TDateTimeParts{year, month, day, hour, minute, second, milliSecond});
}

TDateTimeParts DecodeDateTime(TDateTime value) {
    // Truncating toward zero keeps the fraction as the time of day on either side of the epoch:
    // -1.25 gives day -1 (1899-12-29) at 06:00.
    double whole = std::trunc(value);
    long long ms = std::llround(std::fabs(value - whole) * MsPerDay);
    long long days = static_cast<long long>(whole);
    // Rounding can reach a whole day (a fraction of 0.99999999999); the surplus carries into the
    // next day, away from zero for negative values.
    if (ms >= static_cast<long long>(MsPerDay)) {
        ms -= static_cast<long long>(MsPerDay);
        days += value >= 0 ? 1 : -1;
    }
    TDateTimeParts parts;
    // Adding EpochDays back turns days since 1899-12-30 into days since 1970 for CivilFromDays.
    CivilFromDays(days + EpochDays, parts.Year, parts.Month, parts.Day);
    parts.MilliSecond = static_cast<int>(ms % 1000);
    parts.Second = static_cast<int>(ms / 1000 % 60);
    parts.Minute = static_cast<int>(ms / 60000 % 60);
    parts.Hour = static_cast<int>(ms / 3600000);
    return parts;
}

TDateTime Now() {
    std::lock_guard lock(ClockLock);
    // With no source set, the local system clock is read.
    return ClockSource ? ClockSource() : SystemNow();
}

void SetClockForTesting(TClockSource source) {
    std::lock_guard lock(ClockLock);
    ClockSource = std::move(source);
}

TDateTime IncMinute(TDateTime value, std::int64_t minutes) {
    // IncMinute(1.0, 90) = (1440 + 90) / 1440 = 1.0625, which is 01:30 on 1899-12-31.
    return (value * 1440.0 + static_cast<double>(minutes)) / 1440.0;
}
TDateTime IncHour(TDateTime value, int hours) {
    return (value * 24.0 + hours) / 24.0;
}
TDateTime IncDay(TDateTime value, int days) {
    return value + days;
}

double DaySpan(TDateTime a, TDateTime b) {
    return std::fabs(a - b);
}

int DaysBetween(TDateTime a, TDateTime b) {
    // A hair of tolerance so that exact whole days stored as doubles are not lost.
    return static_cast<int>(std::trunc(DaySpan(a, b) + 0.5 / MsPerDay));
}

std::string FormatDateTime(std::string_view pattern, TDateTime value) {
    const TDateTimeParts p = DecodeDateTime(value);
    std::string out;
    bool afterHour = false;
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern[i] == '"') {
            // A quote with no closing one copies the rest of the pattern.
            const std::size_t end = pattern.find('"', i + 1);
            out.append(
                pattern.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
            i = end == std::string_view::npos ? pattern.size() : end + 1;
            continue;
        }
        // Longer tokens are tried first, so "yyyy" is not read as two "yy"; a lone "y" or "m"
        // falls through to the literal copy below.
        if (StartsWithNoCase(pattern, i, "yyyy")) {
            out += Pad(p.Year, 4), i += 4, afterHour = false;
        } else if (StartsWithNoCase(pattern, i, "yy")) {
            out += Pad(p.Year % 100, 2), i += 2, afterHour = false;
        } else if (StartsWithNoCase(pattern, i, "mm")) {
            // afterHour survives literal characters but not other tokens, so "hh:mm" gives minutes
            // and "yyyy-mm" gives the month.
            out += Pad(afterHour ? p.Minute : p.Month, 2), i += 2, afterHour = false;
        } else if (StartsWithNoCase(pattern, i, "dd")) {
            out += Pad(p.Day, 2), i += 2, afterHour = false;
        } else if (StartsWithNoCase(pattern, i, "hh")) {
            out += Pad(p.Hour, 2), i += 2, afterHour = true;
        } else if (StartsWithNoCase(pattern, i, "nn")) {
            out += Pad(p.Minute, 2), i += 2, afterHour = false;
        } else if (StartsWithNoCase(pattern, i, "ss")) {
            out += Pad(p.Second, 2), i += 2, afterHour = false;
        } else if (StartsWithNoCase(pattern, i, "zzz")) {
            out += Pad(p.MilliSecond, 3), i += 3, afterHour = false;
        } else {
            out += pattern[i++];
        }
    }
    return out;
}

std::optional<TDateTime> ParseDateAndTime(std::string_view date, std::string_view time) {
    // Joining lets either text carry the whole date-time, since blanks at either end are trimmed.
    std::string joined(date);
    joined += ' ';
    joined += time;
    return ParseJoinedDateTime(joined, true);
}

std::optional<TDateTime> ParseDateTime(std::string_view text) {
    return ParseJoinedDateTime(text, false);
}
