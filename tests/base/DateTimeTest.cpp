// SPDX-License-Identifier: Apache-2.0
#include "base/DateTimeUnit.h"

#include <gtest/gtest.h>

namespace {

// The whole part of a TDateTime counts days from 1899-12-30, which encodes as 0.0, and the
// fraction is the time of day, so noon on day 39644 gives 39644.5.
TEST(DateTime, EncodesAndDecodesAroundTheEpoch) {
    EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 30), 0.0);
    EXPECT_DOUBLE_EQ(EncodeDateTime(1900, 1, 1), 2.0);
    EXPECT_DOUBLE_EQ(EncodeDateTime(2008, 7, 15, 12), 39644.5);
    // The last millisecond of a leap day must decode back to every part unchanged, so the fraction
    // keeps millisecond precision and does not round up into the next day.
    const TDateTimeParts p = DecodeDateTime(EncodeDateTime(2008, 2, 29, 23, 59, 59, 999));
    EXPECT_EQ(std::tie(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.MilliSecond),
              std::make_tuple(2008, 2, 29, 23, 59, 59, 999));
    // An impossible date throws std::invalid_argument instead of rolling over into the next month.
    EXPECT_THROW(EncodeDateTime(2008, 2, 30), std::invalid_argument);
}

// Tokens match in either case; mm is the month unless an hour token comes before it, and text in
// double quotes is copied as it stands.
TEST(DateTime, FormatsWithDelphiTokens) {
    const TDateTime t = EncodeDateTime(2008, 7, 5, 9, 5, 7);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss ", t), "2008-07-05 09:05:07 ");
    EXPECT_EQ(FormatDateTime("YYYY-MM-DD HH:NN:SS", t), "2008-07-05 09:05:07");
    EXPECT_EQ(FormatDateTime("yyyymmdd", t), "20080705");
    EXPECT_EQ(FormatDateTime("hh:mm", t), "09:05"); // mm after hh is minutes
    EXPECT_EQ(FormatDateTime("yy\"年\"mm\"月\"", t), "08年07月");
}

TEST(DateTime, MinuteShiftDaySpanAndWholeDays) {
    const TDateTime in = EncodeDateTime(2008, 7, 15, 14, 0, 0);
    // Traced: 14:00 minus 30 minutes is 13:30, and 600 minutes is ten hours, which passes midnight
    // into the next day at 00:00.
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", IncMinute(in, -30)), "2008-07-15 13:30:00");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", IncMinute(in, 600)), "2008-07-16 00:00:00");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", IncMinute(in, 0)), "2008-07-15 14:00:00");

    struct Case {
        TDateTime CheckIn, CheckOut;
        int Days;
    };
    // DaysBetween counts whole days only, in either order: 14:00 to noon the next day is 22 hours
    // and gives 0, while 10:00 to noon the next day is 26 hours and gives 1.
    const Case cases[] = {
        {EncodeDateTime(2008, 2, 5, 14), EncodeDateTime(2008, 2, 6, 12), 0},
        {EncodeDateTime(2008, 2, 5, 10), EncodeDateTime(2008, 2, 6, 12), 1},
        {EncodeDateTime(2008, 2, 5, 10), EncodeDateTime(2008, 2, 5, 10), 0},
        {EncodeDateTime(2008, 2, 6, 12), EncodeDateTime(2008, 2, 5, 0), 1}, // check-out before check-in
        {EncodeDateTime(2008, 2, 5, 0), EncodeDateTime(2008, 2, 7, 0), 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DaysBetween(c.CheckIn, c.CheckOut), c.Days)
            << FormatDateTime("yyyy-mm-dd hh:nn", c.CheckIn);
        EXPECT_DOUBLE_EQ(DaySpan(c.CheckIn, c.CheckOut), DaySpan(c.CheckOut, c.CheckIn));
    }
}

TEST(DateTime, ParsesRequestDateAndTimePairs) {
    struct Case {
        const char* Date;
        const char* Time;
        const char* Expected; // nullptr: must fail
    };
    // Leading zeros and seconds are optional, but the day must exist in that year, the hour must
    // be under 24, minutes and seconds under 60, and only '-' and ':' separate the parts.
    const Case cases[] = {
        {"2008-7-5", "9:30", "2008-07-05 09:30:00"},
        {"2008-07-15", "14:00:00", "2008-07-15 14:00:00"},
        {"2008-07-15", "23:59:59", "2008-07-15 23:59:59"},
        {"2008-02-29", "0:0", "2008-02-29 00:00:00"},
        {"2008-02-30", "10:00", nullptr},
        {"2007-02-29", "10:00", nullptr},
        {"2008-13-01", "10:00", nullptr},
        {"2008-07-15", "24:00", nullptr},
        {"2008-07-15", "12:60", nullptr},
        {"2008-07-15", "12:00:60", nullptr},
        {"2008/07/15", "12:00", nullptr},
        {"2008-07-15", "12", nullptr},
        {"2008-07-15", "", nullptr},
        {"", "12:00", nullptr},
        {"2008-007-15", "12:00", nullptr},
        {"2008-07-15", "12:00:00:00", nullptr},
        {"2008-07-x5", "12:00", nullptr},
        // The joined text is read: the whole date-time in either child, the other empty.
        {"2008-07-15 14:00:00", "", "2008-07-15 14:00:00"},
        {"2008-7-5 9:30", "", "2008-07-05 09:30:00"},
        {"", "2008-07-15 14:00", "2008-07-15 14:00:00"},
        {" 2008-07-15 ", " 14:00 ", "2008-07-15 14:00:00"},
        {"2008-07-15 14:00", "00", nullptr},
        {"2008-07-15 14:00", "14:00", nullptr},
        {"2008-07-15 25:00", "", nullptr},
    };
    // Failing cases check only that nothing came back; passing ones are printed in a fixed padded
    // form, so 9:30 and 09:30 compare alike.
    for (const Case& c : cases) {
        const std::optional<TDateTime> t = ParseDateAndTime(c.Date, c.Time);
        if (c.Expected == nullptr) {
            EXPECT_FALSE(t) << c.Date << ' ' << c.Time;
        } else {
            // ASSERT ends the test on an empty result, so the next line never dereferences an
            // empty optional.
            ASSERT_TRUE(t) << c.Date << ' ' << c.Time;
            EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", *t), c.Expected);
        }
    }
    ASSERT_TRUE(ParseDateTime("2008-06-15 12:45:09"));
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", *ParseDateTime("2008-06-15 12:45:09")),
              "2008-06-15 12:45:09");
    EXPECT_FALSE(ParseDateTime("tomorrow"));
}

TEST(DateTime, ClockSeamFixesNow) {
    const TDateTime fixed = EncodeDateTime(2008, 6, 15, 13, 45, 9);
    // The lambda replaces the clock that Now() reads; an empty function afterwards brings back a
    // clock that reads far past the fixed instant.
    SetClockForTesting([fixed] { return fixed; });
    EXPECT_DOUBLE_EQ(Now(), fixed);
    SetClockForTesting({});
    EXPECT_GT(Now(), EncodeDateTime(2020, 1, 1));
}

} // namespace
