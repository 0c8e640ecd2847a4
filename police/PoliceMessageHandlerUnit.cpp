// SPDX-License-Identifier: Apache-2.0
#include "police/PoliceMessageHandlerUnit.h"

#include "base/NumberTextUnit.h"
#include "log/LogFileUnit.h"
#include "protocol/MessageXmlUnit.h"

#include <cstdint>
#include <stdexcept>

namespace {

std::string SalutationID(const std::string& genderId) {
    // Decimal only: the hexadecimal forms that integer settings accept are no gender code.
    std::int32_t gender = 0;
    if (!TryParseDecimalInteger(genderId, gender)) {
        throw std::invalid_argument("'" + genderId + "' is not a valid integer value");
    }
    // Widened so the largest gender code cannot overflow.
    return std::to_string(static_cast<std::int64_t>(gender) + 1);
}

// The request's type for the activity view: any request is answered, XML or not.
std::string ActivityRequestType(const std::string& request) {
    std::string type;
    try {
        type = TRequestXml(request).Type();
    } catch (const ERequestError&) {
        type.clear(); // not XML: answered all the same
    }
    return type.empty() ? "公安查询" : type;
}

} // namespace

std::string GuestToXml(const GuestRecord& guest) {
    const std::string salutationId = SalutationID(guest.GenderID);
    return XmlOfNamedChildren("Guest", {{"RoomNo", guest.RoomNo},
                                        {"EnterTime", guest.EnterTime},
                                        {"IdCardTypeID", "11"},
                                        {"IdCardNo", guest.IdCardNo},
                                        {"Name", guest.Name},
                                        {"Nationality", guest.Nationality},
                                        {"GenderID", guest.GenderID},
                                        {"SalutationID", salutationId},
                                        {"CountryCode", guest.CountryCode},
                                        {"ProvinceCode", guest.ProvinceCode},
                                        {"Address", guest.Address},
                                        {"Birthday", guest.Birthday}});
}

std::string PoliceResponseToXml(const GuestRecord* guest) {
    return XmlElement("PoliceResponse", guest != nullptr ? GuestToXml(*guest) : std::string());
}

void TPoliceMessageHandler::HandleMessage(TConnection& connection, const std::string& request) {
    ServeReported(connection, [&](TActivityRecord& record) {
        record.RequestType = ActivityRequestType(request);
        WriteLog("收到消息: \r\n" + request);
        std::shared_ptr<const GuestRecord> guest;
        if (FDevice != nullptr) {
            guest = FDevice->GetGuest();
        }
        SendResponse(connection, guest);
        // The row names the room only: the answer itself is personal data.
        record.Succeeded = true;
        record.Room = guest != nullptr ? guest->RoomNo : std::string();
        record.Result = guest != nullptr ? "已返回客人记录" : "无客人记录";
    });
}

void TPoliceMessageHandler::SendResponse(TConnection& connection,
                                         const std::shared_ptr<const GuestRecord>& guest) {
    const std::string answer = PoliceResponseToXml(guest.get());
    WriteLog("返回结果: \r\n" + answer);
    SendAnswer(connection, answer);
}
