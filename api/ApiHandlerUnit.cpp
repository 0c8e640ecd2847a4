#include "api/ApiHandlerUnit.h"

#include "records/DoorlockRecordManagerUnit.h"

#include <nlohmann/json.hpp>

namespace {

using TJson = nlohmann::ordered_json;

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

// The path of a target, without its query.
std::string PathOf(const std::string& target) {
    return target.substr(0, target.find('?'));
}

} // namespace

class TApiHandler::TImpl {
public:
    TImpl(TApiEnvironment environment, std::vector<std::string>& /*problems*/)
        : FEnvironment(std::move(environment)) {}

    THttpAnswer Handle(const THttpRequest& request);
    THttpAnswer Health();

    const TApiEnvironment FEnvironment;
};

THttpAnswer TApiHandler::TImpl::Handle(const THttpRequest& request) {
    const std::string path = PathOf(request.Target);
    if (path == "/v1/health") {
        if (request.Method != "GET") {
            return Problem(405, "Method Not Allowed", request.Method + " is not served on " + path);
        }
        return Health();
    }
    return Problem(404, "Not Found", "no resource " + path);
}

THttpAnswer TApiHandler::TImpl::Health() {
    TJson store = {{"state", "down"}};
    bool storeUp = false;
    std::size_t spooled = 0;
    if (DoorlockRecordManager != nullptr) {
        std::string why;
        storeUp = DoorlockRecordManager->TakesWrites(why);
        store["state"] = storeUp ? "up" : "down";
        if (!storeUp) {
            store["detail"] = why;
        }
        spooled = DoorlockRecordManager->SpooledCount();
    } else {
        store["detail"] = "no room record store is open";
    }
    const bool healthy = storeUp && spooled == 0;
    TJson body = {{"status", healthy ? "up" : "down"},
                  {"store", store},
                  {"spool", {{"state", spooled == 0 ? "up" : "down"}, {"entries", spooled}}}};
    if (FEnvironment.FiasLinkUp) {
        body["fias"] = {{"state", FEnvironment.FiasLinkUp() ? "up" : "down"}};
    }
    return JsonAnswer(healthy ? 200 : 503, body);
}

TApiHandler::TApiHandler(TApiEnvironment environment, std::vector<std::string>& problems)
    : FImpl(std::make_unique<TImpl>(std::move(environment), problems)) {}

TApiHandler::~TApiHandler() = default;

THttpAnswer TApiHandler::Handle(const THttpRequest& request) {
    return FImpl->Handle(request);
}
