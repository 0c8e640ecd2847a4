// SPDX-License-Identifier: Apache-2.0
#include "member/MemberMessageHandlerUnit.h"

#include "base/ActivityUnit.h"
#include "devices/BaseMemberUnit.h"
#include "log/LogFileUnit.h"
#include "protocol/CardOperationEndUnit.h"
#include "protocol/MessageXmlUnit.h"

#include <cstdint>
#include <string>
#include <vector>

namespace MemberMessage {

std::string ResponseToXml(const TResponse& response) {
    return XmlOfNamedChildren("DoorResponse", {{"RequestID", response.RequestID},
                                               {"ResultCode", response.ResultCode},
                                               {"ResultMessage", response.ResultMessage},
                                               {"CardNo", response.CardNo},
                                               {"ExpireDate", response.ExpireDate},
                                               {"GuestName", response.GuestName},
                                               {"Score", response.Score},
                                               {"Password", response.Password}});
}

// For example "12-AB 3" comes out as "12AB3"; bytes of non-ASCII letters are dropped too, since
// only the three ASCII ranges pass.
std::string FilterCardNo(const std::string& cardNo) {
    std::string kept;
    for (const char c : cardNo) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            kept += c;
        }
    }
    return kept;
}

} // namespace MemberMessage

namespace {

using MemberMessage::TResponse;

// An optional card kind child: -1 when absent or not an integer.
std::int32_t ChannelAt(const TRequestXml& xml, int position) {
    if (!xml.HasChild(position)) {
        return -1;
    }
    // An absent child and a non-integer text such as "abc" both give -1, so the device sees the
    // same channel either way.
    return StrToIntText(xml.ChildText(position)).value_or(-1);
}

} // namespace

void TMemberMessageHandler::HandleMessage(TConnection& connection, const std::string& request) {
    // Serve runs inside ServeReported, which supplies the activity record that Serve fills in.
    ServeReported(connection, [&](TActivityRecord& record) { Serve(connection, request, record); });
}

void TMemberMessageHandler::Serve(TConnection& connection, const std::string& request,
                                  TActivityRecord& record) {
    // Logged before the XML is parsed, so a request that later throws is still in the log; the CR
    // LF puts the request on its own unstamped lines.
    WriteLog("收到消息: \r\n" + request);
    const TRequestXml xml(request);
    const std::string type = xml.Type();
    // Set before the type is checked, so an unknown type is recorded too.
    record.RequestType = type;
    TResponse response;
    std::vector<std::string> lines;

    if (type == "WriteMemberCard") {
        const std::string cardNo = xml.ChildText(1);
        xml.ChildText(0); // required, though its value is not used
        const std::string text2 = xml.ChildText(2);
        const std::string text3 = xml.ChildText(3);
        const std::string text4 = xml.ChildText(4);
        const std::int32_t channel = ChannelAt(xml, 5);

        // With no device the write fails and answers 500 rather than throwing; the c_str pointers
        // stay valid because the strings outlive the call.
        const bool written = FDevice != nullptr && FDevice->WriteCard(cardNo.c_str(), text2.c_str(),
                                                                      text3.c_str(), text4.c_str(), channel);
        response.ResultCode = written ? "200" : "500";
        response.ResultMessage = written ? "写卡成功" : "写卡失败";
        response.CardNo = cardNo;
        lines = {(written ? "写卡成功,卡号为:" : "写卡失败,卡号为:") + cardNo};
    } else if (type == "ReadMemberCard") {
        const std::string flagText = xml.ChildText(1);
        const auto flagValue = StrToIntText(flagText);
        if (!flagValue) {
            // Throwing here means no answer is sent; only a parsed 1 counts as true, so "2" or "0"
            // both mean false.
            throw ERequestError("'" + flagText + "' is not a valid integer value");
        }
        const bool flag = *flagValue == 1;
        const std::int32_t channel = ChannelAt(xml, 2);

        // Starting from "" means a device that fails without touching the out pointers leaves
        // empty texts.
        const char* cardNo = "";
        const char* password = "";
        const char* expireDate = "";
        const char* guestName = "";
        const char* score = "";
        const bool read = FDevice != nullptr &&
                          FDevice->ReadCard(flag, cardNo, password, expireDate, guestName, score, channel);
        if (read) {
            response.ResultCode = "200";
            response.ResultMessage = "读卡成功";
            // Copied at once: TIniMember's out texts are per-thread buffers that this thread's
            // next ReadCard overwrites.
            response.CardNo = MemberMessage::FilterCardNo(cardNo != nullptr ? cardNo : "");
            response.Password = password != nullptr ? password : "";
            response.ExpireDate = expireDate != nullptr ? expireDate : "";
            response.GuestName = guestName != nullptr ? guestName : "";
            response.Score = score != nullptr ? score : "";
            lines = {"读卡成功，卡号为：" + response.CardNo};
        } else {
            response.ResultCode = "500";
            response.ResultMessage = "读卡失败";
            lines = {"读卡失败"};
        }
    }
    // An empty result code means neither type matched; such a request ends quietly, with nothing
    // finished or sent.
    if (!response.ResultCode.empty()) {
        TCardOperationEnd end;
        end.RequestType = type;
        end.Succeeded = response.ResultCode == "200";
        end.Result = response.ResultCode + " " + response.ResultMessage;
        end.Lines = std::move(lines);
        if (FDevice == nullptr) {
            // A failure by a present device carries no reason; only a missing device is named.
            end.Reason = {TFailureKind::NoDevice, {}};
        }
        end.LogReason = false; // a member card's lines stay as they were
        end.CardText = response.CardNo;
        // The card operation is finished for the operator before the answer goes out.
        FinishCardOperation(end, record);
        SendResponse(connection, response);
    }
}

void TMemberMessageHandler::SendResponse(TConnection& connection, const MemberMessage::TResponse& response) {
    // Only the member namespace's TResponse is accepted, not the door kind's class of the same
    // name.
    SendAnswer(connection, MemberMessage::ResponseToXml(response));
}
