// SPDX-License-Identifier: Apache-2.0
#pragma once
// The JSON API's answers: routes, bearer tokens and their scopes, JSON in and
// out, errors as problem details (RFC 9457). Card requests run through the same
// card operation calls as the XML and FIAS handlers (records/CardOperationUnit),
// on the encoders and with the room map of the FIAS interface's settings. The
// handler only puts its parts together: the router (ApiRouterUnit), the token and
// idempotency checks (ApiAccessUnit) and the resources (ApiKeysUnit,
// ApiRecordsUnit, ApiStatusUnit).

#include "api/HttpServerUnit.h"
#include "base/ActivityUnit.h"
#include "records/CardOperationUnit.h"
#include "records/CardRecordReaderUnit.h"
#include "records/PortEncoderUnit.h"
#include "settings/FiasOptionUnit.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TDoorlockRecordManager;

struct TApiEnvironment {
    std::string DataFolder;                          // ApiTokens.txt and the idempotency file; ends with '/'
    TFiasOptionValues Fias;                          // the room map
    const TCardOperations* Operations = nullptr;     // the server's card operations, with its store
    TEncoderRegistry* Encoders = nullptr;            // the server's encoders, BusySeconds, CheckOutTime
    std::function<TCardRecordSource()> RecordSource; // where GET /v1/records reads, at each request
    std::function<bool()> FiasLinkUp;                // none: no FIAS link runs
    std::function<void(const TActivityRecord&)> Activity; // each card request's row, from any thread
};

class TApiHandler {
public:
    // Settings that cannot be used add a line to problems and are left out (or take their default).
    TApiHandler(TApiEnvironment environment, std::vector<std::string>& problems);
    ~TApiHandler();
    TApiHandler(const TApiHandler&) = delete;
    TApiHandler& operator=(const TApiHandler&) = delete;

    // Any thread; several at once.
    THttpAnswer Handle(const THttpRequest& request);

private:
    class TParts;
    std::unique_ptr<TParts> FParts;
};
