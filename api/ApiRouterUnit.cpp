// SPDX-License-Identifier: Apache-2.0
#include "api/ApiRouterUnit.h"

#include "api/ApiAnswerUnit.h"

#include <string_view>

// Order counts: Dispatch walks the table from the top and takes the first entry whose pattern and
// method both match. The lambdas hold the resources by reference, so keys, records and status must
// outlive the router.
TApiRouter::TApiRouter(TApiAccess& access, const TApiKeysResource& keys, const TApiRecordsResource& records,
                       const TApiStatusResource& status)
    : FAccess(access),
      FRoutes{
          {"GET", "/v1/health", nullptr, false,
           [&status](const THttpRequest&, const std::string&) { return status.Health(); }},
          {"GET", "/v1/openapi.json", nullptr, false,
           [&status](const THttpRequest&, const std::string&) { return status.OpenApi(); }},
          {"GET", "/metrics", "status:read", false,
           [&status](const THttpRequest&, const std::string&) { return status.Metrics(); }},
          {"POST", "/v1/keys", "keys:write", true,
           [&keys](const THttpRequest& request, const std::string&) { return keys.IssueKeys(request); }},
          {"GET", "/v1/encoders", "keys:read", false,
           [&status](const THttpRequest&, const std::string&) { return status.Encoders(); }},
          {"GET", "/v1/encoders/{id}/card", "keys:read", false,
           [&keys](const THttpRequest& request, const std::string& id) {
               return keys.ReadCard(request, id);
           }},
          {"DELETE", "/v1/encoders/{id}/card", "keys:write", true,
           [&keys](const THttpRequest& request, const std::string& id) {
               return keys.EraseCard(request, id);
           }},
          {"GET", "/v1/records", "records:read", false,
           [&records](const THttpRequest& request, const std::string&) { return records.Records(request); }},
      } {}

THttpAnswer TApiRouter::Dispatch(const THttpRequest& request, std::string& route) const {
    // The query is cut off before matching: "/v1/records?limit=5" is matched as "/v1/records";
    // with no '?', find gives npos and the whole target stays.
    const std::string path = request.Target.substr(0, request.Target.find('?'));
    const TRoute* matched = nullptr;
    std::string allowed; // the methods served on the path
    std::string id;
    for (const TRoute& known : FRoutes) {
        const std::string_view pattern = known.Pattern;
        std::string segment;
        bool match = false;
        if (const std::size_t at = pattern.find("{id}"); at == std::string_view::npos) {
            match = path == pattern;
        } else {
            // "{id}" is four characters, hence at + 4. For "/v1/encoders/{id}/card", head is
            // "/v1/encoders/" and tail is "/card", so "/v1/encoders/e1/card" gives the segment
            // "e1".
            const std::string_view head = pattern.substr(0, at), tail = pattern.substr(at + 4);
            // The strict > demands a segment of at least one character, so "/v1/encoders//card"
            // matches nothing; a segment holding '/' would span several path parts and is refused
            // below.
            if (path.size() > head.size() + tail.size() && path.compare(0, head.size(), head) == 0 &&
                path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
                segment = path.substr(head.size(), path.size() - head.size() - tail.size());
                match = segment.find('/') == std::string::npos;
            }
        }
        if (!match) {
            continue;
        }
        // Each pattern match adds its method before the method is compared, so when no method
        // matches, allowed lists every method served there: PUT on "/v1/encoders/e1/card" gives
        // "GET, DELETE".
        allowed += (allowed.empty() ? "" : ", ") + std::string(known.Method);
        if (request.Method == known.Method) {
            matched = &known;
            id = segment;
            break;
        }
    }
    if (matched == nullptr) {
        route = "other";
        if (allowed.empty()) {
            return Problem(404, "Not Found", "no resource " + path);
        }
        THttpAnswer answer = Problem(405, "Method Not Allowed", request.Method + " is not served on " + path);
        answer.Headers.emplace_back("Allow", allowed);
        return answer;
    }
    // The pattern, not the path, is handed back, so every encoder id reports as the one route
    // "/v1/encoders/{id}/card".
    route = matched->Pattern;
    // The resource runs only through FAccess.Serve, which gets the route's scope and idempotency
    // flag; matched points into FRoutes, which is const.
    return FAccess.Serve(request, matched->Scope, matched->Idempotent,
                         [matched, &request, &id] { return matched->Serve(request, id); });
}
