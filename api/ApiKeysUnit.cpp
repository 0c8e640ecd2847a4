// SPDX-License-Identifier: Apache-2.0
#include "api/ApiKeysUnit.h"

#include "api/ApiAnswerUnit.h"
#include "base/DateTimeUnit.h"
#include "base/TextUnit.h"
#include "log/LogFileUnit.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr int MaxKeyCount = 20;

// "yyyy-mm-ddThh:nn[:ss]", or the date alone (then at timeOfDay).
std::optional<TDateTime> ParseApiDateTime(const std::string& text, double timeOfDay) {
    if (text.size() == 10) {
        const std::optional<TDateTime> day = ParseDateTime(text);
        return day ? std::optional<TDateTime>(*day + timeOfDay) : std::nullopt;
    }
    if (text.size() < 16 || text[10] != 'T') {
        return std::nullopt;
    }
    return ParseDateAndTime(text.substr(0, 10), text.substr(11));
}

std::string ApiDateTimeText(TDateTime value) {
    return FormatDateTime("yyyy-mm-dd\"T\"hh:nn:ss", value);
}

std::string CardDateText(int year, int month, int day) {
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year < 100 ? 2000 + year : year, month, day);
    return text;
}

std::string TwoDigits(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

} // namespace

TApiKeysResource::TApiKeysResource(const TCardOperations& operations, const TApiEncoders& encoders,
                                   const TApiCardRunner& runner, const TFiasRoomMap& roomMap,
                                   double checkOutTime)
    : FOperations(operations), FEncoders(encoders), FRunner(runner), FRoomMap(roomMap),
      FCheckOutTime(checkOutTime) {}

std::optional<THttpAnswer> TApiKeysResource::ReadKeyRequest(const std::string& text, TIssueCardRequest& issue,
                                                            TApiEncoder*& encoder,
                                                            std::string& roomText) const {
    const TApiJson body = TApiJson::parse(text, nullptr, false);
    if (!body.is_object()) {
        return BadRequest("body", "the body is not a JSON object");
    }
    const auto field = [&body](const char* name, bool required,
                               std::string& value) -> std::optional<THttpAnswer> {
        if (!body.contains(name) || body[name].is_null()) {
            if (required) {
                return BadRequest(name, std::string(name) + " is missing");
            }
            return std::nullopt;
        }
        if (!body[name].is_string()) {
            return BadRequest(name, std::string(name) + " is not a string");
        }
        value = body[name].get<std::string>();
        return std::nullopt;
    };
    std::string encoderId, room, type, arrivalText, departureText, guest, reservation;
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
    for (const auto& [name, value] : body.items()) {
        static const std::vector<std::string> known = {"encoder",   "room",  "type",        "arrival",
                                                       "departure", "guest", "reservation", "count"};
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            return BadRequest(name, name + " is not a field of a key request");
        }
    }
    int count = 1;
    if (body.contains("count")) {
        if (!body["count"].is_number_integer() || body["count"].get<std::int64_t>() < 1 ||
            body["count"].get<std::int64_t>() > MaxKeyCount) {
            return BadRequest("count", "count is a whole number from 1 to " + std::to_string(MaxKeyCount));
        }
        count = body["count"].get<int>();
    }
    if (type != "new" && type != "duplicate") {
        return BadRequest("type", "type is new or duplicate");
    }
    roomText = Trim(room);
    if (roomText.empty()) {
        return BadRequest("room", "room is empty");
    }
    const std::optional<TDateTime> arrival = ParseApiDateTime(arrivalText, 0);
    if (!arrival) {
        return BadRequest("arrival", "arrival is not yyyy-mm-ddThh:mm: " + arrivalText);
    }
    const std::optional<TDateTime> departure = ParseApiDateTime(departureText, FCheckOutTime);
    if (!departure) {
        return BadRequest("departure", "departure is not yyyy-mm-ddThh:mm: " + departureText);
    }
    if (*departure <= *arrival) {
        return BadRequest("departure", "departure " + departureText + " is not after arrival " + arrivalText);
    }
    encoder = FEncoders.Find(encoderId);
    if (encoder == nullptr) {
        return Unprocessable("encoder", "unknown encoder " + encoderId);
    }
    const std::optional<TFiasRoomCodes> codes = FRoomMap.Codes(room);
    if (!codes) {
        return Unprocessable("room", "unknown room " + room);
    }
    const TDateTime now = Now();
    if (*departure <= now) {
        return Unprocessable("departure", "departure " + departureText + " is already past");
    }

    issue.RegisterId = reservation;
    issue.BuildingCode = codes->Building;
    issue.FloorCode = codes->Floor;
    issue.RoomCode = codes->Room;
    issue.GuestName = guest;
    // Arrived already: from the moment of the request; else from the arrival.
    issue.CheckInTime = *arrival <= now ? now : *arrival;
    issue.CheckOutTime = *departure;
    issue.IsCopy = type == "duplicate";
    issue.ApplyDelays = true;
    issue.CardCount = count;
    return std::nullopt;
}

