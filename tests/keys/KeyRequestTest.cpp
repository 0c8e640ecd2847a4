// SPDX-License-Identifier: Apache-2.0
// The one check of every key request: each failure kind with its field, the
// limits of the card's dates, the texts with NUL and control characters, and
// the card operation request it makes of a good one.

#include "keys/KeyRequestUnit.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// A function, not a constant: the date helpers' own tables are not there before main.
TDateTime RequestTime() {
    // 10:00 on 2008-07-15, the moment every check is made at, so a stay that ends before then is
    // over.
    return EncodeDateTime(2008, 7, 15, 10, 0, 0);
}
// TDateTime counts days, so 0.5 is 12:00, used here as the check-out time.
const TDateTime Noon = 0.5;

TDateTime Day(int year, int month, int day) {
    return EncodeDateTime(year, month, day);
}

// A new key for room 2781 from today to tomorrow at the check-out time, one card.
TKeyRequest GoodRequest() {
    // With no departure time given, the departure takes the rules' check-out time, which is 12:00
    // on the 16th.
    TKeyRequest request;
    request.Room = "2781";
    request.IsCopy = {"N", false};
    request.Arrival = {"080715", Day(2008, 7, 15)};
    request.Departure = {"080716", Day(2008, 7, 16)};
    request.Guest = "张三";
    request.Reservation = "11122";
    return request;
}

struct TCase {
    const char* Name;
    // Change is applied to a fresh GoodRequest. Failure and Field are both None when the request
    // must be accepted.
    std::function<void(TKeyRequest&)> Change;
    TKeyFailure Failure;
    TKeyField Field;
};

} // namespace

