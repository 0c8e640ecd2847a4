// SPDX-License-Identifier: Apache-2.0
#pragma once
// The police kind: every request is answered with the guest record the police
// device holds now, whatever the request says.

#include "devices/BasePoliceUnit.h"
#include "protocol/MessageHandlerUnit.h"

#include <memory>
#include <string>

// "<Guest>...</Guest>" with twelve children; "&", "<" and ">" in a value are escaped.
// Throws std::invalid_argument when GenderID is not an integer text, since the
// salutation code is computed from it.
std::string GuestToXml(const GuestRecord& guest);

// "<PoliceResponse>" + the guest text + "</PoliceResponse>"; the empty element without a guest.
std::string PoliceResponseToXml(const GuestRecord* guest);

class TPoliceMessageHandler : public TMessageHandler {
public:
    // device: none, every request is answered without a guest; not owned.
    TPoliceMessageHandler(TInfoView* infoMemo, TBasePolice* device)
        : TMessageHandler(infoMemo), FDevice(device) {}

    void HandleMessage(TConnection& connection, const std::string& request) override;
    // Builds, logs and writes the answer; a guest that cannot be turned into text
    // throws before anything is logged or written.
    void SendResponse(TConnection& connection, const std::shared_ptr<const GuestRecord>& guest);

private:
    TBasePolice* FDevice;
};
