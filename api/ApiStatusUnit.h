// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the JSON API tells of Korvane itself: GET /v1/health, /metrics (Prometheus
// text), /v1/encoders and /v1/openapi.json.

#include "api/ApiMetricsUnit.h"
#include "api/HttpServerUnit.h"
#include "records/PortEncoderUnit.h"

#include <functional>
#include <mutex>
#include <string>

class TDoorlockRecordManager;

class TApiStatusResource {
public:
    // store: none when no room record store is open; fiasLinkUp: none when no FIAS link runs;
    // tokensProblem: why ApiTokens.txt cannot be read, empty while it can.
    TApiStatusResource(const TEncoderRegistry& encoders, const TApiMetrics& metrics,
                       TDoorlockRecordManager* store, std::function<bool()> fiasLinkUp,
                       std::function<std::string()> tokensProblem);

    THttpAnswer Health() const;
    THttpAnswer Metrics() const;
    THttpAnswer Encoders() const;
    THttpAnswer OpenApi() const { return FOpenApi; }

private:
    const TEncoderRegistry& FEncoders;
    const TApiMetrics& FMetrics;
    TDoorlockRecordManager* const FStore;
    const std::function<bool()> FFiasLinkUp;
    const std::function<std::string()> FTokensProblem;
    const THttpAnswer FOpenApi;
    mutable std::mutex FLoggedLock;
    mutable std::string FLoggedWhy; // why the store was last told down in the daily log
};
