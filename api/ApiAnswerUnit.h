// SPDX-License-Identifier: Apache-2.0
#pragma once
// The JSON API's answers as they go out: a JSON body, or a problem detail (RFC 9457).

#include "api/HttpServerUnit.h"

#include <nlohmann/json.hpp>
#include <string>

using TApiJson = nlohmann::ordered_json;

THttpAnswer JsonAnswer(int status, const TApiJson& body);
// field: the request part at fault (none: left out of the body); type: the problem's type URI.
THttpAnswer Problem(int status, const std::string& title, const std::string& detail,
                    const std::string& field = {}, const std::string& type = "about:blank");
THttpAnswer BadRequest(const std::string& field, const std::string& detail);
THttpAnswer Unprocessable(const std::string& field, const std::string& detail);