TEST(KeyRequestCheck, RefusesEachFailureKindWithItsField) {
    std::vector<std::string> problems;
    // Only 501 is mapped, to 010105 with default building 00. 2781 is still accepted without an
    // entry, while Suite A is refused as an unknown room.
    const TFiasRoomMap rooms({{"501", "010105"}}, "00", problems);
    const TKeyRules rules{.RoomMap = &rooms, .CheckOutTime = Noon};
    // The texts "d" and "t" are never parsed, since cases built with this still pass: the check
    // goes by Value alone.
    const auto departure = [](int year, int month, int day, std::optional<TDateTime> time = std::nullopt) {
        return [=](TKeyRequest& r) {
            r.Departure = {"d", Day(year, month, day)};
            if (time) {
                r.DepartureTime = {"t", time};
            }
        };
    };
    const TCase cases[] = {
        {"good", [](TKeyRequest&) {}, TKeyFailure::None, TKeyField::None},
        {"room mapped", [](TKeyRequest& r) { r.Room = "501"; }, TKeyFailure::None, TKeyField::None},
        {"room missing", [](TKeyRequest& r) { r.Room.clear(); }, TKeyFailure::Missing, TKeyField::Room},
        {"room unknown", [](TKeyRequest& r) { r.Room = "Suite A"; }, TKeyFailure::UnknownRoom,
         TKeyField::Room},
        {"key type missing", [](TKeyRequest& r) { r.IsCopy = {}; }, TKeyFailure::Missing, TKeyField::KeyType},
        {"key type unknown",
         [](TKeyRequest& r) {
             // Key type text with no value is Unsupported rather than Unreadable: N and D are the
             // types GoodRequest and the next test use.
             r.IsCopy = {"M", std::nullopt};
         },
         TKeyFailure::Unsupported, TKeyField::KeyType},
        {"arrival missing", [](TKeyRequest& r) { r.Arrival = {}; }, TKeyFailure::Missing, TKeyField::Arrival},
        {"arrival unreadable",
         [](TKeyRequest& r) {
             // In the YYMMDD form, 081315 has month 13.
             r.Arrival = {"081315", std::nullopt};
         },
         TKeyFailure::Unreadable, TKeyField::Arrival},
        {"departure missing", [](TKeyRequest& r) { r.Departure = {}; }, TKeyFailure::Missing,
         TKeyField::Departure},
        {"departure unreadable",
         [](TKeyRequest& r) {
             // Five digits, one short of YYMMDD.
             r.Departure = {"08071", std::nullopt};
         },
         TKeyFailure::Unreadable, TKeyField::Departure},
        {"departure time unreadable",
         [](TKeyRequest& r) {
             // Hour 25, so HHMM cannot be read.
             r.DepartureTime = {"2500", std::nullopt};
         },
         TKeyFailure::Unreadable, TKeyField::DepartureTime},
        {"departure a day before arrival",
         [](TKeyRequest& r) {
             // The departure is a whole day before the arrival, which is refused on the Departure
             // field.
             r.Arrival.Value = Day(2008, 7, 20);
             r.Departure.Value = Day(2008, 7, 19);
         },
         TKeyFailure::NotAfterArrival, TKeyField::Departure},
        {"departure at midnight after the arrival", departure(2008, 7, 16, 0.0), TKeyFailure::None,
         TKeyField::None}, // arrival is the 15th at 00:00
        {"departure before arrival on its day",
         [](TKeyRequest& r) {
             // 0.6 of a day is 14:24 on the 16th, and the departure at 12:00 that day comes before
             // it.
             r.Arrival.Value = Day(2008, 7, 16) + 0.6;
             r.DepartureTime = {"1200", Noon};
         },
         TKeyFailure::NotAfterArrival, TKeyField::Departure},
        {"stay over by a minute", departure(2008, 7, 15, 9.0 / 24 + 59.0 / 1440), TKeyFailure::StayOver,
         TKeyField::Departure},
        {"departure now", departure(2008, 7, 15, 10.0 / 24), TKeyFailure::None, TKeyField::None},
        {"last day a card holds", departure(2063, 12, 30, 23.0 / 24), TKeyFailure::None, TKeyField::None},
        {"a day beyond the card", departure(2063, 12, 31), TKeyFailure::BeyondCard, TKeyField::Departure},
        {"a year beyond the card", departure(2064, 1, 2), TKeyFailure::BeyondCard, TKeyField::Departure},
        {"count 20",
         [](TKeyRequest& r) {
             // Counts from 1 to 20 are accepted: 0 and 21 below are Unsupported, and text that is
             // no number is Unreadable.
             r.Count = {"20", 20};
         },
         TKeyFailure::None, TKeyField::None},
        {"count 0",
         [](TKeyRequest& r) {
             r.Count = {"0", 0};
         },
         TKeyFailure::Unsupported, TKeyField::Count},
        {"count 21",
         [](TKeyRequest& r) {
             r.Count = {"21", 21};
         },
         TKeyFailure::Unsupported, TKeyField::Count},
        {"count unreadable",
         [](TKeyRequest& r) {
             r.Count = {"two", std::nullopt};
         },
         TKeyFailure::Unreadable, TKeyField::Count},
        {"guest NUL", [](TKeyRequest& r) { r.Guest = "a\0b"s; }, TKeyFailure::ControlCharacter,
         TKeyField::Guest},
        {"guest line feed", [](TKeyRequest& r) { r.Guest = "a\nb"; }, TKeyFailure::ControlCharacter,
         TKeyField::Guest},
        {"guest DEL", [](TKeyRequest& r) { r.Guest = "a\x7f"; }, TKeyFailure::ControlCharacter,
         TKeyField::Guest},
        {"guest C1 control", [](TKeyRequest& r) { r.Guest = "a\xc2\x85"; }, TKeyFailure::ControlCharacter,
         TKeyField::Guest},
        {"guest Latin-1 letter", [](TKeyRequest& r) { r.Guest = "Müller"; }, TKeyFailure::None,
         TKeyField::None},
        {"guest at the limit", [](TKeyRequest& r) { r.Guest = std::string(MaxKeyTextBytes, 'a'); },
         TKeyFailure::None, TKeyField::None},
        {"guest too long", [](TKeyRequest& r) { r.Guest = std::string(MaxKeyTextBytes + 1, 'a'); },
         TKeyFailure::TooLong, TKeyField::Guest},
        {"reservation NUL",
         [](TKeyRequest& r) {
             // The two literals join before the s suffix makes them a three-byte string of 1, NUL
             // and 2. Kept apart, "\0" cannot take the 2 as a further octal digit.
             r.Reservation = "1\0"s
                             "2";
         },
         TKeyFailure::ControlCharacter, TKeyField::Reservation},
        {"reservation tab", [](TKeyRequest& r) { r.Reservation = "1\t2"; }, TKeyFailure::ControlCharacter,
         TKeyField::Reservation},
        {"reservation too long",
         [](TKeyRequest& r) { r.Reservation = std::string(MaxKeyTextBytes + 1, '1'); }, TKeyFailure::TooLong,
         TKeyField::Reservation},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TKeyRequest request = GoodRequest();
        c.Change(request);
        // Every case starts from a new GoodRequest and the same request time, so no case's change
        // reaches another.
        const TKeyCheck check = CheckKeyRequest(request, rules, RequestTime());
        EXPECT_EQ(check.Failure, c.Failure);
        EXPECT_EQ(check.Field, c.Field);
        // A check converts to true exactly when it has no failure.
        EXPECT_EQ(static_cast<bool>(check), c.Failure == TKeyFailure::None);
        // Every refusal has an operator's reason, none an empty one.
        if (!check) {
            EXPECT_FALSE(FailureReasonText(KeyFailureReason(check)).empty());
        }
    }
}

