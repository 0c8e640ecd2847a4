#include "api/ApiHandlerUnit.h"

#include "api/ApiIdempotencyUnit.h"
#include "api/ApiMetricsUnit.h"
#include "api/ApiTokenUnit.h"
#include "base/NumberTextUnit.h"
#include "base/TextUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "fias/FiasRoomMapUnit.h"
#include "log/LogFileUnit.h"
#include "records/CardOperationUnit.h"
#include "records/CardRecordReaderUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/PortEncoderUnit.h"
#include "settings/SysOptionUnit.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

// The OpenAPI document, docs/openapi.yaml (written in YAML's JSON form), built in.
extern const char* const ApiOpenApiDocument;

namespace {

using TJson = nlohmann::ordered_json;

constexpr int MaxKeyCount = 20;
constexpr int DefaultBusySeconds = 20;
constexpr std::int64_t RecordsPageSize = 100;
const char* const CompletedLine = "完成一次操作";

// The document without the comment lines YAML allows and JSON does not.
TJson OpenApiJson() {
    std::string_view text = ApiOpenApiDocument;
    while (text.substr(0, 1) == "#") {
        const std::size_t end = text.find('\n');
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return TJson::parse(text);
}

THttpAnswer JsonAnswer(int status, const TJson& body) {
    THttpAnswer answer;
    answer.Status = status;
    answer.Body = body.dump();
    return answer;
}

THttpAnswer Problem(int status, const std::string& title, const std::string& detail,
                    const std::string& field = {}) {
    TJson body = {{"type", "about:blank"}, {"title", title}, {"status", status}, {"detail", detail}};
    if (!field.empty()) {
        body["field"] = field;
    }
    THttpAnswer answer = JsonAnswer(status, body);
    answer.ContentType = "application/problem+json";
    return answer;
}

THttpAnswer BadRequest(const std::string& field, const std::string& detail) {
    return Problem(400, "Bad Request", detail, field);
}

THttpAnswer Unprocessable(const std::string& field, const std::string& detail) {
    return Problem(422, "Unprocessable Content", detail, field);
}

// Percent-decoding of a query value ('+' is a blank); nothing when it is malformed or not UTF-8.
std::optional<std::string> QueryDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            decoded += ' ';
        } else if (text[i] == '%') {
            if (i + 2 >= text.size() + 0 || HexDigitValue(text[i + 1]) < 0 ||
                HexDigitValue(text[i + 2]) < 0) {
                return std::nullopt;
            }
            decoded += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    if (!IsValidUtf8(decoded)) {
        return std::nullopt;
    }
    return decoded;
}

// "yyyy-mm-ddThh:nn[:ss]", or the date alone (then at timeOfDay).
std::optional<TDateTime> ParseApiDateTime(const std::string& text, double timeOfDay) {
    if (text.size() == 10) {
        const std::optional<TDateTime> day = ParseDateTime(text);
        return day ? std::optional<TDateTime>(*day + timeOfDay) : std::nullopt;
    }
    if (text.size() < 16 || text[10] != 'T') {
        return std::nullopt;
    }
    return ParseDateAndTime(text.substr(0, 10), text.substr(11));
}

std::string ApiDateTimeText(TDateTime value) {
    return FormatDateTime("yyyy-mm-dd\"T\"hh:nn:ss", value);
}

std::string CardDateText(int year, int month, int day) {
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year < 100 ? 2000 + year : year, month, day);
    return text;
}

std::string TwoDigits(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

} // namespace

// One encoder the API names: its id, port and the card operation target, with
// what the API saw of it.
struct TApiEncoder {
    std::string Id;
    std::string Port;
    std::shared_ptr<TPortEncoder> Own; // none: the door lock kind's own
    TCardEncoder Doorlock;             // the door lock kind's own encoder
    TCardEncoder Target() const { return Own != nullptr ? Own->Target() : Doorlock; }
    std::atomic<int> Running{0};
    std::mutex Lock;
    std::string LastFailure; // empty: the last operation did not fail
};

class TApiHandler::TImpl {
public:
    TImpl(TApiEnvironment environment, std::vector<std::string>& problems);

    THttpAnswer Handle(const THttpRequest& request);

private:
    struct TRoute {
        const char* Method;
        const char* Pattern; // "{id}" stands for one path segment
        const char* Scope;   // nullptr: no token needed
        THttpAnswer (TImpl::*Serve)(const THttpRequest&, const std::string& id);
        bool Idempotent; // takes an Idempotency-Key
    };
    static const std::vector<TRoute>& Routes();

