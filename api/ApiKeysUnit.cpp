// SPDX-License-Identifier: Apache-2.0
#include "api/ApiKeysUnit.h"

#include "api/ApiAnswerUnit.h"
#include "base/DateTimeUnit.h"
#include "base/TextUnit.h"
#include "keys/KeyRequestUnit.h"
#include "log/LogFileUnit.h"

#include <algorithm>
#include <cstdio>

namespace {

// "yyyy-mm-ddThh:nn[:ss]", or the date alone (then at timeOfDay).
std::optional<TDateTime> ParseApiDateTime(const std::string& text, double timeOfDay) {
    // A date alone is exactly ten characters, "yyyy-mm-dd"; its day value plus timeOfDay gives the
    // moment, so a timeOfDay of 0 gives that day's midnight.
    if (text.size() == 10) {
        const std::optional<TDateTime> day = ParseDateTime(text);
        return day ? std::optional<TDateTime>(*day + timeOfDay) : std::nullopt;
    }
    // With a time, index 10 must be 'T' and at least "hh:nn" must follow, so sixteen characters at
    // least. The part after the 'T' goes to ParseDateAndTime, which decides whether seconds are
    // taken.
    if (text.size() < 16 || text[10] != 'T') {
        return std::nullopt;
    }
    return ParseDateAndTime(text.substr(0, 10), text.substr(11));
}

// Answers always carry seconds; the T is quoted so the format prints it as a letter.
std::string ApiDateTimeText(TDateTime value) {
    return FormatDateTime("yyyy-mm-dd\"T\"hh:nn:ss", value);
}

std::string CardDateText(int year, int month, int day) {
    char text[48];
    // A two-digit year is read as 20yy, so 24 prints as "2024"; a year of 100 or more prints as it
    // stands.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year < 100 ? 2000 + year : year, month, day);
    return text;
}

// Building, floor and room codes of a read card are answered zero-padded, so 3 becomes "03".
std::string TwoDigits(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

// The end of an issue, as every door's: the room line, the reason, the cards written.
TCardOperationEnd IssueEnd(const TCardOperationResult& result, const std::string& room) {
    // The row's line says whether the room's issue succeeded. CardsIssued is the number written
    // even when the issue stopped part way.
    TCardOperationEnd end;
    end.Lines = {"房间(" + room + (result.Succeeded ? ")发卡成功" : ")发卡失败")};
    end.Reason = result.Reason;
    end.CardNo = result.CardNo;
    end.CardsIssued = result.CardsWritten;
    return end;
}

} // namespace

TApiKeysResource::TApiKeysResource(const TCardOperations& operations, const TEncoderRegistry& encoders,
                                   const TApiCardRunner& runner, const TFiasRoomMap& roomMap)
    : FOperations(operations), FEncoders(encoders), FRunner(runner), FRoomMap(roomMap) {}

std::optional<THttpAnswer> TApiKeysResource::ReadKeyRequest(const std::string& text, TIssueCardRequest& issue,
                                                            std::optional<TNamedEncoder>& encoder,
                                                            std::string& roomText) const {
    // Parsed without throwing, so text that is not JSON gives no object and is refused here as a
    // 400, like any other non-object body.
    const TApiJson body = TApiJson::parse(text, nullptr, false);
    if (!body.is_object()) {
        return BadRequest("body", "the body is not a JSON object");
    }
    // An absent field is refused only when required. A present one must be a JSON string. Null is
    // reported as missing for a required field and as not a string for an optional one. value is
    // written only on success, so an absent optional field stays empty.
    const auto field = [&body](const char* name, bool required,
                               std::string& value) -> std::optional<THttpAnswer> {
        if (!body.contains(name)) {
            if (required) {
                return BadRequest(name, std::string(name) + " is missing");
            }
            return std::nullopt;
        }
        if (!body[name].is_string()) {
            // null is no string either, also for a field that may be left out.
            return BadRequest(name,
                              std::string(name) +
                                  (required && body[name].is_null() ? " is missing" : " is not a string"));
        }
        value = body[name].get<std::string>();
        return std::nullopt;
    };
    std::string encoderId, room, type, arrivalText, departureText, guest, reservation;
    // Fields are checked in this order and the first refusal is returned, so a body lacking both
    // encoder and room is answered about encoder.
    for (const auto& [name, required, value] :
         std::initializer_list<std::tuple<const char*, bool, std::string*>>{
             {"encoder", true, &encoderId},
             {"room", true, &room},
             {"type", true, &type},
             {"arrival", true, &arrivalText},
             {"departure", true, &departureText},
             {"guest", false, &guest},
             {"reservation", false, &reservation}}) {
        if (std::optional<THttpAnswer> refusal = field(name, required, *value)) {
            return *refusal;
        }
    }
    // Any field not in known refuses the whole request. "count" is known but is read further down,
    // because it is a number and not a string.
    for (const auto& [name, value] : body.items()) {
        static const std::vector<std::string> known = {"encoder",   "room",  "type",        "arrival",
                                                       "departure", "guest", "reservation", "count"};
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            return BadRequest(name, name + " is not a field of a key request");
        }
    }
    // The trimmed room goes into the key check and the activity row. The room as sent is the one
    // named in the unknown-room message.
    roomText = Trim(room);
    // The encoder is looked up before any key check, so an unknown encoder is a 422 even when
    // later fields are bad too.
    encoder = FEncoders.Find(encoderId);
    if (!encoder) {
        return Unprocessable("encoder", "unknown encoder " + encoderId);
    }

