// SPDX-License-Identifier: Apache-2.0
#include "api/ApiAccessUnit.h"

#include "api/ApiAnswerUnit.h"
#include "base/TextUnit.h"
#include "log/LogFileUnit.h"

namespace {

// The body as its JSON means it (keys sorted, no spaces: nlohmann::json keeps no order), so that the same
// request with its keys in another order or spaced otherwise is the same request; a body that is not JSON as
// it came.
std::string CanonicalBody(const std::string& body) {
    // nlohmann::json::parse with exceptions off returns a discarded value for a body that is not
    // JSON, so that body is kept byte for byte. dump() with no indent gives compact text, so {"b":
    // 1, "a": 2} and {"a":2,"b":1} both become {"a":2,"b":1}.
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    return parsed.is_discarded() ? body : parsed.dump();
}

} // namespace

// The token file's callback sends each reason the tokens cannot be used to the daily log.
TApiAccess::TApiAccess(const std::string& dataFolder)
    : FTokens(ApiTokenFileName(dataFolder),
              [](const std::string& why) {
                  WriteLog("API tokens cannot be used, every request with a token is refused: " + why);
              }),
      FIdempotency(dataFolder + "ApiIdempotency.txt") {
    // Told at start, not only at the first request.
    FTokens.Problem();
}

// Authorization runs before the idempotency claim, so a refused request never claims a key. The
// token's name also becomes part of the key. With scope null, tokenName stays empty, so such
// requests share the key space of the empty name.
THttpAnswer TApiAccess::Serve(const THttpRequest& request, const char* scope, bool idempotent,
                              const std::function<THttpAnswer()>& serve) {
    std::string tokenName;
    if (scope != nullptr) {
        if (std::optional<THttpAnswer> refusal = Authorize(request, scope, tokenName)) {
            return std::move(*refusal);
        }
    }
    // A request that is not idempotent, or has no Idempotency-Key header, runs serve directly. A
    // header that is present but empty still goes to Idempotent and gets a 400 there.
    if (idempotent && request.HasHeader("idempotency-key")) {
        return Idempotent(request, tokenName, serve);
    }
    return serve();
}

std::optional<THttpAnswer> TApiAccess::Authorize(const THttpRequest& request, const char* scope,
                                                 std::string& tokenName) {
    const std::string header = request.Header("authorization");
    const std::string_view value = TrimView(header);
    std::optional<TApiToken> token;
    // size() > 7 means "Bearer " with nothing after it finds no token. The scheme is matched
    // without regard to ASCII case, so "bearer  abc " looks up "abc".
    if (value.size() > 7 && SameTextAscii(value.substr(0, 7), "Bearer ")) {
        token = FTokens.Find(TrimView(value.substr(7)));
    }
    if (!token) {
        // An absent header is logged as "no token". Any other failure is logged as "unknown
        // token", including a header with another scheme such as Basic.
        LogRefusal(request, header.empty() ? "no token" : "unknown token");
        THttpAnswer answer = Problem(401, "Unauthorized",
                                     header.empty() ? "a bearer token is needed" : "the token is not known");
        answer.Headers.emplace_back("WWW-Authenticate", "Bearer realm=\"korvane\"");
        return answer;
    }
    if (!token->Has(scope)) {
        LogRefusal(request, "token " + token->Name + " lacks the scope " + scope);
        THttpAnswer answer = Problem(403, "Forbidden", "the token lacks the scope " + std::string(scope));
        answer.Headers.emplace_back("WWW-Authenticate",
                                    "Bearer realm=\"korvane\", error=\"insufficient_scope\", scope=\"" +
                                        std::string(scope) + "\"");
        return answer;
    }
    // tokenName is written only here, when the request may run.
    tokenName = token->Name;
    return std::nullopt;
}

void TApiAccess::LogRefusal(const THttpRequest& request, const std::string& reason) {
    // Only the path is logged: "/v1/keys?room=12" becomes "/v1/keys". A target without '?' is kept
    // whole, since find returns npos. A line is written only when FRefusalLines gives one for this
    // peer.
    if (const std::optional<std::string> line = FRefusalLines.Line(
            request.PeerAddress, reason + " (" + request.Method + " " +
                                     request.Target.substr(0, request.Target.find('?')) + ")")) {
        WriteLog(*line);
    }
}

THttpAnswer TApiAccess::Idempotent(const THttpRequest& request, const std::string& tokenName,
                                   const std::function<THttpAnswer()>& serve) {
    const std::string key = request.Header("idempotency-key");
    if (key.empty() || key.size() > 255 || !IsValidUtf8(key)) {
        return BadRequest("Idempotency-Key", "an Idempotency-Key is 1 to 255 bytes of UTF-8");
    }
    const std::string path = request.Target.substr(0, request.Target.find('?'));
    // The claim key is tokenName + "\n" + key, so two tokens sending the same key never meet. The
    // fingerprint covers the method, the path without its query, and the canonical body.
    const TApiIdempotency::TClaimResult claim =
        FIdempotency.Claim(tokenName + "\n" + key,
                           ApiTokenHash(request.Method + " " + path + "\n" + CanonicalBody(request.Body)));
    switch (claim.Claim) {
    case TApiIdempotency::TClaim::Mismatch:
        return Unprocessable("Idempotency-Key",
                             "the Idempotency-Key was used within 24 hours for another request");
    case TApiIdempotency::TClaim::Replay: {
        // The stored answer is copied before the header is added, so the kept entry gains no
        // Idempotent-Replayed header.
        THttpAnswer answer = claim.Answer;
        answer.Headers.emplace_back("Idempotent-Replayed", "true");
        return answer;
    }
    case TApiIdempotency::TClaim::Run:
        break;
    }
    try {
        THttpAnswer answer = serve();
        if (answer.Status == 503) {
            // Nothing was done because Korvane stopped: a retry after the restart runs.
            FIdempotency.Abandon(tokenName + "\n" + key);
        } else {
            // Finish itself drops a 409 or 5xx answer rather than keeping it.
            FIdempotency.Finish(tokenName + "\n" + key, answer);
        }
        return answer;
    } catch (...) {
        // The claim is released before rethrowing, so waiting requests wake and a retry runs the
        // request again.
        FIdempotency.Abandon(tokenName + "\n" + key);
        throw;
    }
}