    // The token's refusal (401 or 403), or nothing when it may; tokenName receives its name.
    std::optional<THttpAnswer> Authorize(const THttpRequest& request, const char* scope,
                                         std::string& tokenName);
    void LogRefusal(const THttpRequest& request, const std::string& reason);
    THttpAnswer Idempotent(const THttpRequest& request, const TRoute& route, const std::string& id,
                           const std::string& tokenName);

    // The server's store (none: it could not be created) and where its records are read.
    TDoorlockRecordManager* Store() const { return FEnvironment.Operations->Store(); }
    TCardRecordSource RecordSource() const {
        const TSysOption* settings = FEnvironment.Operations->Settings();
        return CardRecordSourceOf(settings != nullptr ? settings->Values() : TSysOptionValues{}, Store());
    }

    THttpAnswer Health(const THttpRequest&, const std::string&);
    THttpAnswer OpenApi(const THttpRequest&, const std::string&);
    THttpAnswer Metrics(const THttpRequest&, const std::string&);
    THttpAnswer IssueKeys(const THttpRequest& request, const std::string&);
    THttpAnswer ReadCard(const THttpRequest& request, const std::string& id);
    THttpAnswer EraseCard(const THttpRequest& request, const std::string& id);
    THttpAnswer Encoders(const THttpRequest&, const std::string&);
    THttpAnswer Records(const THttpRequest& request, const std::string&);

    TApiEncoder* EncoderOf(const std::string& id);
    // Reads a key request; the refusal (400 or 422 with the field) when it cannot be processed.
    std::optional<THttpAnswer> ReadKeyRequest(const std::string& text, TIssueCardRequest& issue,
                                              TApiEncoder*& encoder, std::string& roomText);
    // A card request refused before any card operation: logged, and a failure row, as a FIAS UR.
    THttpAnswer Refused(const THttpRequest& request, const std::string& type, const std::string& room,
                        THttpAnswer answer);
    // The answer of a card operation that did not succeed.
    THttpAnswer Failed(TApiEncoder& encoder, const TCardOperationResult& result, const std::string& what);
    THttpAnswer Busy(const TApiEncoder& encoder) const;
    // A card request given up because Korvane stops before it began.
    static THttpAnswer Stopping(std::string& reason);
    // Runs a card operation on the encoder with the log lines and the row every protocol has.
    template <class TOperation>
    THttpAnswer CardRequest(const THttpRequest& request, TApiEncoder& encoder, const std::string& type,
                            const std::string& room, TOperation operation);
    std::string EncoderState(TApiEncoder& encoder);

    const TApiEnvironment FEnvironment;
    TFiasRoomMap FRoomMap;
    std::chrono::seconds FBusySeconds{DefaultBusySeconds};
    double FCheckOutTime = 0.5;
    std::vector<std::unique_ptr<TApiEncoder>> FEncoders;
    TApiTokenFile FTokens;
    TApiIdempotency FIdempotency;
    TApiMetrics FMetrics;
    TJson FOpenApi;
    TRefusalLines FRefusalLines{{"API refused a request from ", "API refused requests from more than "}};
};

const std::vector<TApiHandler::TImpl::TRoute>& TApiHandler::TImpl::Routes() {
    static const std::vector<TRoute> routes = {
        {"GET", "/v1/health", nullptr, &TImpl::Health, false},
        {"GET", "/v1/openapi.json", nullptr, &TImpl::OpenApi, false},
        {"GET", "/metrics", "status:read", &TImpl::Metrics, false},
        {"POST", "/v1/keys", "keys:write", &TImpl::IssueKeys, true},
        {"GET", "/v1/encoders", "keys:read", &TImpl::Encoders, false},
        {"GET", "/v1/encoders/{id}/card", "keys:read", &TImpl::ReadCard, false},
        {"DELETE", "/v1/encoders/{id}/card", "keys:write", &TImpl::EraseCard, true},
        {"GET", "/v1/records", "records:read", &TImpl::Records, false},
    };
    return routes;
}

