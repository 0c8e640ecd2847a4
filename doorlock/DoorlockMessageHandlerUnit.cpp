// SPDX-License-Identifier: Apache-2.0
#include "doorlock/DoorlockMessageHandlerUnit.h"

#include "base/DateTimeUnit.h"
#include "base/TextUnit.h"
#include "keys/KeyRequestUnit.h"
#include "log/LogFileUnit.h"
#include "protocol/CardOperationEndUnit.h"
#include "protocol/MessageXmlUnit.h"
#include "records/CardOperationUnit.h"

#include <optional>

namespace {

// Request positions of an issue request.
enum : int {
    // These are child indexes for ChildText. Each time follows its date at the next position (6
    // and 7, 8 and 9), which ReadDateTimePair depends on.
    RegisterIdPos = 1,
    BuildingCodePos = 2,
    FloorCodePos = 3,
    RoomCodePos = 4,
    GuestNamePos = 5,
    CheckInDatePos = 6,
    CheckInTimePos = 7,
    CheckOutDatePos = 8,
    CheckOutTimePos = 9,
    IsCopyPos = 10,
};

// A date and time pair as sent, and what it reads as.
TKeyValue<TDateTime> ReadDateTimePair(const TRequestXml& xml, int datePosition) {
    // The text joins date and time as sent with one space, so "2026-12-17" and "14:00" give
    // "2026-12-17 14:00". It is kept beside the parsed value so that an error can quote the
    // request.
    const std::string date = xml.ChildText(datePosition);
    const std::string time = xml.ChildText(datePosition + 1);
    return {date + " " + time, ParseDateAndTime(date, time)};
}

} // namespace

// CardNo is always present as decimal text. Serve sets it to 0 for a failed issue or read, and
// never sets it for an erase.
std::string ResponseToXml(const TResponse& response) {
    const std::string cardNo = std::to_string(response.CardNo);
    return XmlOfNamedChildren("DoorResponse", {{"RequestID", response.RequestID},
                                               {"ResultCode", response.ResultCode},
                                               {"ResultMessage", response.ResultMessage},
                                               {"CardNo", cardNo}});
}

void TDoorlockMessageHandler::HandleMessage(TConnection& connection, const std::string& request) {
    // Serve fills the activity record that ServeReported hands it.
    ServeReported(connection, [&](TActivityRecord& record) { Serve(connection, request, record); });
}

