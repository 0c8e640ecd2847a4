// SPDX-License-Identifier: Apache-2.0
#include "encoder/CardLayoutUnit.h"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace {

struct TDecodeCase {
    const char* Name;
    std::string Card; // 20 bytes
    int Type;
    bool Lost;
    int Area, Building, Floor, Room;
    TCardTime CheckIn;
    TCardTime CheckOut;
    int IssueCount;
    std::int64_t CardNo;
};

// Bytes 0-9 as given, 10-18 zero, byte 19 the issue count.
std::string Card(const std::string& first10, const std::string& byte19) {
    // 20 hex digits for bytes 0-9, 18 zero digits for bytes 10-18 and 2 for byte 19 make 40
    // characters, two hex digits per byte.
    return first10 + std::string(18, '0') + byte19;
}

TEST(CardLayout, DecodesEveryField) {
    // The read-side number joins building, floor and room unpadded, then the check-in year, month
    // and day as two digits each. Building 8, floor 12, room 1 on 08-02-05 give
    // "8"+"12"+"1"+"080205", that is 8121080205. Building 0, floor 1, room 1 give "011080205",
    // read as 11080205. The lower case row shows hex digits are read in either case, its byte "1e"
    // giving issue count 30.
    const TDecodeCase cases[] = {
        {"worked example",
         Card("30220601208AE780208C", "05"),
         3,
         false,
         1,
         8,
         12,
         1,
         {8, 2, 5, 14, 30, 0},
         {8, 2, 6, 0, 0, 0},
         5,
         8121080205},
        {"lower case",
         Card("30220601208ae780208c", "1e"),
         3,
         false,
         1,
         8,
         12,
         1,
         {8, 2, 5, 14, 30, 0},
         {8, 2, 6, 0, 0, 0},
         30,
         8121080205},
        {"building 0 floor 1 room 1",
         Card("30200081208AE780208C", "01"),
         3,
         false,
         1,
         0,
         1,
         1,
         {8, 2, 5, 14, 30, 0},
         {8, 2, 6, 0, 0, 0},
         1,
         11080205},
        {"area 8",
         Card("31020601208AE780208C", "01"),
         3,
         false,
         8,
         8,
         12,
         1,
         {8, 2, 5, 14, 30, 0},
         {8, 2, 6, 0, 0, 0},
         1,
         8121080205},
        {"area 15, lost",
         Card("33E20601208AE780208C", "01"),
         3,
         true,
         15,
         8,
         12,
         1,
         {8, 2, 5, 14, 30, 0},
         {8, 2, 6, 0, 0, 0},
         1,
         8121080205},
        {"every bit set",
         Card("FFFFFFFFFFFFFFFFFFFF", "FF"),
         15,
         true,
         15,
         127,
         127,
         127,
         {63, 15, 31, 31, 63, 63},
         {63, 15, 31, 0, 0, 0},
         255,
         127127127631531},
        {"every bit clear",
         Card("00000000000000000000", "00"),
         0,
         false,
         0,
         0,
         0,
         0,
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         0,
         0},
    };
    for (const TDecodeCase& c : cases) {
        // SCOPED_TRACE adds the row's name to every failure inside the loop, so a mismatch says
        // which card it came from.
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(CardType(c.Card), c.Type);
        EXPECT_EQ(CardLost(c.Card), c.Lost);
        EXPECT_EQ(CardArea(c.Card), c.Area);
        EXPECT_EQ(CardBuilding(c.Card), c.Building);
        EXPECT_EQ(CardFloor(c.Card), c.Floor);
        EXPECT_EQ(CardRoom(c.Card), c.Room);
        const TCardTime in = CardCheckIn(c.Card);
        // The six check-in parts are compared as one array, so a mismatch prints all of them
        // together.
        EXPECT_EQ((std::array{in.Year, in.Month, in.Day, in.Hour, in.Minute, in.Second}),
                  (std::array{c.CheckIn.Year, c.CheckIn.Month, c.CheckIn.Day, c.CheckIn.Hour,
                              c.CheckIn.Minute, c.CheckIn.Second}));
        const TCardTime out = CardCheckOut(c.Card);
        // Only the check-out date is compared; the hour, minute and second columns of CheckOut are
        // not checked.
        EXPECT_EQ((std::array{out.Year, out.Month, out.Day}),
                  (std::array{c.CheckOut.Year, c.CheckOut.Month, c.CheckOut.Day}));
        EXPECT_EQ(CardIssueCount(c.Card), c.IssueCount);
        EXPECT_EQ(ReadCardNo(c.Card), c.CardNo);
    }
}

TEST(CardLayout, WorkedExampleShowsTwoDigitForms) {
    // TwoDigits pads a single digit with a zero, so year 8, month 2 and day 5 show as "08", "02"
    // and "05".
    const std::string card = Card("30220601208AE780208C", "00");
    const TCardTime in = CardCheckIn(card);
    const TCardTime out = CardCheckOut(card);
    EXPECT_EQ(TwoDigits(in.Year) + "-" + TwoDigits(in.Month) + "-" + TwoDigits(in.Day) + " " +
                  TwoDigits(in.Hour) + ":" + TwoDigits(in.Minute) + ":" + TwoDigits(in.Second),
              "08-02-05 14:30:00");
    EXPECT_EQ(TwoDigits(out.Year) + "-" + TwoDigits(out.Month) + "-" + TwoDigits(out.Day), "08-02-06");
    EXPECT_EQ(TwoDigits(0), "00");
    EXPECT_EQ(TwoDigits(12), "12");
}