TApiHandler::TImpl::TImpl(TApiEnvironment environment, std::vector<std::string>& problems)
    : FEnvironment(std::move(environment)),
      FRoomMap(FEnvironment.Fias.RoomMap, FEnvironment.Fias.DefaultBuilding, problems),
      FTokens(ApiTokenFileName(FEnvironment.DataFolder)),
      FIdempotency(FEnvironment.DataFolder + "ApiIdempotency.txt"), FOpenApi(OpenApiJson()) {
    const TFiasOptionValues& fias = FEnvironment.Fias;
    if (fias.BusySeconds < 0) {
        problems.push_back("[FiasOption] BusySeconds=" + std::to_string(fias.BusySeconds) + ": below 0; " +
                           std::to_string(DefaultBusySeconds) + " taken");
    } else {
        FBusySeconds = std::chrono::seconds(fias.BusySeconds);
    }
    if (const std::optional<TDateTime> checkOut = ParseDateAndTime("1899-12-30", fias.CheckOutTime)) {
        FCheckOutTime = *checkOut;
    } else {
        problems.push_back("[FiasOption] CheckOutTime=" + fias.CheckOutTime + ": not hh:mm; 12:00 taken");
    }

    // The encoders of [FiasEncoders]; without lines the door lock kind's own, as "1".
    const std::string ownPort = Trim(FEnvironment.DoorlockPortName);
    std::vector<std::pair<std::string, std::string>> lines = fias.Encoders;
    if (lines.empty()) {
        lines.emplace_back("1", ownPort);
    }
    std::vector<std::pair<std::string, std::shared_ptr<TPortEncoder>>> ports{{ownPort, nullptr}};
    for (const auto& [kc, portName] : lines) {
        const std::string port = Trim(portName);
        if (port.empty()) {
            problems.push_back("[FiasEncoders] " + kc + "=: no port; line ignored");
            continue;
        }
        bool known = false;
        std::shared_ptr<TPortEncoder> target;
        for (const auto& [knownPort, knownTarget] : ports) {
            if (knownPort == port) {
                known = true;
                target = knownTarget;
            }
        }
        if (!known) {
            // The same device and lock as the FIAS interface's encoder on this port.
            target = FEnvironment.Encoders->Port(port);
            ports.emplace_back(port, target);
        }
        auto encoder = std::make_unique<TApiEncoder>();
        encoder->Id = Trim(kc);
        encoder->Port = port;
        encoder->Own = target;
        encoder->Doorlock = FEnvironment.Encoders->Doorlock();
        FEncoders.push_back(std::move(encoder));
    }
}

THttpAnswer TApiHandler::TImpl::Handle(const THttpRequest& request) {
    const std::string path = request.Target.substr(0, request.Target.find('?'));
    const TRoute* matched = nullptr;
    bool pathKnown = false;
    std::string id;
    for (const TRoute& route : Routes()) {
        const std::string_view pattern = route.Pattern;
        std::string segment;
        bool match = false;
        if (const std::size_t at = pattern.find("{id}"); at == std::string_view::npos) {
            match = path == pattern;
        } else {
            const std::string_view head = pattern.substr(0, at), tail = pattern.substr(at + 4);
            if (path.size() > head.size() + tail.size() && path.compare(0, head.size(), head) == 0 &&
                path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
                segment = path.substr(head.size(), path.size() - head.size() - tail.size());
                match = segment.find('/') == std::string::npos;
            }
        }
        if (!match) {
            continue;
        }
        pathKnown = true;
        if (request.Method == route.Method) {
            matched = &route;
            id = segment;
            break;
        }
    }
    THttpAnswer answer;
    std::string routeName = "other";
    if (matched == nullptr) {
        answer = pathKnown ? Problem(405, "Method Not Allowed", request.Method + " is not served on " + path)
                           : Problem(404, "Not Found", "no resource " + path);
    } else {
        routeName = matched->Pattern;
        std::string tokenName;
        if (std::optional<THttpAnswer> refusal =
                matched->Scope != nullptr ? Authorize(request, matched->Scope, tokenName) : std::nullopt) {
            answer = std::move(*refusal);
        } else if (matched->Idempotent && !request.Header("idempotency-key").empty()) {
            answer = Idempotent(request, *matched, id, tokenName);
        } else {
            answer = (this->*matched->Serve)(request, id);
        }
    }
    FMetrics.CountHttp(request.Method, routeName, answer.Status);
    return answer;
}