void TDoorlockMessageHandler::Serve(TConnection& connection, const std::string& request,
                                    TActivityRecord& record) {
    // On Linux the system code page is UTF-8 and the listener has validated the
    // bytes, so the request text is already system text.
    WriteLog("收到消息: \r\n" + request);

    const TRequestXml xml(request);
    const std::string type = xml.Type();
    // The type goes into the record before any branch, so an unknown type is recorded too.
    record.RequestType = type;
    WriteLog("执行操作->");

    // Each card operation polls this to learn whether the peer has disconnected while it waits or
    // runs.
    const TClientGone gone = [&connection] { return connection.Gone(); };
    TResponse response;
    TCardOperationEnd end;
    bool clientGone = false;
    end.RequestType = type;
    // Only these three types produce an answer. Any other type leaves ResultCode empty, so it is
    // neither finished nor answered; only the log lines are written.
    if (type == "IssueCard") {
        const std::string roomCode = xml.ChildText(RoomCodePos);
        record.Room = ActivityRoom(xml.ChildText(BuildingCodePos), xml.ChildText(FloorCodePos), roomCode);
        const TCardOperationResult issued = IssueCard(xml, gone);
        clientGone = issued.ClientGone;
        const bool written = issued.Succeeded;
        response.ResultCode = written ? "200" : "500";
        response.ResultMessage = written ? "发卡成功" : "发卡失败";
        response.CardNo = written ? issued.CardNo : 0;
        end.Reason = issued.Reason;
        end.CardsIssued = issued.CardsWritten;
        end.Lines = {"房间(" + roomCode + (written ? ")发卡成功" : ")发卡失败")};
    } else if (type == "ReadCard") {
        const TCardOperationResult read = FOperations.Read(FEncoder, std::nullopt, gone);
        clientGone = read.ClientGone;
        end.Reason = read.Reason;
        response.ResultCode = read.Succeeded ? "200" : "500";
        response.ResultMessage = read.Succeeded ? "读卡成功" : "读卡失败";
        response.CardNo = read.Succeeded ? read.CardNo : 0;
        end.Lines = {read.Succeeded ? "读卡成功，卡号为：" + std::to_string(read.CardNo) : "读卡失败"};
    } else if (type == "EraseCard") {
        TCardOperationResult erase = FOperations.Erase(FEncoder, std::nullopt, gone);
        clientGone = erase.ClientGone;
        const bool erased = erase.Succeeded;
        end.Reason = std::move(erase.Reason);
        response.ResultCode = erased ? "200" : "500";
        // The erase messages end in a space. Trim removes it from the result line, while the
        // answer keeps it.
        response.ResultMessage = erased ? "注销卡成功 " : "注销卡失败 ";
        end.Lines = {erased ? "注销卡成功" : "注销卡失败"};
    }
    if (!response.ResultCode.empty()) {
        end.Succeeded = response.ResultCode == "200";
        // For example, a successful issue gives the result "200 发卡成功".
        end.Result = response.ResultCode + " " + Trim(response.ResultMessage);
        end.CardNo = response.CardNo;
        FinishCardOperation(end, record);
        // When the client is gone, the operation is still finished and recorded, but no answer is
        // written to the closed connection.
        if (!clientGone) {
            SendResponse(connection, response);
        }
    }
    WriteLog("完成一次操作");
}

void TDoorlockMessageHandler::SendResponse(TConnection& connection, const TResponse& response) {
    SendAnswer(connection, ResponseToXml(response));
}

TCardOperationResult TDoorlockMessageHandler::IssueCard(const TRequestXml& xml, const TClientGone& gone) {
    // Everything is read and checked before the first store or device operation,
    // so a malformed request changes nothing.
    TKeyRequest key;
    key.Reservation = xml.ChildText(RegisterIdPos);
    key.Codes = TFiasRoomCodes{xml.ChildText(BuildingCodePos), xml.ChildText(FloorCodePos),
                               xml.ChildText(RoomCodePos)};
    key.Guest = xml.ChildText(GuestNamePos);
    key.Arrival = ReadDateTimePair(xml, CheckInDatePos);
    const TKeyValue<TDateTime> checkOut = ReadDateTimePair(xml, CheckOutDatePos);
    SetDepartureMoment(key, checkOut.Text, checkOut.Value);
    // A copy flag that StrToBoolText cannot read as true is taken as false.
    key.IsCopy.Value = StrToBoolText(xml.ChildText(IsCopyPos));

    // Its documented behaviour: dates in any order, texts as sent, a stay over only after the shifts.
    const TKeyCheck check = CheckKeyRequest(key, {.Order = false, .StayOver = false, .Texts = false}, Now());
    // An unreadable date throws ERequestError. The error names the field and quotes its text as
    // sent, e.g. "unreadable check-out time: 2026-13-01 12:00".
    if (check.Failure == TKeyFailure::Unreadable) {
        throw ERequestError(std::string(check.Field == TKeyField::Arrival ? "unreadable check-in time: "
                                                                          : "unreadable check-out time: ") +
                            (check.Field == TKeyField::Arrival ? key.Arrival.Text : checkOut.Text));
    }
    // Any other failed check ends as a refusal built by KeyRefusal, before the store or the device
    // is used.
    if (!check) {
        return KeyRefusal(check);
    }
    // The checked values are copied, and the door field is set to the request type.
    TIssueCardRequest request = check.Issue;
    request.Door = "IssueCard";
    // The check-in time rule takes the request's own check-in time as its fallback.
    request.CheckInTime = *key.Arrival.Value;
    return FOperations.Issue(request, FEncoder, std::nullopt, gone);
}