TEST(CardLayout, ReadSideLooksOnlyAtTheBytesItNeeds) {
    // Bytes 1-5 (room and check-in date) are all the read-side card number uses; a card
    // damaged anywhere else, the check-in time of day in bytes 6-7 included, still reads.
    const struct {
        const char* Name;
        const char* Card;
    } cases[] = {
        {"bytes 0-7 only", "30220601208AE780"},        {"damaged tail", "30220601208AE780ZZ"},
        {"damaged bytes 6-7", "30220601208AZZZZ208C"}, {"bytes 0-5 only", "30220601208A"},
        {"damaged byte 0", "ZZ220601208AE780208C"},
    };
    // Each text here is 6 to 10 bytes long or damaged only outside bytes 1-5, and each still gives
    // 8121080205.
    for (const auto& c : cases) {
        EXPECT_EQ(ReadCardNo(c.Card), 8121080205) << c.Name;
    }
    // The date alone reads from a card whose time-of-day bytes are damaged; its hour, minute and
    // second come back as zero.
    const TCardTime date = CardCheckInDate("30220601208AZZZZ");
    EXPECT_EQ((std::array{date.Year, date.Month, date.Day, date.Hour, date.Minute, date.Second}),
              (std::array{8, 2, 5, 0, 0, 0}));
    EXPECT_THROW(ReadCardNo("30220601208"), EConvertError); // byte 5 cut
}

TEST(CardLayout, BadOrShortTextIsAnInvalidNumber) {
    const std::string worked = Card("30220601208AE780208C", "01");
    // Each throw below comes from a text too short for the byte asked, a non-hex character (Z, a
    // space or '-'), or a negative byte index.
    EXPECT_THROW(CardType("Z0220601208AE780208C"), EConvertError);
    EXPECT_THROW(CardType(""), EConvertError);
    EXPECT_THROW(CardType("3"), EConvertError);
    EXPECT_THROW(CardRoom("302206"), EConvertError);
    EXPECT_THROW(CardCheckIn("30220601208A E780208C"), EConvertError);
    EXPECT_THROW(CardCheckOut("30220601208AE780"), EConvertError);
    // Ten bytes end before byte 19, so the issue count cannot be read, while the full 20-byte card
    // in the last line reads.
    EXPECT_THROW(CardIssueCount("30220601208AE780208C"), EConvertError);
    EXPECT_THROW(CardByte(worked, -1), EConvertError);
    // The '-' falls in byte 5, one of the bytes the card number needs.
    EXPECT_THROW(ReadCardNo("3022060120-AE780208C"), EConvertError);
    EXPECT_THROW(ReadCardNo("3022060120"), EConvertError);
    EXPECT_NO_THROW(CardIssueCount(worked));
}

TEST(CardNumber, DigitsFormASigned64BitInteger) {
    struct {
        const char* Digits;
        std::int64_t Value;
    } const good[] = {
        {"0", 0},
        {"8121080205", 8121080205},
        {"000000000000000000000001", 1},
        {"9223372036854775807", INT64_MAX},
    };
    for (const auto& g : good) {
        EXPECT_EQ(DigitsToCardNo(g.Digits), g.Value) << g.Digits;
    }
    for (const char* bad :
         {"", "9223372036854775808", "99999999999999999999", "12a", "-1", "+1", " 1", "1 "}) {
        EXPECT_THROW(DigitsToCardNo(bad), EConvertError) << '"' << bad << '"';
    }
}

TEST(CardNumber, IssueSideKeepsTheTextsAsPassed) {
    // The texts are joined as passed, then the two-digit year, month and day:
    // "08"+"12"+"01"+"080205" is "081201080205", read as 81201080205.
    EXPECT_EQ(IssuedCardNo("08", "12", "01", 2008, 2, 5), 81201080205);
    EXPECT_EQ(IssuedCardNo("0", "1", "01", 2008, 2, 5), 101080205);
    // 2010-11-30 adds "101130" to "123", giving 123101130.
    EXPECT_EQ(IssuedCardNo("1", "2", "3", 2010, 11, 30), 123101130);
    // "8", twenty floor digits, "01" and six date digits make 29 digits, too many for a signed
    // 64-bit number.
    EXPECT_THROW(IssuedCardNo("8", "00000000000000000001", "01", 2008, 2, 5), EConvertError);
    EXPECT_THROW(IssuedCardNo("A", "1", "01", 2008, 2, 5), EConvertError);
    // The same card read back drops the leading zeros.
    EXPECT_EQ(ReadCardNo(Card("30220601208AE780208C", "01")), 8121080205);
}

} // namespace