TEST(KeyRequestCheck, MakesTheCardOperationRequestOfAGoodOne) {
    std::vector<std::string> problems;
    const TFiasRoomMap rooms({{"501", "010105"}}, "00", problems);
    const TKeyRules rules{.RoomMap = &rooms, .CheckOutTime = Noon};
    TKeyRequest request = GoodRequest();
    request.Room = "501";
    // D marks a duplicate, so the issue is a copy.
    request.IsCopy = {"D", true};
    request.Count = {"3", 3};
    const TKeyCheck arrived = CheckKeyRequest(request, rules, RequestTime());
    ASSERT_TRUE(arrived);
    const TIssueCardRequest& issue = arrived.Issue;
    EXPECT_EQ((std::vector<std::string>{issue.BuildingCode, issue.FloorCode, issue.RoomCode, issue.GuestName,
                                        issue.RegisterId}),
              (std::vector<std::string>{"01", "01", "05", "张三", "11122"}));
    EXPECT_TRUE(issue.IsCopy);
    EXPECT_TRUE(issue.ApplyDelays);
    EXPECT_EQ(issue.CardCount, 3);
    // Departure on the 16th with no time gives 12:00 on the 16th.
    EXPECT_EQ(issue.CheckOutTime, Day(2008, 7, 16) + Noon);

    // The check-in: the moment of the request once the arrival's day has come (the start
    // of today), else the arrival itself, also later today.
    const struct {
        // Arrivals on or before today's start take the request time (10:00) as check-in. Later
        // arrivals keep their own time, even 14:24 or one second before midnight.
        TDateTime Arrival, CheckIn;
    } checkIns[] = {
        {Day(2008, 7, 14) + 0.75, RequestTime()},
        {Day(2008, 7, 15), RequestTime()},
        {Day(2008, 7, 15) + 0.6, Day(2008, 7, 15) + 0.6},
        {Day(2008, 7, 16) - 1.0 / 86400, Day(2008, 7, 16) - 1.0 / 86400},
    };
    for (const auto& c : checkIns) {
        request.Arrival.Value = c.Arrival;
        EXPECT_EQ(CheckKeyRequest(request, rules, RequestTime()).Issue.CheckInTime, c.CheckIn);
    }
}

// The XML IssueCard's rules: its dates in any order and its texts as sent; a stay
// that is over is left to the card operation (after its shifts). The card's limit holds.
TEST(KeyRequestCheck, TheXmlRulesLeaveOrderAndTextsToItsDocumentedBehaviour) {
    // No room map is given, and the check of date order, of a stay that is over and of control
    // characters in texts is switched off. The card's date limit still applies.
    const TKeyRules xml{.Order = false, .StayOver = false, .Texts = false};
    TKeyRequest request = GoodRequest();
    request.Room.clear();
    // With codes given directly, the empty Room is no failure, and the room code comes from the
    // third code.
    request.Codes = TFiasRoomCodes{"00", "01", "08"};
    request.Arrival.Value = Day(2008, 7, 20);
    // 2008-07-01 is before the arrival and before the 10:00 request time on the 15th, yet it is
    // accepted.
    request.Departure.Value = Day(2008, 7, 1); // before the arrival, and over before any shift
    request.DepartureTime = {"12:00", Noon};
    // A line feed in the guest name passes because texts are not checked.
    request.Guest = "a\nb";
    EXPECT_TRUE(static_cast<bool>(CheckKeyRequest(request, xml, RequestTime())));
    EXPECT_EQ(CheckKeyRequest(request, xml, RequestTime()).Issue.RoomCode, "08");
    // The first day of 2064 lies beyond what a card holds, under any rules.
    request.Departure.Value = Day(2064, 1, 1);
    const TKeyCheck beyond = CheckKeyRequest(request, xml, RequestTime());
    EXPECT_EQ(beyond.Failure, TKeyFailure::BeyondCard);
    EXPECT_EQ(FailureReasonText(KeyFailureReason(beyond)), "制卡数据不被接受 (退房日期超出卡能保存的范围)");
}
