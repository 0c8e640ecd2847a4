// SPDX-License-Identifier: Apache-2.0
#pragma once
// Who may run a JSON API request and whether it runs again: the bearer token and
// its scope (ApiTokens.txt), and a request with an Idempotency-Key claimed in the
// idempotency store, so that a repeat gets the first answer.

#include "api/ApiIdempotencyUnit.h"
#include "api/ApiTokenUnit.h"
#include "api/HttpServerUnit.h"
#include "net/PeerAccessUnit.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>

class TApiAccess {
public:
    // dataFolder ends with '/'.
    explicit TApiAccess(const std::string& dataFolder);

    // Runs serve when the token may (scope none: no token needed), through the key's
    // claim when idempotent and the request has an Idempotency-Key; else the refusal.
    THttpAnswer Serve(const THttpRequest& request, const char* scope, bool idempotent,
                      const std::function<THttpAnswer()>& serve);
    // Why ApiTokens.txt cannot be read; empty while it can.
    std::string TokensProblem() { return FTokens.Problem(); }

private:
    // The token's refusal (401 or 403), or nothing when it may; tokenName receives its name.
    std::optional<THttpAnswer> Authorize(const THttpRequest& request, const char* scope,
                                         std::string& tokenName);
    void LogRefusal(const THttpRequest& request, const std::string& reason);
    THttpAnswer Idempotent(const THttpRequest& request, const std::string& tokenName,
                           const std::function<THttpAnswer()>& serve);

    TApiTokenFile FTokens;
    TApiIdempotency FIdempotency;
    TRefusalLines FRefusalLines{{"API refused a request from ", "API refused requests from more than "}};
};
