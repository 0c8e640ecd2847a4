// SPDX-License-Identifier: Apache-2.0
#pragma once
// The member card kind: "WriteMemberCard" and "ReadMemberCard" requests served
// through the member card device, answered with an eight-child DoorResponse.

#include "devices/BaseMemberUnit.h"
#include "protocol/MessageHandlerUnit.h"

#include <string>

// Its own namespace: the door lock kind has an answer class of the same name.
namespace MemberMessage {

struct TResponse {
    std::string RequestID; // never filled: always answered empty
    std::string ResultCode;
    std::string ResultMessage;
    std::string CardNo;
    std::string Password;
    std::string ExpireDate;
    std::string GuestName;
    std::string Score;
};

// Children in wire order: RequestID, ResultCode, ResultMessage, CardNo,
// ExpireDate, GuestName, Score, Password; "&", "<" and ">" in a value are escaped.
std::string ResponseToXml(const TResponse& response);

// Keeps only 0-9, A-Z and a-z, in their order.
std::string FilterCardNo(const std::string& cardNo);

} // namespace MemberMessage

class TMemberMessageHandler : public TMessageHandler {
public:
    // device: none, every card request fails; not owned.
    TMemberMessageHandler(TInfoView* infoMemo, TBaseMember* device)
        : TMessageHandler(infoMemo), FDevice(device) {}

    // Requests that get no answer either return quietly (unknown type) or throw
    // (unreadable XML, missing or malformed values); nothing is written then.
    void HandleMessage(TConnection& connection, const std::string& request) override;
    void SendResponse(TConnection& connection, const MemberMessage::TResponse& response);

private:
    // The whole request; fills the activity record the operator sees.
    void Serve(TConnection& connection, const std::string& request, TActivityRecord& record);

    TBaseMember* FDevice;
};