std::optional<THttpAnswer> TApiHandler::TImpl::Authorize(const THttpRequest& request, const char* scope,
                                                         std::string& tokenName) {
    const std::string header = request.Header("authorization");
    const std::string_view value = TrimView(header);
    std::optional<TApiToken> token;
    if (value.size() > 7 && SameTextAscii(value.substr(0, 7), "Bearer ")) {
        token = FTokens.Find(TrimView(value.substr(7)));
    }
    if (!token) {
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
    tokenName = token->Name;
    return std::nullopt;
}

void TApiHandler::TImpl::LogRefusal(const THttpRequest& request, const std::string& reason) {
    if (const std::optional<std::string> line = FRefusalLines.Line(
            request.PeerAddress, reason + " (" + request.Method + " " +
                                     request.Target.substr(0, request.Target.find('?')) + ")")) {
        WriteLog(*line);
    }
}

THttpAnswer TApiHandler::TImpl::Idempotent(const THttpRequest& request, const TRoute& route,
                                           const std::string& id, const std::string& tokenName) {
    const std::string key = request.Header("idempotency-key");
    if (key.size() > 255 || !IsValidUtf8(key)) {
        return BadRequest("Idempotency-Key", "an Idempotency-Key is 1 to 255 bytes of UTF-8");
    }
    const std::string path = request.Target.substr(0, request.Target.find('?'));
    const TApiIdempotency::TClaimResult claim = FIdempotency.Claim(
        tokenName + "\n" + key, ApiTokenHash(request.Method + " " + path + "\n" + request.Body));
    switch (claim.Claim) {
    case TApiIdempotency::TClaim::Mismatch:
        return Unprocessable("Idempotency-Key",
                             "the Idempotency-Key was used within 24 hours for another request");
    case TApiIdempotency::TClaim::Replay: {
        THttpAnswer answer = claim.Answer;
        answer.Headers.emplace_back("Idempotent-Replayed", "true");
        return answer;
    }
    case TApiIdempotency::TClaim::Run:
        break;
    }
    try {
        THttpAnswer answer = (this->*route.Serve)(request, id);
        if (answer.Status == 503) {
            // Nothing was done because Korvane stopped: a retry after the restart runs.
            FIdempotency.Abandon(tokenName + "\n" + key);
        } else {
            FIdempotency.Finish(tokenName + "\n" + key, answer);
        }
        return answer;
    } catch (...) {
        FIdempotency.Abandon(tokenName + "\n" + key);
        throw;
    }
}

THttpAnswer TApiHandler::TImpl::Health(const THttpRequest&, const std::string&) {
    TJson store = {{"state", "down"}};
    bool storeUp = false;
    std::size_t spooled = 0;
    if (Store() != nullptr) {
        std::string why;
        storeUp = Store()->TakesWrites(why);
        store["state"] = storeUp ? "up" : "down";
        if (!storeUp) {
            store["detail"] = why;
        }
        spooled = Store()->SpooledCount();
    } else {
        store["detail"] = "no room record store is open";
    }
    const bool healthy = storeUp && spooled == 0;
    TJson body = {{"status", healthy ? "up" : "down"},
                  {"store", store},
                  {"spool", {{"state", spooled == 0 ? "up" : "down"}, {"entries", spooled}}}};
    TJson encoders = TJson::array();
    for (const auto& encoder : FEncoders) {
        encoders.push_back({{"id", encoder->Id}, {"state", EncoderState(*encoder)}});
    }
    body["encoders"] = encoders;
    if (FEnvironment.FiasLinkUp) {
        body["fias"] = {{"state", FEnvironment.FiasLinkUp() ? "up" : "down"}};
    }
    return JsonAnswer(healthy ? 200 : 503, body);
}

THttpAnswer TApiHandler::TImpl::OpenApi(const THttpRequest&, const std::string&) {
    return JsonAnswer(200, FOpenApi);
}

THttpAnswer TApiHandler::TImpl::Metrics(const THttpRequest&, const std::string&) {
    TPrometheusText text;
    FMetrics.Write(text);
    text.Family("korvane_encoder_state", "gauge",
                "1 for each encoder's present state (idle, busy, failing).");
    for (const auto& encoder : FEncoders) {
        const std::string state = EncoderState(*encoder);
        for (const char* known : {"idle", "busy", "failing"}) {
            text.Sample("korvane_encoder_state",
                        {{"encoder", encoder->Id}, {"port", encoder->Port}, {"state", known}},
                        state == known ? 1 : 0);
        }
    }
    std::string why;
    const bool storeUp = Store() != nullptr && Store()->TakesWrites(why);
    text.Family("korvane_spool_entries", "gauge", "Store writes waiting in the spool.");
    text.Sample("korvane_spool_entries", {},
                Store() != nullptr ? static_cast<double>(Store()->SpooledCount())
                                                 : 0);
    text.Family("korvane_store_up", "gauge", "1 while the room record store takes writes.");
    text.Sample("korvane_store_up", {}, storeUp ? 1 : 0);
    text.Family("korvane_fias_link_up", "gauge", "1 while the FIAS link is started (0 also when it is off).");
    text.Sample("korvane_fias_link_up", {}, FEnvironment.FiasLinkUp && FEnvironment.FiasLinkUp() ? 1 : 0);
    THttpAnswer answer;
    answer.ContentType = "text/plain; version=0.0.4; charset=utf-8";
    answer.Body = text.Text();
    return answer;
}

TApiEncoder* TApiHandler::TImpl::EncoderOf(const std::string& id) {
    for (const auto& encoder : FEncoders) {
        if (SameTextAscii(encoder->Id, TrimView(id))) {
            return encoder.get();
        }
    }
    return nullptr;
}

std::string TApiHandler::TImpl::EncoderState(TApiEncoder& encoder) {
    if (encoder.Running > 0) {
        return "busy";
    }
    if (TCardOperationMutex* lock = encoder.Target().Lock) {
        // Held by another protocol's request (or the test dialog) right now.
        if (!lock->try_lock()) {
            return "busy";
        }
        lock->unlock();
    }
    const std::lock_guard lock(encoder.Lock);
    return encoder.LastFailure.empty() ? "idle" : "failing";
}

THttpAnswer TApiHandler::TImpl::Stopping(std::string& reason) {
    reason = FailureReasonText({TFailureKind::Stopping, {}});
    THttpAnswer answer = Problem(503, "Service Unavailable", "Korvane is stopping, nothing done");
    answer.Headers.emplace_back("Retry-After", "10");
    return answer;
}

THttpAnswer TApiHandler::TImpl::Busy(const TApiEncoder& encoder) const {
    THttpAnswer answer = Problem(409, "Conflict",
                                 "encoder " + encoder.Id + " is busy longer than " +
                                     std::to_string(FBusySeconds.count()) + " s",
                                 "encoder");
    answer.Headers.emplace_back("Retry-After", std::to_string(std::max<long long>(1, FBusySeconds.count())));
    return answer;
}

THttpAnswer TApiHandler::TImpl::Failed(TApiEncoder& encoder, const TCardOperationResult& result,
                                       const std::string& what) {
    const std::string reason = FailureReasonText(result.Reason);
    {
        const std::lock_guard lock(encoder.Lock);
        encoder.LastFailure = reason.empty() ? what : reason;
    }
    const std::string detail = what + " on encoder " + encoder.Id + (reason.empty() ? "" : ": " + reason);
    if (result.Reason.Kind == TFailureKind::NoAnswer) {
        return Problem(504, "Gateway Timeout", detail);
    }
    return Problem(502, "Bad Gateway", detail);
}

namespace {

// A row's result: the status and, for a problem, its detail.
std::string RowResult(const THttpAnswer& answer) {
    std::string result = std::to_string(answer.Status);
    if (answer.Status >= 300) {
        const TJson problem = TJson::parse(answer.Body, nullptr, false);
        if (problem.is_object() && problem.contains("detail") && problem["detail"].is_string()) {
            result += " " + problem["detail"].get<std::string>();
        }
    }
    return result;
}

} // namespace

THttpAnswer TApiHandler::TImpl::Refused(const THttpRequest& request, const std::string& type,
                                        const std::string& room, THttpAnswer answer) {
    WriteLog("API收到: " + request.Peer + " " + request.Method + " " + request.Target +
             (request.Body.empty() ? "" : " " + request.Body));
    WriteLog("API发送: " + std::to_string(answer.Status) + " " + answer.Body);
    TActivityRow row(request.Peer, "API " + type);
    row.Record.Room = room;
    row.Record.Succeeded = false;
    row.Record.Result = RowResult(answer);
    const TActivityRecord& record = row.Finish();
    if (FEnvironment.Activity) {
        FEnvironment.Activity(record);
    }
    return answer;
}

template <class TOperation>
THttpAnswer TApiHandler::TImpl::CardRequest(const THttpRequest& request, TApiEncoder& encoder,
                                            const std::string& type, const std::string& room,
                                            TOperation operation) {
    WriteLog("API收到: " + request.Peer + " " + request.Method + " " + request.Target +
             (request.Body.empty() ? "" : " " + request.Body));
    WriteLog("执行操作->");
    TActivityRow row(request.Peer, "API " + type);
    row.Record.Room = room;
    ++encoder.Running;
    THttpAnswer answer;
    std::string reason;
    try {
        answer = operation(row.Record, reason);
    } catch (const std::exception& error) {
        WriteLog(std::string("API请求出错: ") + error.what());
        {
            const std::lock_guard lock(encoder.Lock);
            encoder.LastFailure = error.what();
        }
        answer = Problem(502, "Bad Gateway", "encoder " + encoder.Id + " error: " + error.what());
        reason = error.what();
    }
    --encoder.Running;
    if (answer.Status < 300) {
        const std::lock_guard lock(encoder.Lock);
        encoder.LastFailure.clear();
    }
    WriteLog("API发送: " + std::to_string(answer.Status) + " " + answer.Body);
    row.Record.Succeeded = answer.Status < 300;
    row.Record.Result = RowResult(answer);
    row.Record.Reason = reason;
    const TActivityRecord& record = row.Finish();
    if (FEnvironment.Activity) {
        FEnvironment.Activity(record);
    }
    WriteLog(CompletedLine);
    return answer;
}

std::optional<THttpAnswer> TApiHandler::TImpl::ReadKeyRequest(const std::string& text,
                                                              TIssueCardRequest& issue, TApiEncoder*& encoder,
                                                              std::string& roomText) {
    const TJson body = TJson::parse(text, nullptr, false);
    if (!body.is_object()) {
        return BadRequest("body", "the body is not a JSON object");
    }
    const auto field = [&body](const char* name, bool required,
                               std::string& value) -> std::optional<THttpAnswer> {
        if (!body.contains(name) || body[name].is_null()) {
            if (required) {
                return BadRequest(name, std::string(name) + " is missing");
            }
            return std::nullopt;
        }
        if (!body[name].is_string()) {
            return BadRequest(name, std::string(name) + " is not a string");
        }
        value = body[name].get<std::string>();
        return std::nullopt;
    };
    std::string encoderId, room, type, arrivalText, departureText, guest, reservation;
    for (const auto& [name, required, value] :
         std::initializer_list<std::tuple<const char*, bool, std::string*>>{
             {"encoder", true, &encoderId},
             {"room", true, &room},
             {"type", true, &type},
             {"arrival", true, &arrivalText},
             {"departure", true, &departureText},
             {"guest", false, &guest},
             {"reservation", false, &reservation}}) {
        if (std::optional<THttpAnswer> refusal = field(name, required, *value)) {
            return *refusal;
        }
    }
    for (const auto& [name, value] : body.items()) {
        static const std::vector<std::string> known = {"encoder",   "room",  "type",        "arrival",
                                                       "departure", "guest", "reservation", "count"};
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            return BadRequest(name, name + " is not a field of a key request");
        }
    }
    int count = 1;
    if (body.contains("count")) {
        if (!body["count"].is_number_integer() || body["count"].get<std::int64_t>() < 1 ||
            body["count"].get<std::int64_t>() > MaxKeyCount) {
            return BadRequest("count", "count is a whole number from 1 to " + std::to_string(MaxKeyCount));
        }
        count = body["count"].get<int>();
    }
    if (type != "new" && type != "duplicate") {
        return BadRequest("type", "type is new or duplicate");
    }
    roomText = Trim(room);
    if (roomText.empty()) {
        return BadRequest("room", "room is empty");
    }
    const std::optional<TDateTime> arrival = ParseApiDateTime(arrivalText, 0);
    if (!arrival) {
        return BadRequest("arrival", "arrival is not yyyy-mm-ddThh:mm: " + arrivalText);
    }
    const std::optional<TDateTime> departure = ParseApiDateTime(departureText, FCheckOutTime);
    if (!departure) {
        return BadRequest("departure", "departure is not yyyy-mm-ddThh:mm: " + departureText);
    }
    if (*departure <= *arrival) {
        return BadRequest("departure", "departure " + departureText + " is not after arrival " + arrivalText);
    }
    encoder = EncoderOf(encoderId);
    if (encoder == nullptr) {
        return Unprocessable("encoder", "unknown encoder " + encoderId);
    }
    const std::optional<TFiasRoomCodes> codes = FRoomMap.Codes(room);
    if (!codes) {
        return Unprocessable("room", "unknown room " + room);
    }
    const TDateTime now = Now();
    if (*departure <= now) {
        return Unprocessable("departure", "departure " + departureText + " is already past");
    }

    issue.RegisterId = reservation;
    issue.BuildingCode = codes->Building;
    issue.FloorCode = codes->Floor;
    issue.RoomCode = codes->Room;
    issue.GuestName = guest;
    // Arrived already: from the moment of the request; else from the arrival.
    issue.CheckInTime = *arrival <= now ? now : *arrival;
    issue.CheckOutTime = *departure;
    issue.IsCopy = type == "duplicate";
    issue.ApplyDelays = true;
    issue.CardCount = count;
    return std::nullopt;
}

