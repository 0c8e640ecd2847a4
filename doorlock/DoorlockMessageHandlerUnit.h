// SPDX-License-Identifier: Apache-2.0
#pragma once
// Serves one door lock request: reads the XML, runs IssueCard, ReadCard or
// EraseCard as one card operation (records/CardOperationUnit), answers one
// DoorResponse. Everything it reports goes to the daily log.

#include "protocol/MessageHandlerUnit.h"
#include "records/CardOperationUnit.h"

#include <cstdint>
#include <string>

class TRequestXml;
struct TCardOperationResult;

// The door lock answer; a new one holds empty texts and card number 0.
class TResponse {
public:
    std::string RequestID;
    std::string ResultCode;
    std::string ResultMessage;
    std::int64_t CardNo = 0;
};

// "<DoorResponse><RequestID>...</CardNo></DoorResponse>" (XmlOfNamedChildren); the
// door lock values hold no markup character, so they go out as they are.
std::string ResponseToXml(const TResponse& response);

class TDoorlockMessageHandler : public TMessageHandler {
public:
    // Card requests run through operations on encoder (the door lock kind's own); neither is owned.
    TDoorlockMessageHandler(TInfoView* infoMemo, const TCardOperations& operations, TCardEncoder encoder)
        : TMessageHandler(infoMemo), FOperations(operations), FEncoder(encoder) {}

    // Sends at most one answer. A request that cannot be served (not XML, an issue
    // lacking a child or holding an unreadable date) throws ERequestError before
    // any card or store operation; a device error propagates as it was raised.
    // Either way nothing was sent, and the caller closes the connection.
    void HandleMessage(TConnection& connection, const std::string& request) override;

    // UTF-8 of the answer and one NUL in one write; a write error is ignored.
    void SendResponse(TConnection& connection, const TResponse& response);

private:
    // The whole request; fills the activity record the operator sees.
    void Serve(TConnection& connection, const std::string& request, TActivityRecord& record);
    // Reads the issue request and runs the issue, unless the client has gone by the encoder's turn.
    TCardOperationResult IssueCard(const TRequestXml& xml, const TClientGone& gone);

    const TCardOperations& FOperations;
    TCardEncoder FEncoder;
};