THttpAnswer TApiKeysResource::IssueKeys(const THttpRequest& request) const {
    TIssueCardRequest issue;
    TApiEncoder* encoder = nullptr;
    std::string roomText;
    if (std::optional<THttpAnswer> refusal = ReadKeyRequest(request.Body, issue, encoder, roomText)) {
        return FRunner.Refused(request, "keys", roomText, std::move(*refusal));
    }
    const int count = issue.CardCount;
    return FRunner.Run(request, *encoder, "keys", roomText, [&](TActivityRecord& row, std::string& reason) {
        const TCardOperationResult result = FOperations.Issue(issue, encoder->Target, FRunner.BusySeconds());
        if (result.Busy) {
            return FRunner.Busy(*encoder);
        }
        if (result.Stopped) {
            return FRunner.Stopping(reason);
        }
        row.CardsIssued = result.CardsWritten;
        row.CardNo = ActivityCardNo(result.CardNo);
        reason = FailureReasonText(result.Reason);
        WriteLog("房间(" + roomText + (result.Succeeded ? ")发卡成功" : ")发卡失败"));
        if (!result.Succeeded) {
            const std::string what = count > 1 ? "key " + std::to_string(result.CardsWritten + 1) + " of " +
                                                     std::to_string(count) + ": card write failed (" +
                                                     std::to_string(result.CardsWritten) + " written)"
                                               : std::string("card write failed");
            return FRunner.Failed(*encoder, result, what);
        }
        TApiJson answer = {{"cardNo", std::to_string(result.CardNo)},
                           {"room", roomText},
                           {"building", issue.BuildingCode},
                           {"floor", issue.FloorCode},
                           {"roomCode", issue.RoomCode},
                           {"checkIn", ApiDateTimeText(result.CheckInTime)},
                           {"keysWritten", result.CardsWritten},
                           {"encoder", encoder->Id}};
        if (result.Reason) {
            // Written, but the store did not take the record now (it waits in the spool).
            answer["warning"] = reason;
        }
        return JsonAnswer(201, answer);
    });
}

THttpAnswer TApiKeysResource::ReadCard(const THttpRequest& request, const std::string& id) const {
    TApiEncoder* encoder = FEncoders.Find(id);
    if (encoder == nullptr) {
        return FRunner.Refused(request, "read card", "",
                               Problem(404, "Not Found", "unknown encoder " + id, "id"));
    }
    return FRunner.Run(request, *encoder, "read card", "", [&](TActivityRecord& row, std::string& reason) {
        TDoorCardContents card;
        const TCardOperationResult result =
            FOperations.ReadContents(card, encoder->Target, FRunner.BusySeconds());
        if (result.Busy) {
            return FRunner.Busy(*encoder);
        }
        if (result.Stopped) {
            return FRunner.Stopping(reason);
        }
        if (!result.Succeeded && result.Reason.Kind == TFailureKind::NoCard) {
            WriteLog("读卡失败");
            reason = FailureReasonText(result.Reason);
            {
                const std::lock_guard lock(encoder->Lock);
                encoder->LastFailure.clear(); // no card is no fault of the encoder
            }
            return Problem(404, "Not Found", "no card on encoder " + encoder->Id);
        }
        if (!result.Succeeded) {
            WriteLog("读卡失败");
            reason = FailureReasonText(result.Reason);
            return FRunner.Failed(*encoder, result, "card read failed");
        }
        if (card.CardNo == 0) {
            return Problem(404, "Not Found", "the card on encoder " + encoder->Id + " is blank");
        }
        WriteLog("读卡成功，卡号为：" + std::to_string(card.CardNo));
        row.CardNo = ActivityCardNo(card.CardNo);
        const std::string room = FRoomMap.Room(card.Building, card.Floor, card.Room);
        row.Room = room;
        return JsonAnswer(
            200, {{"cardNo", std::to_string(card.CardNo)},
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
    TApiEncoder* encoder = FEncoders.Find(id);
    if (encoder == nullptr) {
        return FRunner.Refused(request, "erase card", "",
                               Problem(404, "Not Found", "unknown encoder " + id, "id"));
    }
    return FRunner.Run(request, *encoder, "erase card", "", [&](TActivityRecord& row, std::string& reason) {
        // As FIAS KD does, but whatever room the card is of: a blank card written over it.
        const TRoomCardErase erase = FOperations.EraseRoomCard([](const TDoorCardContents&) { return true; },
                                                               encoder->Target, FRunner.BusySeconds());
        if (erase.Result.Busy) {
            return FRunner.Busy(*encoder);
        }
        if (erase.Result.Stopped) {
            return FRunner.Stopping(reason);
        }
        reason = FailureReasonText(erase.Result.Reason);
        if (!erase.Result.Succeeded) {
            WriteLog("注销卡失败");
            return FRunner.Failed(*encoder, erase.Result, "card erase failed");
        }
        if (erase.Found != TRoomCardFound::RoomCard) {
            const bool none = erase.Found == TRoomCardFound::NoCard;
            WriteLog(none ? "编码器上没有卡, 未注销卡" : "编码器上是空白卡, 未注销卡");
            return Problem(404, "Not Found",
                           none ? "no card on encoder " + encoder->Id
                                : "the card on encoder " + encoder->Id + " is blank");
        }
        WriteLog("注销卡成功");
        row.CardNo = ActivityCardNo(erase.Card.CardNo);
        return JsonAnswer(200, {{"erased", true}, {"encoder", encoder->Id}});
    });
}
