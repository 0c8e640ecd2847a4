// SPDX-License-Identifier: Apache-2.0
#include "keys/KeyRequestUnit.h"

#include "log/LogFileUnit.h"

#include <cmath>

namespace {

// A card keeps six bits of a year after 2000, so 2000 plus 63 is the last year it can hold.
constexpr int LastCardYear = 2063;

// A failed check. CheckOutTime stays 0 unless the departure was already read.
TKeyCheck Refused(TKeyFailure failure, TKeyField field, TDateTime checkOut = 0) {
    TKeyCheck check;
    check.Failure = failure;
    check.Field = field;
    check.Issue.CheckOutTime = checkOut;
    return check;
}

// NUL, the C0 controls, DEL and, in UTF-8, the C1 controls (U+0080 to U+009F).
bool HoldsControlCharacter(const std::string& text) {
    // The test is done byte by byte. C1 controls are caught only as the two-byte UTF-8 form, C2 80
    // to C2 9F.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                return true;
            }
        }
    }
    return false;
}

TKeyFailure TextFailure(const std::string& text) {
    // The control-character test comes first, so a long text that holds a control character
    // reports ControlCharacter.
    if (HoldsControlCharacter(text)) {
        return TKeyFailure::ControlCharacter;
    }
    return text.size() > MaxKeyTextBytes ? TKeyFailure::TooLong : TKeyFailure::None;
}

} // namespace

// Both fields keep the text as sent. An unreadable moment leaves both values empty. For example, a
// moment of 100.75 gives day 100 and time of day 0.75.
void SetDepartureMoment(TKeyRequest& request, const std::string& text, std::optional<TDateTime> moment) {
    request.Departure = {text, std::nullopt};
    request.DepartureTime = {text, std::nullopt};
    if (moment) {
        request.Departure.Value = std::floor(*moment);
        request.DepartureTime.Value = *moment - std::floor(*moment);
    }
}

bool CardHoldsCheckOut(TDateTime checkOut) {
    // The driver writes one day more than the stay. So a check-out on the last day of 2063 becomes
    // a day in 2064, which is refused.
    return DecodeDateTime(IncDay(checkOut, 1)).Year <= LastCardYear;
}

// The checks run in a fixed order and the first failure wins: room, key type, arrival, departure,
// day order, time of day, stay over, moment order, card limit, count, then texts.
TKeyCheck CheckKeyRequest(const TKeyRequest& request, const TKeyRules& rules, TDateTime now) {
    // Codes given directly bypass both the room map and the Room text.
    std::optional<TFiasRoomCodes> codes = request.Codes;
    if (!codes) {
        if (request.Room.empty()) {
            return Refused(TKeyFailure::Missing, TKeyField::Room);
        }
        if (rules.RoomMap != nullptr) {
            codes = rules.RoomMap->Codes(request.Room);
        }
        if (!codes) {
            return Refused(TKeyFailure::UnknownRoom, TKeyField::Room);
        }
    }
    // This tests whether the key type was read, not whether it asks for a copy, so a read value of
    // false (a new key) passes.
    if (!request.IsCopy.Value) {
        return Refused(request.IsCopy.Text.empty() ? TKeyFailure::Missing : TKeyFailure::Unsupported,
                       TKeyField::KeyType);
    }
    // A value not sent is missing; one sent that the door cannot read is unreadable.
    const auto unread = [](const auto& value) {
        return value.Text.empty() ? TKeyFailure::Missing : TKeyFailure::Unreadable;
    };
    if (!request.Arrival.Value) {
        return Refused(unread(request.Arrival), TKeyField::Arrival);
    }
    if (!request.Departure.Value) {
        return Refused(unread(request.Departure), TKeyField::Departure);
    }
    const TDateTime arrival = *request.Arrival.Value;
    const TDateTime departureDay = *request.Departure.Value;
    // For example, with arrival 100.6, a departure day of 99 gives 100, which is refused here. Day
    // 100 passes, and the check at 540 compares it with its time of day added.
    if (rules.Order && departureDay + 1 <= arrival) {
        // Checked on the day first: a day before the arrival's is refused whatever its time.
        return Refused(TKeyFailure::NotAfterArrival, TKeyField::Departure);
    }
    std::optional<TDateTime> timeOfDay = rules.CheckOutTime;
    // A time text that was sent, even an unreadable one, overrides the rules' default. An
    // unreadable time leaves timeOfDay empty and is refused.
    if (!request.DepartureTime.Text.empty() || request.DepartureTime.Value) {
        timeOfDay = request.DepartureTime.Value;
    }
    if (!timeOfDay) {
        return Refused(TKeyFailure::Unreadable, TKeyField::DepartureTime);
    }
    const TDateTime checkOut = departureDay + *timeOfDay;
    // A key for a stay that is over would open the door again.
    if (rules.StayOver && checkOut < now) {
        return Refused(TKeyFailure::StayOver, TKeyField::Departure, checkOut);
    }
    if (rules.Order && checkOut <= arrival) {
        return Refused(TKeyFailure::NotAfterArrival, TKeyField::Departure, checkOut);
    }
    if (!CardHoldsCheckOut(checkOut)) {
        return Refused(TKeyFailure::BeyondCard, TKeyField::Departure, checkOut);
    }
    std::int64_t count = 1;
    // The count is the same kind of field. Only 1 to MaxKeyCount gets past this point, so the int
    // cast below sees only those values.
    if (!request.Count.Text.empty() || request.Count.Value) {
        if (!request.Count.Value) {
            return Refused(TKeyFailure::Unreadable, TKeyField::Count);
        }
        count = *request.Count.Value;
        if (count < 1 || count > MaxKeyCount) {
            return Refused(TKeyFailure::Unsupported, TKeyField::Count);
        }
    }
    // The texts are checked only under rules.Texts, with the guest before the reservation.
    if (rules.Texts) {
        if (const TKeyFailure failure = TextFailure(request.Guest); failure != TKeyFailure::None) {
            return Refused(failure, TKeyField::Guest, checkOut);
        }
        if (const TKeyFailure failure = TextFailure(request.Reservation); failure != TKeyFailure::None) {
            return Refused(failure, TKeyField::Reservation, checkOut);
        }
    }

    TKeyCheck check;
    TIssueCardRequest& issue = check.Issue;
    issue.RegisterId = request.Reservation;
    issue.BuildingCode = codes->Building;
    issue.FloorCode = codes->Floor;
    issue.RoomCode = codes->Room;
    issue.GuestName = request.Guest;
    // Arrived already (today or earlier): from the moment of the request; else from the arrival.
    issue.CheckInTime = arrival <= std::floor(now) ? now : arrival;
    issue.CheckOutTime = checkOut;
    issue.IsCopy = *request.IsCopy.Value;
    issue.ApplyDelays = true;
    issue.CardCount = static_cast<int>(count);
    return check;
}

