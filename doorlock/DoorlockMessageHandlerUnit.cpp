#include "doorlock/DoorlockMessageHandlerUnit.h"

#include "doorlock/MessageXmlUnit.h"
#include "records/CardOperationLockUnit.h"
#include "records/CheckInTimeRuleUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/BaseDoorlockUnit.h"
#include "shell/DateTimeUnit.h"
#include "shell/LogFileUnit.h"

#include <limits>
#include <mutex>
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

// n minutes earlier; n may be negative, also the most negative setting.
TDateTime MinutesEarlier(TDateTime value, std::int32_t minutes) {
    if (minutes == std::numeric_limits<std::int32_t>::min()) {
        return IncMinute(IncMinute(value, std::numeric_limits<std::int32_t>::max()), 1);
    }
    return IncMinute(value, -minutes);
}

TSysOptionValues CurrentSystemSettings() {
    return SystemSettings ? SystemSettings->Values() : TSysOptionValues{};
}

} // namespace

std::string ResponseToXml(const TResponse& response) {
    return "<DoorResponse><RequestID>" + response.RequestID + "</RequestID><ResultCode>" +
           response.ResultCode + "</ResultCode><ResultMessage>" + response.ResultMessage +
           "</ResultMessage><CardNo>" + std::to_string(response.CardNo) + "</CardNo></DoorResponse>";
}

void TDoorlockMessageHandler::HandleMessage(TConnection& connection, const std::string& request) {
    // On Linux the system code page is UTF-8 and the listener has validated the
    // bytes, so the request text is already system text.
    WriteLog("收到消息: \r\n" + request);

    const TRequestXml xml(request);
    const std::string type = xml.Type();
    WriteLog("执行操作->");

    TResponse response;
    if (type == "IssueCard") {
        std::int64_t cardNo = 0;
        const bool written = IssueCard(xml, cardNo);
        const std::string roomCode = xml.ChildText(RoomCodePos);
        response.ResultCode = written ? "200" : "500";
        response.ResultMessage = written ? "发卡成功" : "发卡失败";
        response.CardNo = written ? cardNo : 0;
        WriteLog("房间(" + roomCode + (written ? ")发卡成功" : ")发卡失败"));
        SendResponse(connection, response);
    } else if (type == "ReadCard") {
        std::int64_t cardNo = 0;
        if (ReadCard(cardNo)) {
            response.ResultCode = "200";
            response.ResultMessage = "读卡成功";
            response.CardNo = cardNo;
            WriteLog("读卡成功，卡号为：" + std::to_string(cardNo));
        } else {
            response.ResultCode = "500";
            response.ResultMessage = "读卡失败";
            WriteLog("读卡失败");
        }
        SendResponse(connection, response);
    } else if (type == "EraseCard") {
        if (EraseCard()) {
            response.ResultCode = "200";
            response.ResultMessage = "注销卡成功 ";
            WriteLog("注销卡成功");
        } else {
            response.ResultCode = "500";
            response.ResultMessage = "注销卡失败 ";
            WriteLog("注销卡失败");
        }
        SendResponse(connection, response);
    }
    WriteLog("完成一次操作");
}

void TDoorlockMessageHandler::SendResponse(TConnection& connection, const TResponse& response) {
    SendAnswer(connection, ResponseToXml(response));
}

bool TDoorlockMessageHandler::IssueCard(const TRequestXml& xml, std::int64_t& cardNo) {
    // Everything is read and checked before the first store or device operation,
    // so a malformed request changes nothing.
    const std::string registerId = xml.ChildText(RegisterIdPos);
    const std::string buildingCode = xml.ChildText(BuildingCodePos);
    const std::string floorCode = xml.ChildText(FloorCodePos);
    const std::string roomCode = xml.ChildText(RoomCodePos);
    const std::string guestName = xml.ChildText(GuestNamePos);
    const TSysOptionValues settings = CurrentSystemSettings();
    const TDateTime checkInTime =
        MinutesEarlier(ReadDateTimePair(xml, CheckInDatePos, "check-in time"), settings.DelayMinutes);
    const TDateTime checkOutTime =
        IncMinute(ReadDateTimePair(xml, CheckOutDatePos, "check-out time"), settings.DelayMinutes2);
    const bool isCopy = StrToBoolText(xml.ChildText(IsCopyPos));

    TCheckInRuleInput input;
    input.RoomNo = buildingCode + floorCode + roomCode;
    input.IsCopy = isCopy;
    input.FallbackCheckInTime = checkInTime;
    input.CheckOutTime = checkOutTime;
    input.RegisterId = registerId;
    input.GuestName = guestName;

    const TCardWrite write = [&](TDateTime cardCheckInTime, std::int64_t& writtenCardNo) {
        TBaseDoorlock* device = DoorlockDevice;
        if (!device) {
            return false;
        }
        return device->WriteCard(registerId, buildingCode, floorCode, roomCode, guestName, cardCheckInTime,
                                 cardCheckInTime, checkOutTime, checkOutTime, isCopy, writtenCardNo);
    };

    const std::lock_guard cardOperation(CardOperationLock);
    const TCheckInRuleResult result = ApplyCheckInTimeRule(input, write);
    if (result.Written) {
        cardNo = result.CardNo;
    }
    return result.Written;
}

bool TDoorlockMessageHandler::ReadCard(std::int64_t& cardNo) {
    TBaseDoorlock* device = DoorlockDevice;
    if (!device) {
        return false;
    }
    std::int64_t readCardNo = 0;
    bool read = false;
    {
        const std::lock_guard cardOperation(CardOperationLock);
        read = device->ReadCard(readCardNo);
    }
    if (read) {
        cardNo = readCardNo;
    }
    return read;
}

bool TDoorlockMessageHandler::EraseCard() {
    TBaseDoorlock* device = DoorlockDevice;
    if (!device) {
        return false;
    }
    const std::lock_guard cardOperation(CardOperationLock);
    return device->EraseCard();
}