    TKeyRequest request;
    request.Room = roomText;
    // For any type but "new" or "duplicate", Value stays unset; the check then reports KeyType,
    // answered below as a 400.
    request.IsCopy.Text = type;
    if (type == "new" || type == "duplicate") {
        request.IsCopy.Value = type == "duplicate";
    }
    // An arrival given as a date alone is taken at midnight. Unreadable text leaves Value empty,
    // and the text is kept for the check.
    request.Arrival = {arrivalText, ParseApiDateTime(arrivalText, 0)};
    // The departure's day and its time of day (none: CheckOutTime).
    request.Departure.Text = departureText;
    // A date alone leaves DepartureTime unset, so the check uses the table's CheckOutTime. With a
    // 'T', the day and the time are split; the time is parsed against "1899-12-30" so only its
    // time of day counts. Any other length leaves Value empty.
    if (departureText.size() == 10) {
        request.Departure.Value = ParseDateTime(departureText);
    } else if (departureText.size() >= 16 && departureText[10] == 'T') {
        request.Departure.Value = ParseDateTime(departureText.substr(0, 10));
        request.DepartureTime = {departureText.substr(11),
                                 ParseDateAndTime("1899-12-30", departureText.substr(11))};
    }
    if (body.contains("count")) {
        // Text is the JSON as written (2.5 or "3" stay so for the check). Only an integer JSON
        // number gives a Value.
        request.Count.Text = body["count"].dump();
        if (body["count"].is_number_integer()) {
            request.Count.Value = body["count"].get<std::int64_t>();
        }
    }
    request.Guest = guest;
    request.Reservation = reservation;
    // Now() lets the check compare the departure with the present, which is how StayOver is found.
    TKeyCheck check = CheckKeyRequest(
        request, {.RoomMap = &FRoomMap, .CheckOutTime = FEncoders.Table()->CheckOutTime}, Now());
    if (check) {
        issue = std::move(check.Issue);
        issue.Door = "API POST /v1/keys";
        return std::nullopt;
    }
    // 400 names a field that cannot be read; 422 one that is read but cannot be served.
    switch (check.Field) {
    case TKeyField::Room:
        return check.Failure == TKeyFailure::Missing ? BadRequest("room", "room is empty")
                                                     : Unprocessable("room", "unknown room " + room);
    case TKeyField::KeyType:
        return BadRequest("type", "type is new or duplicate");
    case TKeyField::Arrival:
        return BadRequest("arrival", "arrival is not yyyy-mm-ddThh:mm: " + arrivalText);
    case TKeyField::Count:
        return BadRequest("count", "count is a whole number from 1 to " + std::to_string(MaxKeyCount));
    case TKeyField::Guest:
    case TKeyField::Reservation: {
        const std::string name = check.Field == TKeyField::Guest ? "guest" : "reservation";
        return BadRequest(name, name + (check.Failure == TKeyFailure::TooLong
                                            ? " is longer than " + std::to_string(MaxKeyTextBytes) + " bytes"
                                            : " holds a control character"));
    }
    case TKeyField::Departure:
    case TKeyField::DepartureTime:
    case TKeyField::None:
        break;
    }
    switch (check.Failure) {
    case TKeyFailure::NotAfterArrival:
        return BadRequest("departure", "departure " + departureText + " is not after arrival " + arrivalText);
    case TKeyFailure::StayOver:
        return Unprocessable("departure", "departure " + departureText + " is already past");
    case TKeyFailure::BeyondCard:
        return Unprocessable("departure", "departure " + departureText + " is beyond what a card can hold");
    // Left here: a departure or departure time that could not be read.
    default:
        return BadRequest("departure", "departure is not yyyy-mm-ddThh:mm: " + departureText);
    }
}