THttpAnswer TApiHandler::TImpl::IssueKeys(const THttpRequest& request, const std::string&) {
    TIssueCardRequest issue;
    TApiEncoder* encoder = nullptr;
    std::string roomText;
    if (std::optional<THttpAnswer> refusal = ReadKeyRequest(request.Body, issue, encoder, roomText)) {
        return Refused(request, "keys", roomText, std::move(*refusal));
    }
    const int count = issue.CardCount;
    return CardRequest(request, *encoder, "keys", roomText, [&](TActivityRecord& row, std::string& reason) {
        const TCardOperationResult result = FEnvironment.Operations->Issue(issue, encoder->Target(), FBusySeconds);
        if (result.Busy) {
            return Busy(*encoder);
        }
        if (result.Stopped) {
            return Stopping(reason);
        }
        row.CardsIssued = result.CardsWritten;
        row.CardNo = ActivityCardNo(result.CardNo);
        reason = FailureReasonText(result.Reason);
        WriteLog("房间(" + roomText + (result.Succeeded ? ")发卡成功" : ")发卡失败"));
        if (!result.Succeeded) {
            const std::string what = count > 1 ? "key " + std::to_string(result.CardsWritten + 1) + " of " +
                                                     std::to_string(count) + ": card write failed (" +
                                                     std::to_string(result.CardsWritten) + " written)"
                                               : std::string("card write failed");
            return Failed(*encoder, result, what);
        }
        TJson answer = {{"cardNo", std::to_string(result.CardNo)},
                        {"room", roomText},
                        {"building", issue.BuildingCode},
                        {"floor", issue.FloorCode},
                        {"roomCode", issue.RoomCode},
                        {"checkIn", ApiDateTimeText(result.CheckInTime)},
                        {"keysWritten", result.CardsWritten},
                        {"encoder", encoder->Id}};
        if (result.Reason) {
            // Written, but the store did not take the record now (it waits in the spool).
            answer["warning"] = reason;
        }
        return JsonAnswer(201, answer);
    });
}

