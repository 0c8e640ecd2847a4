// SPDX-License-Identifier: Apache-2.0
#include "doorlock/DoorlockMessageHandlerUnit.h"

#include "base/DateTimeUnit.h"
#include "base/TextUnit.h"
#include "log/LogFileUnit.h"
#include "protocol/CardOperationEndUnit.h"
#include "protocol/MessageXmlUnit.h"
#include "records/CardOperationUnit.h"

#include <optional>

namespace {

// Request positions of an issue request.
enum : int {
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

TDateTime ReadDateTimePair(const TRequestXml& xml, int datePosition, const char* what) {
    const std::string date = xml.ChildText(datePosition);
    const std::string time = xml.ChildText(datePosition + 1);
    const std::optional<TDateTime> value = ParseDateAndTime(date, time);
    if (!value) {
        throw ERequestError(std::string("unreadable ") + what + ": " + date + " " + time);
    }
    return *value;
}

} // namespace

std::string ResponseToXml(const TResponse& response) {
    const std::string cardNo = std::to_string(response.CardNo);
    return XmlOfNamedChildren("DoorResponse", {{"RequestID", response.RequestID},
                                               {"ResultCode", response.ResultCode},
                                               {"ResultMessage", response.ResultMessage},
                                               {"CardNo", cardNo}});
}

void TDoorlockMessageHandler::HandleMessage(TConnection& connection, const std::string& request) {
    ServeReported(connection, [&](TActivityRecord& record) { Serve(connection, request, record); });
}

void TDoorlockMessageHandler::Serve(TConnection& connection, const std::string& request,
                                    TActivityRecord& record) {
    // On Linux the system code page is UTF-8 and the listener has validated the
    // bytes, so the request text is already system text.
    WriteLog("收到消息: \r\n" + request);

    const TRequestXml xml(request);
    const std::string type = xml.Type();
    record.RequestType = type;
    WriteLog("执行操作->");

    TResponse response;
    TCardOperationEnd end;
    end.RequestType = type;
    if (type == "IssueCard") {
        const std::string roomCode = xml.ChildText(RoomCodePos);
        record.Room = ActivityRoom(xml.ChildText(BuildingCodePos), xml.ChildText(FloorCodePos), roomCode);
        const TCardOperationResult issued = IssueCard(xml);
        const bool written = issued.Succeeded;
        response.ResultCode = written ? "200" : "500";
        response.ResultMessage = written ? "发卡成功" : "发卡失败";
        response.CardNo = written ? issued.CardNo : 0;
        end.Reason = issued.Reason;
        end.CardsIssued = issued.CardsWritten;
        end.Lines = {"房间(" + roomCode + (written ? ")发卡成功" : ")发卡失败")};
    } else if (type == "ReadCard") {
        const TCardOperationResult read = FOperations.Read(FEncoder);
        end.Reason = read.Reason;
        response.ResultCode = read.Succeeded ? "200" : "500";
        response.ResultMessage = read.Succeeded ? "读卡成功" : "读卡失败";
        response.CardNo = read.Succeeded ? read.CardNo : 0;
        end.Lines = {read.Succeeded ? "读卡成功，卡号为：" + std::to_string(read.CardNo) : "读卡失败"};
    } else if (type == "EraseCard") {
        TCardOperationResult erase = FOperations.Erase(FEncoder);
        const bool erased = erase.Succeeded;
        end.Reason = std::move(erase.Reason);
        response.ResultCode = erased ? "200" : "500";
        response.ResultMessage = erased ? "注销卡成功 " : "注销卡失败 ";
        end.Lines = {erased ? "注销卡成功" : "注销卡失败"};
    }
    if (!response.ResultCode.empty()) {
        end.Succeeded = response.ResultCode == "200";
        end.Result = response.ResultCode + " " + Trim(response.ResultMessage);
        end.CardNo = response.CardNo;
        FinishCardOperation(end, record);
        SendResponse(connection, response);
    }
    WriteLog("完成一次操作");
}

void TDoorlockMessageHandler::SendResponse(TConnection& connection, const TResponse& response) {
    SendAnswer(connection, ResponseToXml(response));
}

TCardOperationResult TDoorlockMessageHandler::IssueCard(const TRequestXml& xml) {
    // Everything is read and checked before the first store or device operation,
    // so a malformed request changes nothing.
    TIssueCardRequest request;
    request.RegisterId = xml.ChildText(RegisterIdPos);
    request.BuildingCode = xml.ChildText(BuildingCodePos);
    request.FloorCode = xml.ChildText(FloorCodePos);
    request.RoomCode = xml.ChildText(RoomCodePos);
    request.GuestName = xml.ChildText(GuestNamePos);
    request.CheckInTime = ReadDateTimePair(xml, CheckInDatePos, "check-in time");
    request.CheckOutTime = ReadDateTimePair(xml, CheckOutDatePos, "check-out time");
    request.IsCopy = StrToBoolText(xml.ChildText(IsCopyPos));
    request.ApplyDelays = true;

    return FOperations.Issue(request, FEncoder);
}
