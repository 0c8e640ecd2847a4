#include "doorlock/DoorlockMessageHandlerUnit.h"

#include "base/DateTimeUnit.h"
#include "base/ServiceNotifyUnit.h"
#include "base/TextUnit.h"
#include "protocol/MessageXmlUnit.h"
#include "records/CardOperationUnit.h"
#include "shell/LogFileUnit.h"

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

// The one extra line after a failure's own line: why it failed, when known.
void LogFailureReason(bool succeeded, const TFailureReason& reason) {
    if (!succeeded && reason) {
        WriteLog("失败原因: " + FailureReasonText(reason));
    }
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
    TFailureReason reason;
    if (type == "IssueCard") {
        const std::string roomCode = xml.ChildText(RoomCodePos);
        record.Room = roomCode;
        const TCardOperationResult issued = IssueCard(xml);
        const bool written = issued.Succeeded;
        reason = issued.Reason;
        response.ResultCode = written ? "200" : "500";
        response.ResultMessage = written ? "发卡成功" : "发卡失败";
        response.CardNo = written ? issued.CardNo : 0;
        record.CardsIssued = issued.CardsWritten;
        WriteLog("房间(" + roomCode + (written ? ")发卡成功" : ")发卡失败"));
        LogFailureReason(written, reason);
        SendResponse(connection, response);
    } else if (type == "ReadCard") {
        const TCardOperationResult read = ReadCardOperation();
        reason = read.Reason;
        if (read.Succeeded) {
            response.ResultCode = "200";
            response.ResultMessage = "读卡成功";
            response.CardNo = read.CardNo;
            WriteLog("读卡成功，卡号为：" + std::to_string(read.CardNo));
        } else {
            response.ResultCode = "500";
            response.ResultMessage = "读卡失败";
            WriteLog("读卡失败");
            LogFailureReason(false, reason);
        }
        SendResponse(connection, response);
    } else if (type == "EraseCard") {
        if (EraseCardOperation(&reason)) {
            response.ResultCode = "200";
            response.ResultMessage = "注销卡成功 ";
            WriteLog("注销卡成功");
        } else {
            response.ResultCode = "500";
            response.ResultMessage = "注销卡失败 ";
            WriteLog("注销卡失败");
            LogFailureReason(false, reason);
        }
        SendResponse(connection, response);
    }
    if (!response.ResultCode.empty()) {
        NotifyCardOperation(type + " " + response.ResultCode + " " + Trim(response.ResultMessage));
    }
    if (!response.ResultCode.empty()) {
        record.Succeeded = response.ResultCode == "200";
        record.Result = response.ResultCode + " " + Trim(response.ResultMessage);
        record.CardNo = ActivityCardNo(response.CardNo);
        record.Reason = FailureReasonText(reason);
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

    return IssueCardOperation(request);
}
