// SPDX-License-Identifier: Apache-2.0
#pragma once
// A key request as every door reads it, and the one check it passes before any
// card operation: the XML IssueCard, FIAS KR, POST /v1/keys and the door lock
// test dialog call CheckKeyRequest, and each only words its failure kinds in its
// own protocol. A request the check refuses never reaches an encoder or the store.
// Qt-free; the room map and the card's date limit are pure rules below the doors.

#include "base/DateTimeUnit.h"
#include "keys/FiasRoomMapUnit.h"
#include "records/CardOperationUnit.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// More cards than this for one request is taken for a mistake, not a wish.
constexpr int MaxKeyCount = 20;
// A guest or reservation text longer than this (in bytes) is refused.
constexpr std::size_t MaxKeyTextBytes = 255;

// The field of a key request a failure is about; each door names it its own way.
enum class TKeyField { None, Room, KeyType, Arrival, Departure, DepartureTime, Count, Guest, Reservation };

// Why a key request cannot be processed; shared by every door.
enum class TKeyFailure {
    None,
    Missing,          // a required field is absent or empty
    Unreadable,       // a date, time or count the door's protocol cannot read
    Unsupported,      // a key type the door does not know; a count not 1 to MaxKeyCount
    UnknownRoom,      // the room map gives no codes for the room
    NotAfterArrival,  // the departure is not after the arrival
    StayOver,         // the departure is already past
    BeyondCard,       // the departure is beyond what a card can hold
    ControlCharacter, // a text holds NUL or another control character
    TooLong,          // a text longer than MaxKeyTextBytes
};

// A value as the door's protocol read it: its text as sent (empty: not sent) and
// what the protocol makes of it (none: it cannot read the text).
template <typename T> struct TKeyValue {
    std::string Text;
    std::optional<T> Value;
};

struct TKeyRequest {
    std::string Room;                    // through the room map
    std::optional<TFiasRoomCodes> Codes; // instead: the codes as the door was given them
    TKeyValue<bool> IsCopy;              // the key type: a copy or a new key
    TKeyValue<TDateTime> Arrival;        // a moment (a day at 00:00 where the door gives a day)
    TKeyValue<TDateTime> Departure;      // a day
    TKeyValue<TDateTime> DepartureTime;  // its time of day (not sent: the rules' CheckOutTime)
    TKeyValue<std::int64_t> Count;       // not sent: one key
    std::string Guest;
    std::string Reservation;
};

// A departure sent as one moment (text as sent; none: unreadable): its day and time of day.
void SetDepartureMoment(TKeyRequest& request, const std::string& text, std::optional<TDateTime> moment);

// What the check holds a door to. Where the check-in sent is only the check-in time
// rule's fallback (the XML IssueCard, the test dialog), the dates come in any order;
// the XML IssueCard's documented behaviour also takes its texts as sent and refuses a
// stay that is over only after its time shifts (in the card operation).
struct TKeyRules {
    const TFiasRoomMap* RoomMap = nullptr; // for TKeyRequest::Room
    TDateTime CheckOutTime = 0.5;          // a departure's time of day when none is sent
    bool Order = true;                     // NotAfterArrival
    bool StayOver = true;                  // StayOver
    bool Texts = true;                     // ControlCharacter and TooLong
};

struct TKeyCheck {
    TKeyFailure Failure = TKeyFailure::None;
    TKeyField Field = TKeyField::None;
    // With no failure, the card operation's request: the room's codes, the texts, the
    // copy flag, the count, the check-out and the check-in (the moment of the request
    // when the arrival is today or earlier, else the arrival), delays applied. Its
    // CheckOutTime is set also after a failure once the departure could be read.
    TIssueCardRequest Issue;
    explicit operator bool() const { return Failure == TKeyFailure::None; }
};

// now: the moment of the request.
TKeyCheck CheckKeyRequest(const TKeyRequest& request, const TKeyRules& rules, TDateTime now);

// Whether a room card can carry this check-out time at all: the card keeps six
// bits of a year after 2000, and the driver writes one day more than the stay.
bool CardHoldsCheckOut(TDateTime checkOut);

// The operator's reason of a refused request (the daily log's "失败原因: ", the row):
// StayOver with the check-out time, any other failure as a card value not accepted.
TFailureReason KeyFailureReason(const TKeyCheck& check);
// A refused request as a card operation that wrote nothing: its reason and, for a
// stay that is over, that reason's line where a device's failure line would stand.
TCardOperationResult KeyRefusal(const TKeyCheck& check);
