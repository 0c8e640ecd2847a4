// SPDX-License-Identifier: Apache-2.0
#include "api/ApiStatusUnit.h"

#include "api/ApiAnswerUnit.h"
#include "log/LogFileUnit.h"
#include "records/DoorlockRecordManagerUnit.h"

#include <string_view>

// The OpenAPI document, docs/openapi.yaml (written in YAML's JSON form), built in.
extern const char* const ApiOpenApiDocument;

namespace {

// The document without the comment lines YAML allows and JSON does not.
TApiJson OpenApiJson() {
    // Only leading lines beginning with '#' are dropped, each with its newline; a '#' line after
    // the first other line stays. A text made only of such lines ends empty.
    std::string_view text = ApiOpenApiDocument;
    while (text.substr(0, 1) == "#") {
        const std::size_t end = text.find('\n');
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return TApiJson::parse(text);
}

} // namespace

// The OpenAPI document is parsed and made into an answer once here, so OpenApi() hands back that
// stored answer on every request.
TApiStatusResource::TApiStatusResource(const TEncoderRegistry& encoders, const TApiMetrics& metrics,
                                       TDoorlockRecordManager* store, std::function<bool()> fiasLinkUp,
                                       std::function<std::string()> tokensProblem)
    : FEncoders(encoders), FMetrics(metrics), FStore(store), FFiasLinkUp(std::move(fiasLinkUp)),
      FTokensProblem(std::move(tokensProblem)), FOpenApi(JsonAnswer(200, OpenApiJson())) {}

// The status is 200 only when the store takes writes, the spool is empty and the token file is
// readable; encoder states and the FIAS link appear in the body but never change the status.
THttpAnswer TApiStatusResource::Health() const {
    TApiJson store = {{"state", "down"}};
    bool storeUp = false;
    std::size_t spooled = 0;
    if (FStore != nullptr) {
        std::string why;
        storeUp = FStore->TakesWrites(why);
        store["state"] = storeUp ? "up" : "down";
        if (!storeUp) {
            // Why (SQL text, the store's path) goes to the daily log, once per reason.
            store["detail"] = "the room record store does not take writes; the daily log says why";
            // Health is const and may run on several handler threads at once, so FLoggedWhy is
            // read and written under FLoggedLock; a reason is logged only when it differs from the
            // last one logged.
            const std::lock_guard lock(FLoggedLock);
            if (why != FLoggedWhy) {
                FLoggedWhy = why;
                WriteLog("API健康检查: 房间记录库不能写入: " + why);
            }
        } else {
            const std::lock_guard lock(FLoggedLock);
            // Clearing here lets the same reason be logged again if the store stops taking writes
            // once more.
            FLoggedWhy.clear();
        }
        spooled = FStore->SpooledCount();
    } else {
        store["detail"] = "no room record store is open";
    }
    // An empty FTokensProblem function counts as readable tokens.
    const std::string tokensProblem = FTokensProblem ? FTokensProblem() : std::string();
    TApiJson tokens = {{"state", tokensProblem.empty() ? "up" : "down"}};
    if (!tokensProblem.empty()) {
        tokens["detail"] = tokensProblem;
    }
    // Example: the store takes writes, two entries are spooled and the tokens are readable, so the
    // spool reads "down", status "down", and the answer is 503.
    const bool healthy = storeUp && spooled == 0 && tokensProblem.empty();
    TApiJson body = {{"status", healthy ? "up" : "down"},
                     {"store", store},
                     {"spool", {{"state", spooled == 0 ? "up" : "down"}, {"entries", spooled}}},
                     {"tokens", tokens}};
    TApiJson encoders = TApiJson::array();
    for (const TNamedEncoder& encoder : FEncoders.Table()->Encoders) {
        encoders.push_back({{"id", encoder.Id},
                            {"state", EncoderConditionName(TEncoderRegistry::Status(encoder).Condition)}});
    }
    body["encoders"] = encoders;
    // The fias member is left out entirely when no FIAS link function was given.
    if (FFiasLinkUp) {
        body["fias"] = {{"state", FFiasLinkUp() ? "up" : "down"}};
    }
    return JsonAnswer(healthy ? 200 : 503, body);
}

THttpAnswer TApiStatusResource::Metrics() const {
    TPrometheusText text;
    FMetrics.Write(text);
    text.Family("korvane_encoder_state", "gauge",
                "1 for each encoder's present state (idle, busy, failing).");
    // Each encoder gets one sample per known state, 1 for its present state and 0 for the others:
    // a busy encoder gives idle 0, busy 1, failing 0.
    for (const TNamedEncoder& encoder : FEncoders.Table()->Encoders) {
        const TEncoderCondition state = TEncoderRegistry::Status(encoder).Condition;
        for (const TEncoderCondition known :
             {TEncoderCondition::Idle, TEncoderCondition::Busy, TEncoderCondition::Failing}) {
            text.Sample(
                "korvane_encoder_state",
                {{"encoder", encoder.Id}, {"port", encoder.Port}, {"state", EncoderConditionName(known)}},
                state == known ? 1 : 0);
        }
    }
    std::string why;
    // With no store, storeUp is 0 and the spool gauge below is 0; the reason TakesWrites gives is
    // not used here.
    const bool storeUp = FStore != nullptr && FStore->TakesWrites(why);
    text.Family("korvane_spool_entries", "gauge", "Store writes waiting in the spool.");
    text.Sample("korvane_spool_entries", {},
                FStore != nullptr ? static_cast<double>(FStore->SpooledCount()) : 0);
    text.Family("korvane_store_up", "gauge", "1 while the room record store takes writes.");
    text.Sample("korvane_store_up", {}, storeUp ? 1 : 0);
    text.Family("korvane_fias_link_up", "gauge", "1 while the FIAS link is started (0 also when it is off).");
    // An empty FFiasLinkUp is never called and gives 0.
    text.Sample("korvane_fias_link_up", {}, FFiasLinkUp && FFiasLinkUp() ? 1 : 0);
    THttpAnswer answer;
    answer.ContentType = "text/plain; version=0.0.4; charset=utf-8";
    answer.Body = text.Text();
    return answer;
}

THttpAnswer TApiStatusResource::Encoders() const {
    TApiJson encoders = TApiJson::array();
    for (const TNamedEncoder& encoder : FEncoders.Table()->Encoders) {
        const TEncoderStatus status = TEncoderRegistry::Status(encoder);
        TApiJson item = {
            {"id", encoder.Id}, {"port", encoder.Port}, {"state", EncoderConditionName(status.Condition)}};
        // lastFailure is present only when the encoder has a failure text.
        if (!status.LastFailure.empty()) {
            item["lastFailure"] = status.LastFailure;
        }
        encoders.push_back(item);
    }
    return JsonAnswer(200, {{"encoders", encoders}});
}
