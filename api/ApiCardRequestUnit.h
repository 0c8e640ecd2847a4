// SPDX-License-Identifier: Apache-2.0
#pragma once
// How a card request of the JSON API runs, as those of every protocol do: its
// log lines around the card operation, the row for the window and the metrics,
// and the answers of an operation that did not succeed.

#include "api/ApiEncoderUnit.h"
#include "api/HttpServerUnit.h"
#include "base/ActivityUnit.h"
#include "records/CardOperationUnit.h"
#include "settings/FiasOptionUnit.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The card requests' times of [FiasOption].
struct TApiCardTimes {
    std::chrono::seconds BusySeconds{20}; // how long a request waits for its encoder
    double CheckOutTime = 0.5;            // a departure's time of day when only its date is given
};
// A setting that cannot be used adds a line to problems and takes its default.
TApiCardTimes ReadApiCardTimes(const TFiasOptionValues& fias, std::vector<std::string>& problems);

using TApiActivity = std::function<void(const TActivityRecord&)>;

class TApiCardRunner {
public:
    // activity: each card request's row, from any thread (none: no one takes them).
    TApiCardRunner(std::chrono::seconds busySeconds, TApiActivity activity);

    // The operation fills the row and the failure reason and gives the answer; it
    // runs between the request's log lines, with the encoder counted busy. What it
    // throws is answered 502.
    using TOperation = std::function<THttpAnswer(TActivityRecord& row, std::string& reason)>;
    THttpAnswer Run(const THttpRequest& request, TApiEncoder& encoder, const std::string& type,
                    const std::string& room, const TOperation& operation) const;
    // A card request refused before any card operation: logged, and a failure row, as a FIAS UR.
    THttpAnswer Refused(const THttpRequest& request, const std::string& type, const std::string& room,
                        THttpAnswer answer) const;

    // The answer of a card operation that did not succeed (kept as the encoder's last failure).
    static THttpAnswer Failed(TApiEncoder& encoder, const TCardOperationResult& result,
                              const std::string& what);
    THttpAnswer Busy(const TApiEncoder& encoder) const;
    // A card request given up because Korvane stops before it began.
    static THttpAnswer Stopping(std::string& reason);

    std::chrono::seconds BusySeconds() const { return FBusySeconds; }

private:
    void Report(TActivityRow& row, const THttpAnswer& answer, const std::string& reason) const;

    const std::chrono::seconds FBusySeconds;
    const TApiActivity FActivity;
};
