// SPDX-License-Identifier: Apache-2.0
#include "api/ApiAnswerUnit.h"

THttpAnswer JsonAnswer(int status, const TApiJson& body) {
    THttpAnswer answer;
    answer.Status = status;
    // Texts from the request (a path, a field) may hold bytes that are not UTF-8: replaced, never thrown.
    answer.Body = body.dump(-1, ' ', false, TApiJson::error_handler_t::replace);
    return answer;
}

THttpAnswer Problem(int status, const std::string& title, const std::string& detail, const std::string& field,
                    const std::string& type) {
    TApiJson body = {{"type", type}, {"title", title}, {"status", status}, {"detail", detail}};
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
