// SPDX-License-Identifier: Apache-2.0
#include "api/ApiAnswerUnit.h"

THttpAnswer JsonAnswer(int status, const TApiJson& body) {
    THttpAnswer answer;
    answer.Status = status;
    answer.Body = body.dump();
    return answer;
}

THttpAnswer Problem(int status, const std::string& title, const std::string& detail,
                    const std::string& field) {
    TApiJson body = {{"type", "about:blank"}, {"title", title}, {"status", status}, {"detail", detail}};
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