THttpAnswer TApiHandler::TImpl::ReadCard(const THttpRequest& request, const std::string& id) {
    TApiEncoder* encoder = EncoderOf(id);
    if (encoder == nullptr) {
        return Refused(request, "read card", "", Problem(404, "Not Found", "unknown encoder " + id, "id"));
    }
    return CardRequest(request, *encoder, "read card", "", [&](TActivityRecord& row, std::string& reason) {
        TDoorCardContents card;
        const TCardOperationResult result = FEnvironment.Operations->ReadContents(card, encoder->Target(), FBusySeconds);
        if (result.Busy) {
            return Busy(*encoder);
        }
        if (result.Stopped) {
            return Stopping(reason);
        }
        if (!result.Succeeded && result.Reason.Kind == TFailureKind::NoCard) {
            WriteLog("读卡失败");
            reason = FailureReasonText(result.Reason);
            {
                const std::lock_guard lock(encoder->Lock);
                encoder->LastFailure.clear(); // no card is no fault of the encoder
            }
            return Problem(404, "Not Found", "no card on encoder " + encoder->Id);
        }
        if (!result.Succeeded) {
            WriteLog("读卡失败");
            reason = FailureReasonText(result.Reason);
            return Failed(*encoder, result, "card read failed");
        }
        if (card.CardNo == 0) {
            return Problem(404, "Not Found", "the card on encoder " + encoder->Id + " is blank");
        }
        WriteLog("读卡成功，卡号为：" + std::to_string(card.CardNo));
        row.CardNo = ActivityCardNo(card.CardNo);
        const std::string room = FRoomMap.Room(card.Building, card.Floor, card.Room);
        row.Room = room;
        return JsonAnswer(
            200, {{"cardNo", std::to_string(card.CardNo)},
                  {"room", room},
                  {"building", TwoDigits(card.Building)},
                  {"floor", TwoDigits(card.Floor)},
                  {"roomCode", TwoDigits(card.Room)},
                  {"arrival", CardDateText(card.CheckInYear, card.CheckInMonth, card.CheckInDay)},
                  {"departure", CardDateText(card.CheckOutYear, card.CheckOutMonth, card.CheckOutDay)},
                  {"encoder", encoder->Id}});
    });
}

