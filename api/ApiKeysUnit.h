// SPDX-License-Identifier: Apache-2.0
#pragma once
// The card end of the JSON API: POST /v1/keys (the key request's JSON checked and
// turned into a TIssueCardRequest), GET and DELETE /v1/encoders/{id}/card, each
// through the same card operation calls as the XML and FIAS handlers.

#include "api/ApiCardRequestUnit.h"
#include "api/HttpServerUnit.h"
#include "keys/FiasRoomMapUnit.h"

#include <optional>
#include <string>

class TApiKeysResource {
public:
    // The card operations and encoders are the server's; not owned.
    TApiKeysResource(const TCardOperations& operations, const TEncoderRegistry& encoders,
                     const TApiCardRunner& runner, const TFiasRoomMap& roomMap);

    THttpAnswer IssueKeys(const THttpRequest& request) const;
    THttpAnswer ReadCard(const THttpRequest& request, const std::string& id) const;
    THttpAnswer EraseCard(const THttpRequest& request, const std::string& id) const;

private:
    // Reads a key request; the refusal (400 or 422 with the field) when it cannot be processed.
    std::optional<THttpAnswer> ReadKeyRequest(const std::string& text, TIssueCardRequest& issue,
                                              std::optional<TNamedEncoder>& encoder,
                                              std::string& roomText) const;

    const TCardOperations& FOperations;
    const TEncoderRegistry& FEncoders;
    const TApiCardRunner& FRunner;
    const TFiasRoomMap& FRoomMap;
};
