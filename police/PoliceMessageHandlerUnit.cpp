#include "police/PoliceMessageHandlerUnit.h"

#include "doorlock/MessageXmlUnit.h"
#include "shell/LogFileUnit.h"
#include "shell/TextUnit.h"

#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace {

// Decimal only: the hexadecimal forms that integer settings accept are no gender code.
bool IsDecimalText(std::string_view text) {
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        text.remove_prefix(1);
    }
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string SalutationID(const std::string& genderId) {
    const auto gender = IsDecimalText(Trim(genderId)) ? StrToIntText(genderId) : std::nullopt;
    if (!gender) {
        throw std::invalid_argument("'" + genderId + "' is not a valid integer value");
    }
    // Widened so the largest gender code cannot overflow.
    return std::to_string(static_cast<std::int64_t>(*gender) + 1);
}

} // namespace

std::string GuestToXml(const GuestRecord& guest) {
    std::string text;
    text.reserve(512);
    text += "<Guest><RoomNo>" + guest.RoomNo + "</RoomNo>";
    text += "<EnterTime>" + guest.EnterTime + "</EnterTime>";
    text += "<IdCardTypeID>11</IdCardTypeID>";
    text += "<IdCardNo>" + guest.IdCardNo + "</IdCardNo>";
    text += "<Name>" + guest.Name + "</Name>";
    text += "<Nationality>" + guest.Nationality + "</Nationality>";
    text += "<GenderID>" + guest.GenderID + "</GenderID>";
    text += "<SalutationID>" + SalutationID(guest.GenderID) + "</SalutationID>";
    text += "<CountryCode>" + guest.CountryCode + "</CountryCode>";
    text += "<ProvinceCode>" + guest.ProvinceCode + "</ProvinceCode>";
    text += "<Address>" + guest.Address + "</Address>";
    text += "<Birthday>" + guest.Birthday + "</Birthday>";
    text += "</Guest>";
    return text;
}

std::string PoliceResponseToXml(const GuestRecord* guest) {
    if (guest == nullptr) {
        return "<PoliceResponse></PoliceResponse>";
    }
    return "<PoliceResponse>" + GuestToXml(*guest) + "</PoliceResponse>";
}

void TPoliceMessageHandler::HandleMessage(TConnection& connection, const std::string& request) {
    WriteLog("收到消息: \r\n" + request);
    std::shared_ptr<const GuestRecord> guest;
    if (PoliceDevice != nullptr) {
        guest = PoliceDevice->GetGuest();
    }
    SendResponse(connection, guest);
}

void TPoliceMessageHandler::SendResponse(TConnection& connection,
                                         const std::shared_ptr<const GuestRecord>& guest) {
    const std::string answer = PoliceResponseToXml(guest.get());
    WriteLog("返回结果: \r\n" + answer);
    SendAnswer(connection, answer);
}