THttpAnswer TApiHandler::TImpl::EraseCard(const THttpRequest& request, const std::string& id) {
    TApiEncoder* encoder = EncoderOf(id);
    if (encoder == nullptr) {
        return Refused(request, "erase card", "", Problem(404, "Not Found", "unknown encoder " + id, "id"));
    }
    return CardRequest(request, *encoder, "erase card", "", [&](TActivityRecord& row, std::string& reason) {
        // As FIAS KD does, but whatever room the card is of: a blank card written over it.
        const TRoomCardErase erase = FEnvironment.Operations->EraseRoomCard([](const TDoorCardContents&) { return true; },
                                                            encoder->Target(), FBusySeconds);
        if (erase.Result.Busy) {
            return Busy(*encoder);
        }
        if (erase.Result.Stopped) {
            return Stopping(reason);
        }
        reason = FailureReasonText(erase.Result.Reason);
        if (!erase.Result.Succeeded) {
            WriteLog("注销卡失败");
            return Failed(*encoder, erase.Result, "card erase failed");
        }
        if (erase.Found != TRoomCardFound::RoomCard) {
            const bool none = erase.Found == TRoomCardFound::NoCard;
            WriteLog(none ? "编码器上没有卡, 未注销卡" : "编码器上是空白卡, 未注销卡");
            return Problem(404, "Not Found",
                           none ? "no card on encoder " + encoder->Id
                                : "the card on encoder " + encoder->Id + " is blank");
        }
        WriteLog("注销卡成功");
        row.CardNo = ActivityCardNo(erase.Card.CardNo);
        return JsonAnswer(200, {{"erased", true}, {"encoder", encoder->Id}});
    });
}