THttpAnswer TApiKeysResource::IssueKeys(const THttpRequest& request) const {
    TIssueCardRequest issue;
    std::optional<TNamedEncoder> encoder;
    std::string roomText;
    // A refusal before the trim leaves roomText empty, so the runner's row then has no room.
    if (std::optional<THttpAnswer> refusal = ReadKeyRequest(request.Body, issue, encoder, roomText)) {
        return FRunner.Refused(request, "keys", roomText, std::move(*refusal));
    }
    // The count is kept from the checked request so a failure can say which key of how many
    // failed.
    const int count = issue.CardCount;
    return FRunner.Run(
        request, *encoder, "keys", roomText, [&](TActivityRecord&, std::optional<TCardOperationEnd>& end) {
            const TCardOperationResult result =
                FOperations.Issue(issue, encoder->Target, FRunner.BusySeconds());
            // Busy within BusySeconds is answered by the runner before end is set, so that answer
            // has no card lines.
            if (result.Busy) {
                return FRunner.Busy(*encoder);
            }
            // end is set before the Stopped check so the row keeps the cards written even when the
            // run was stopped.
            end = IssueEnd(result, roomText);
            if (result.Stopped) {
                return FRunner.Stopping();
            }
            if (!result.Succeeded) {
                std::string what = result.OutcomeUnknown() ? UnknownWriteText("encoder " + encoder->Id)
                                                           : std::string("card write failed");
                // For a count of 3 with two written: "key 3 of 3: card write failed (2 written)".
                if (count > 1) {
                    what = "key " + std::to_string(result.CardsWritten + 1) + " of " + std::to_string(count) +
                           ": " + what + " (" + std::to_string(result.CardsWritten) + " written)";
                }
                return FRunner.Failed(*encoder, result, what);
            }
            // cardNo is sent as text, not as a JSON number.
            TApiJson answer = {{"cardNo", std::to_string(result.CardNo)},
                               {"room", roomText},
                               {"building", issue.BuildingCode},
                               {"floor", issue.FloorCode},
                               {"roomCode", issue.RoomCode},
                               {"checkIn", ApiDateTimeText(result.CheckInTime)},
                               {"keysWritten", result.CardsWritten},
                               {"encoder", encoder->Id}};
            // A non-empty Reason on a success still answers 201, with the reason added as a
            // warning.
            if (result.Reason) {
                // Written, but the store did not take the record now (it waits in the spool).
                answer["warning"] = FailureReasonText(result.Reason);
            }
            return JsonAnswer(201, answer);
        });
}

