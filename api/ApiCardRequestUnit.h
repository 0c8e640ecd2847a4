// SPDX-License-Identifier: Apache-2.0
#pragma once
// How a card request of the JSON API runs, as those of every protocol do: its
// log lines around the card operation, the one end of a card operation
// (protocol/CardOperationEndUnit: the room line, "失败原因: ", the row, STATUS=),
// the row for the window and the metrics, and the answers of an operation that
// did not succeed.

#include "api/HttpServerUnit.h"
#include "base/ActivityUnit.h"
#include "protocol/CardOperationEndUnit.h"
#include "records/CardOperationUnit.h"
#include "records/PortEncoderUnit.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using TApiActivity = std::function<void(const TActivityRecord&)>;

// The problem type of a card write whose outcome is unknown (504): unlike a refused
// write (502, about:blank), a card may have been written.
inline constexpr const char* UnknownWriteProblemType = "urn:korvane:problem:card-write-outcome-unknown";

class TApiCardRunner {
public:
    // The encoders are the server's (not owned); activity: each card request's row,
    // from any thread (none: no one takes them).
    TApiCardRunner(const TEncoderRegistry& encoders, TApiActivity activity);

    // The operation runs the card operation and gives the answer; when the card
    // operation ran to its end it fills end (the lines, the reason, the card number),
    // and the request ends as every door's card operation does. It runs between the
    // request's log lines. What it throws is answered 502.
    using TOperation =
        std::function<THttpAnswer(TActivityRecord& row, std::optional<TCardOperationEnd>& end)>;
    THttpAnswer Run(const THttpRequest& request, const TNamedEncoder& encoder, const std::string& type,
                    const std::string& room, const TOperation& operation) const;
    // A card request refused before any card operation: logged, and a failure row, as a FIAS UR.
    THttpAnswer Refused(const THttpRequest& request, const std::string& type, const std::string& room,
                        THttpAnswer answer) const;

    // The answer of a card operation that did not succeed: 502 saying what failed and
    // why, 504 when the encoder did not answer; a write whose outcome is unknown is
    // 504 of its own type, what being UnknownWriteText (records/CardOperationUnit.h).
    static THttpAnswer Failed(const TNamedEncoder& encoder, const TCardOperationResult& result,
                              const std::string& what);
    THttpAnswer Busy(const TNamedEncoder& encoder) const;
    // A card request given up because Korvane stops before it began.
    static THttpAnswer Stopping();

    // How long a request waits for its encoder ([FiasOption] BusySeconds).
    std::chrono::seconds BusySeconds() const { return FEncoders.Table()->BusySeconds; }

private:
    // The row, finished, to the metrics and the window.
    void Post(TActivityRow& row) const;

    const TEncoderRegistry& FEncoders;
    const TApiActivity FActivity;
};