TFailureReason KeyFailureReason(const TKeyCheck& check) {
    // StayOver carries the formatted check-out time. Every other failure joins the field's name
    // and the failure's word, field first. None yields an empty text.
    if (check.Failure == TKeyFailure::StayOver) {
        return {TFailureKind::StayOver, FormatDateTime("yyyy-mm-dd hh:nn:ss", check.Issue.CheckOutTime)};
    }
    const char* field = "";
    switch (check.Field) {
    case TKeyField::Room:
        field = "房间";
        break;
    case TKeyField::KeyType:
        field = "卡类型";
        break;
    case TKeyField::Arrival:
        field = "入住日期";
        break;
    case TKeyField::Departure:
        field = "退房日期";
        break;
    case TKeyField::DepartureTime:
        field = "退房时间";
        break;
    case TKeyField::Count:
        field = "卡数量";
        break;
    case TKeyField::Guest:
        field = "客人姓名";
        break;
    case TKeyField::Reservation:
        field = "预订号";
        break;
    case TKeyField::None:
        break;
    }
    const char* what = "";
    switch (check.Failure) {
    case TKeyFailure::Missing:
        what = "缺少";
        break;
    case TKeyFailure::Unreadable:
        what = "无法读取";
        break;
    case TKeyFailure::Unsupported:
        what = "不支持";
        break;
    case TKeyFailure::UnknownRoom:
        what = "未知";
        break;
    case TKeyFailure::NotAfterArrival:
        what = "不在入住时间之后";
        break;
    case TKeyFailure::BeyondCard:
        what = "超出卡能保存的范围";
        break;
    case TKeyFailure::ControlCharacter:
        what = "含控制字符";
        break;
    case TKeyFailure::TooLong:
        what = "过长";
        break;
    case TKeyFailure::StayOver:
    case TKeyFailure::None:
        break;
    }
    return {TFailureKind::CompositionRejected, std::string(field) + what};
}

TCardOperationResult KeyRefusal(const TKeyCheck& check) {
    TCardOperationResult refused{.Reason = KeyFailureReason(check)};
    // Of all the refusals, only StayOver is written to the log.
    if (refused.Reason.Kind == TFailureKind::StayOver) {
        WriteLog(FailureReasonText(refused.Reason));
    }
    return refused;
}
