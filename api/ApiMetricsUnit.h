// SPDX-License-Identifier: Apache-2.0
#pragma once
// The counters the API's /metrics shows, in the Prometheus text format: every
// request row of every protocol (through the activity observers), its card
// operation's duration, and the API's own HTTP answers. Gauges (encoders, spool,
// store, FIAS link) are the caller's, added when the text is written.

#include "base/ActivityUnit.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// "api", "fias", "test" (the door lock test dialog) or "xml", from a row's request type.
std::string ActivityProtocol(const std::string& requestType);

// One metric family's text: "# HELP", "# TYPE" and the samples given.
class TPrometheusText {
public:
    void Family(const std::string& name, const std::string& type, const std::string& help);
    // labels: name and value pairs; values are escaped here.
    void Sample(const std::string& name, const std::vector<std::pair<std::string, std::string>>& labels,
                double value);
    const std::string& Text() const { return FText; }

private:
    std::string FText;
};

class TApiMetrics {
public:
    TApiMetrics();  // observes every activity row from now on
    ~TApiMetrics(); // stops observing
    TApiMetrics(const TApiMetrics&) = delete;
    TApiMetrics& operator=(const TApiMetrics&) = delete;

    void CountHttp(const std::string& method, const std::string& route, int status);
    // The counters and the histogram into text.
    void Write(TPrometheusText& text) const;

    // Upper bounds of the duration histogram's buckets, in seconds.
    static constexpr std::array<double, 10> Buckets{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 60};

private:
    void Observe(const TActivityRecord& record);

    struct THistogram {
        std::array<std::uint64_t, Buckets.size()> Counts{};
        std::uint64_t Count = 0;
        double Sum = 0;
    };
    mutable std::mutex FLock;
    std::map<std::pair<std::string, std::string>, std::uint64_t> FRequests; // protocol, result
    std::map<std::string, THistogram> FDurations;                           // protocol
    std::map<std::tuple<std::string, std::string, int>, std::uint64_t> FHttp;
    int FObserver = 0;
};
