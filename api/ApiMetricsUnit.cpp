// SPDX-License-Identifier: Apache-2.0
#include "api/ApiMetricsUnit.h"

#include <cmath>
#include <cstdio>
#include <tuple>

std::string ActivityProtocol(const std::string& requestType) {
    // rfind at position 0 is a prefix test. A request type with none of these prefixes, empty
    // included, counts as "xml".
    if (requestType.rfind("FIAS ", 0) == 0) {
        return "fias";
    }
    if (requestType.rfind("API ", 0) == 0) {
        return "api";
    }
    if (requestType.rfind("测试", 0) == 0) {
        return "test";
    }
    return "xml";
}

namespace {

std::string Number(double value) {
    // Infinities are spelled +Inf and -Inf. Other values use up to 15 significant digits, so 0.05
    // prints as "0.05" and 60 as "60".
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// Only backslash, double quote and newline are escaped, as label values need; every other byte
// passes through.
std::string Escaped(const std::string& value) {
    std::string text;
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            text += '\\';
            text += c;
        } else if (c == '\n') {
            text += "\\n";
        } else {
            text += c;
        }
    }
    return text;
}

} // namespace

void TPrometheusText::Family(const std::string& name, const std::string& type, const std::string& help) {
    // The HELP and TYPE lines must come before the family's samples.
    FText += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void TPrometheusText::Sample(const std::string& name,
                             const std::vector<std::pair<std::string, std::string>>& labels, double value) {
    // Sample("x", {{"a","b"}}, 1) gives the line x{a="b"} 1; with no labels, the braces are left
    // out.
    FText += name;
    if (!labels.empty()) {
        FText += '{';
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (i != 0) {
                FText += ',';
            }
            FText.append(labels[i].first).append("=\"").append(Escaped(labels[i].second)).append("\"");
        }
        FText += '}';
    }
    FText.append(" ").append(Number(value)).append("\n");
}

TApiMetrics::TApiMetrics() {
    // The observer calls back into this object, so the destructor must stop it before the members
    // go.
    FObserver = ObserveActivity([this](const TActivityRecord& record) { Observe(record); });
}

TApiMetrics::~TApiMetrics() {
    StopObservingActivity(FObserver);
}

void TApiMetrics::Observe(const TActivityRecord& record) {
    // The protocol is worked out before the lock is taken, to keep the locked part short.
    const std::string protocol = ActivityProtocol(record.RequestType);
    const std::lock_guard lock(FLock);
    ++FRequests[{protocol, record.Succeeded ? "success" : "failure"}];
    THistogram& histogram = FDurations[protocol];
    const double seconds = static_cast<double>(record.DurationMs) / 1000.0;
    // Buckets are cumulative: 0.3 s counts in every bucket from 0.5 up to 60. A duration over 60 s
    // is only in Count, which is the +Inf bucket.
    for (std::size_t i = 0; i < Buckets.size(); ++i) {
        if (seconds <= Buckets[i]) {
            ++histogram.Counts[i];
        }
    }
    ++histogram.Count;
    histogram.Sum += seconds;
}

void TApiMetrics::CountHttp(const std::string& method, const std::string& route, int status) {
    const std::lock_guard lock(FLock);
    ++FHttp[{method, route, status}];
}

void TApiMetrics::Write(TPrometheusText& text) const {
    // One lock covers the whole write, so the counters shown are from one moment. The maps' key
    // order fixes the order of the samples.
    const std::lock_guard lock(FLock);
    text.Family("korvane_requests_total", "counter", "Requests handled, by protocol and result.");
    for (const auto& [key, count] : FRequests) {
        text.Sample("korvane_requests_total", {{"protocol", key.first}, {"result", key.second}},
                    static_cast<double>(count));
    }
    text.Family("korvane_card_operation_duration_seconds", "histogram",
                "Time from a request's arrival to its answer, by protocol.");
    for (const auto& [protocol, histogram] : FDurations) {
        for (std::size_t i = 0; i < Buckets.size(); ++i) {
            text.Sample("korvane_card_operation_duration_seconds_bucket",
                        {{"protocol", protocol}, {"le", Number(Buckets[i])}},
                        static_cast<double>(histogram.Counts[i]));
        }
        // The +Inf bucket is the total count, as the histogram format requires.
        text.Sample("korvane_card_operation_duration_seconds_bucket",
                    {{"protocol", protocol}, {"le", "+Inf"}}, static_cast<double>(histogram.Count));
        text.Sample("korvane_card_operation_duration_seconds_sum", {{"protocol", protocol}}, histogram.Sum);
        text.Sample("korvane_card_operation_duration_seconds_count", {{"protocol", protocol}},
                    static_cast<double>(histogram.Count));
    }
    text.Family("korvane_api_http_requests_total", "counter",
                "HTTP requests of the JSON API, by route and status.");
    for (const auto& [key, count] : FHttp) {
        text.Sample("korvane_api_http_requests_total",
                    {{"method", std::get<0>(key)},
                     {"route", std::get<1>(key)},
                     {"code", std::to_string(std::get<2>(key))}},
                    static_cast<double>(count));
    }
}
