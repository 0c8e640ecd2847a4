// SPDX-License-Identifier: Apache-2.0
#pragma once
// The JSON API's route table and dispatch: a request's method and path to its
// resource, through the token and idempotency checks of its route; an unknown
// path is answered 404, a known one with another method 405.

#include "api/ApiAccessUnit.h"
#include "api/ApiKeysUnit.h"
#include "api/ApiRecordsUnit.h"
#include "api/ApiStatusUnit.h"
#include "api/HttpServerUnit.h"

#include <functional>
#include <string>
#include <vector>

class TApiRouter {
public:
    TApiRouter(TApiAccess& access, const TApiKeysResource& keys, const TApiRecordsResource& records,
               const TApiStatusResource& status);

    // The answer; route receives the matched route's pattern ("other" when none).
    THttpAnswer Dispatch(const THttpRequest& request, std::string& route) const;

private:
    struct TRoute {
        const char* Method;
        const char* Pattern; // "{id}" stands for one path segment
        const char* Scope;   // nullptr: no token needed
        bool Idempotent;     // takes an Idempotency-Key
        std::function<THttpAnswer(const THttpRequest&, const std::string& id)> Serve;
    };

    TApiAccess& FAccess;
    const std::vector<TRoute> FRoutes;
};