THttpAnswer TApiHandler::TImpl::Encoders(const THttpRequest&, const std::string&) {
    TJson encoders = TJson::array();
    for (const auto& encoder : FEncoders) {
        TJson item = {{"id", encoder->Id}, {"port", encoder->Port}, {"state", EncoderState(*encoder)}};
        const std::lock_guard lock(encoder->Lock);
        if (!encoder->LastFailure.empty()) {
            item["lastFailure"] = encoder->LastFailure;
        }
        encoders.push_back(item);
    }
    return JsonAnswer(200, {{"encoders", encoders}});
}

THttpAnswer TApiHandler::TImpl::Records(const THttpRequest& request, const std::string&) {
    TCardRecordFilter filter;
    std::int64_t page = 1;
    const std::size_t query = request.Target.find('?');
    const std::string queryText =
        query == std::string::npos ? std::string() : request.Target.substr(query + 1);
    std::size_t start = 0;
    while (start < queryText.size()) {
        std::size_t end = queryText.find('&', start);
        if (end == std::string::npos) {
            end = queryText.size();
        }
        const std::string pair = queryText.substr(start, end - start);
        start = end + 1;
        if (pair.empty()) {
            continue;
        }
        const std::size_t equals = pair.find('=');
        const std::string name = pair.substr(0, equals);
        const std::optional<std::string> value = QueryDecoded(
            equals == std::string::npos ? std::string_view() : std::string_view(pair).substr(equals + 1));
        if (!value) {
            return BadRequest(name, name + " is not percent-encoded UTF-8");
        }
        if (name == "room") {
            // A room of the room map is found by its key (building, floor, room codes).
            const std::optional<TFiasRoomCodes> codes = FRoomMap.Codes(*value);
            filter.RoomNo = codes ? codes->Building + codes->Floor + codes->Room : *value;
        } else if (name == "reservation") {
            filter.RegisterId = *value;
        } else if (name == "from" || name == "to") {
            const std::optional<TDateTime> day = value->size() == 10 ? ParseDateTime(*value) : std::nullopt;
            if (!day) {
                return BadRequest(name, name + " is not yyyy-mm-dd: " + *value);
            }
            (name == "from" ? filter.FromDay : filter.ToDay) = *day;
        } else if (name == "page") {
            std::int32_t number = 0;
            if (!TryParseDecimalInteger(*value, number) || number < 1) {
                return BadRequest("page", "page is a whole number from 1: " + *value);
            }
            page = number;
        } else {
            return BadRequest(name, name + " is not a filter of the records");
        }
    }
    try {
        TCardRecordReader reader(RecordSource());
        const std::int64_t total = reader.Count(filter);
        TJson records = TJson::array();
        for (const TCardRecordRow& row : reader.Page(filter, TCardRecordSort{IdColumn, false},
                                                     (page - 1) * RecordsPageSize, RecordsPageSize)) {
            records.push_back({{"id", row.Id},
                               {"reservation", row.RegisterId},
                               {"cardNo", row.CardNo},
                               {"roomKey", row.RoomNo},
                               {"cardType", row.CardType},
                               {"lastCheckIn", row.LastCheckInTime},
                               {"checkIn", row.CheckInTime},
                               {"checkOut", row.CheckOutTime},
                               {"copy", row.IsCopy},
                               {"guest", row.GuestName},
                               {"issued", row.OpratingTime}});
        }
        return JsonAnswer(
            200, {{"page", page}, {"pageSize", RecordsPageSize}, {"total", total}, {"records", records}});
    } catch (const std::exception& error) {
        return Problem(503, "Service Unavailable",
                       std::string("the records cannot be read: ") + error.what());
    }
}

TApiHandler::TApiHandler(TApiEnvironment environment, std::vector<std::string>& problems)
    : FImpl(std::make_unique<TImpl>(std::move(environment), problems)) {}

TApiHandler::~TApiHandler() = default;

THttpAnswer TApiHandler::Handle(const THttpRequest& request) {
    return FImpl->Handle(request);
}
