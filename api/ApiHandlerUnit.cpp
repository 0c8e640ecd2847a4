// SPDX-License-Identifier: Apache-2.0
#include "api/ApiHandlerUnit.h"

#include "api/ApiAccessUnit.h"
#include "api/ApiCardRequestUnit.h"
#include "api/ApiKeysUnit.h"
#include "api/ApiMetricsUnit.h"
#include "api/ApiRecordsUnit.h"
#include "api/ApiRouterUnit.h"
#include "api/ApiStatusUnit.h"
#include "keys/FiasRoomMapUnit.h"

// In the order the settings' problems are told; each part after what it uses.
class TApiHandler::TParts {
public:
    // Members are built in declaration order, not initializer order. Each part gets references to
    // parts declared above it, and Status's lambda calls Access later. Moving a declaration above
    // what it uses would hand over an unbuilt part.
    TParts(TApiEnvironment environment, std::vector<std::string>& problems)
        : RoomMap(environment.Fias.RoomMap, environment.Fias.DefaultBuilding, problems),
          Encoders(*environment.Encoders), Runner(Encoders, std::move(environment.Activity)),
          Keys(*environment.Operations, Encoders, Runner, RoomMap),
          Records(RoomMap, std::move(environment.RecordSource)), Access(environment.DataFolder),
          Status(Encoders, Metrics, environment.Operations->Store(), std::move(environment.FiasLinkUp),
                 [this] { return Access.TokensProblem(); }),
          Router(Access, Keys, Records, Status) {
        // The encoders' settings as the registry read them, after the room map's.
        const std::vector<std::string>& encoderProblems = Encoders.Table()->Problems;
        // The encoder problems follow the ones RoomMap added in its constructor, because RoomMap
        // is built first.
        problems.insert(problems.end(), encoderProblems.begin(), encoderProblems.end());
    }

    const TFiasRoomMap RoomMap;
    const TEncoderRegistry& Encoders;
    TApiMetrics Metrics;
    const TApiCardRunner Runner;
    const TApiKeysResource Keys;
    const TApiRecordsResource Records;
    TApiAccess Access;
    const TApiStatusResource Status;
    const TApiRouter Router;
};

TApiHandler::TApiHandler(TApiEnvironment environment, std::vector<std::string>& problems)
    : FParts(std::make_unique<TParts>(std::move(environment), problems)) {}

TApiHandler::~TApiHandler() = default;

THttpAnswer TApiHandler::Handle(const THttpRequest& request) {
    std::string route;
    // The router names the matched route. Metrics count by that name, not by the raw target, so
    // query strings and ids in paths do not make new series.
    THttpAnswer answer = FParts->Router.Dispatch(request, route);
    FParts->Metrics.CountHttp(request.Method, route, answer.Status);
    return answer;
}