THttpAnswer TApiKeysResource::ReadCard(const THttpRequest& request, const std::string& id) const {
    const std::optional<TNamedEncoder> encoder = FEncoders.Find(id);
    // An unknown encoder is refused outside Run, with a 404 that names the id path part.
    if (!encoder) {
        return FRunner.Refused(request, "read card", "",
                               Problem(404, "Not Found", "unknown encoder " + id, "id"));
    }
    return FRunner.Run(
        request, *encoder, "read card", "", [&](TActivityRecord& row, std::optional<TCardOperationEnd>& end) {
            TDoorCardContents card;
            TCardOperationResult result =
                FOperations.ReadContents(card, encoder->Target, FRunner.BusySeconds());
            if (result.Busy) {
                return FRunner.Busy(*encoder);
            }
            // end is made before the success check so a failed read's reason is still recorded.
            end.emplace();
            end->Reason = result.Reason;
            if (!result.Succeeded) {
                end->Lines = {"读卡失败"};
                if (result.Stopped) {
                    return FRunner.Stopping();
                }
                // No card on the encoder is a 404, not a failure of the encoder.
                if (result.Reason.Kind == TFailureKind::NoCard) {
                    return Problem(404, "Not Found", "no card on encoder " + encoder->Id);
                }
                return FRunner.Failed(*encoder, result, "card read failed");
            }
            // A blank card is a successful read answered as 404, and no card number is set.
            if (card.Blank) {
                end->Lines = {"读卡成功，空白卡"};
                return Problem(404, "Not Found", "the card on encoder " + encoder->Id + " is blank");
            }
            // The number the key's POST gave this card.
            end->CardNo = RoomKeyCardNo(card);
            end->Lines = {"读卡成功，卡号为：" + std::to_string(end->CardNo)};
            // The room comes from the card's codes; Run started with an empty room, so the row is
            // given it here.
            const std::string room = FRoomMap.Room(card.Building, card.Floor, card.Room);
            row.Room = room;
            return JsonAnswer(
                200, {{"cardNo", std::to_string(end->CardNo)},
                      {"room", room},
                      {"building", TwoDigits(card.Building)},
                      {"floor", TwoDigits(card.Floor)},
                      {"roomCode", TwoDigits(card.Room)},
                      {"arrival", CardDateText(card.CheckInYear, card.CheckInMonth, card.CheckInDay)},
                      {"departure", CardDateText(card.CheckOutYear, card.CheckOutMonth, card.CheckOutDay)},
                      {"encoder", encoder->Id}});
        });
}

THttpAnswer TApiKeysResource::EraseCard(const THttpRequest& request, const std::string& id) const {
    const std::optional<TNamedEncoder> encoder = FEncoders.Find(id);
    if (!encoder) {
        return FRunner.Refused(request, "erase card", "",
                               Problem(404, "Not Found", "unknown encoder " + id, "id"));
    }
    return FRunner.Run(
        request, *encoder, "erase card", "", [&](TActivityRecord&, std::optional<TCardOperationEnd>& end) {
            // As FIAS KD does, but whatever room the card is of: a blank card written over it.
            const TRoomCardErase erase = FOperations.EraseRoomCard(
                [](const TDoorCardContents&) { return true; }, encoder->Target, FRunner.BusySeconds());
            if (erase.Result.Busy) {
                return FRunner.Busy(*encoder);
            }
            end.emplace();
            end->Reason = erase.Result.Reason;
            if (!erase.Result.Succeeded) {
                end->Lines = {"注销卡失败"};
                return erase.Result.Stopped ? FRunner.Stopping()
                                            : FRunner.Failed(*encoder, erase.Result, "card erase failed");
            }
            // The operation succeeded but erased nothing when there was no card or only a blank
            // one; both are 404.
            if (erase.Found != TRoomCardFound::RoomCard) {
                const bool none = erase.Found == TRoomCardFound::NoCard;
                end->Lines = {none ? "编码器上没有卡, 未注销卡" : "编码器上是空白卡, 未注销卡"};
                return Problem(404, "Not Found",
                               none ? "no card on encoder " + encoder->Id
                                    : "the card on encoder " + encoder->Id + " is blank");
            }
            end->Lines = {"注销卡成功"};
            // The card number is taken from the contents the card had before it was blanked.
            end->CardNo = RoomKeyCardNo(erase.Card);
            return JsonAnswer(200, {{"erased", true}, {"encoder", encoder->Id}});
        });
}
