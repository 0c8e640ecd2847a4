// SPDX-License-Identifier: Apache-2.0
#include "api/ApiCardRequestUnit.h"

#include "api/ApiAnswerUnit.h"
#include "base/DateTimeUnit.h"
#include "log/LogFileUnit.h"

#include <algorithm>

namespace {

const char* const CompletedLine = "完成一次操作";

void LogReceived(const THttpRequest& request) {
    WriteLog("API收到: " + request.Peer + " " + request.Method + " " + request.Target +
             (request.Body.empty() ? "" : " " + request.Body));
}

void LogSent(const THttpAnswer& answer) {
    WriteLog("API发送: " + std::to_string(answer.Status) + " " + answer.Body);
}

// A row's result: the status and, for a problem, its detail.
std::string RowResult(const THttpAnswer& answer) {
    std::string result = std::to_string(answer.Status);
    if (answer.Status >= 300) {
        const TApiJson problem = TApiJson::parse(answer.Body, nullptr, false);
        if (problem.is_object() && problem.contains("detail") && problem["detail"].is_string()) {
            result += " " + problem["detail"].get<std::string>();
        }
    }
    return result;
}

} // namespace

TApiCardTimes ReadApiCardTimes(const TFiasOptionValues& fias, std::vector<std::string>& problems) {
    TApiCardTimes times;
    if (fias.BusySeconds < 0) {
        problems.push_back("[FiasOption] BusySeconds=" + std::to_string(fias.BusySeconds) + ": below 0; " +
                           std::to_string(times.BusySeconds.count()) + " taken");
    } else {
        times.BusySeconds = std::chrono::seconds(fias.BusySeconds);
    }
    if (const std::optional<TDateTime> checkOut = ParseDateAndTime("1899-12-30", fias.CheckOutTime)) {
        times.CheckOutTime = *checkOut;
    } else {
        problems.push_back("[FiasOption] CheckOutTime=" + fias.CheckOutTime + ": not hh:mm; 12:00 taken");
    }
    return times;
}

TApiCardRunner::TApiCardRunner(std::chrono::seconds busySeconds, TApiActivity activity)
    : FBusySeconds(busySeconds), FActivity(std::move(activity)) {}

void TApiCardRunner::Report(TActivityRow& row, const THttpAnswer& answer, const std::string& reason) const {
    row.Record.Succeeded = answer.Status < 300;
    row.Record.Result = RowResult(answer);
    row.Record.Reason = reason;
    const TActivityRecord& record = row.Finish();
    if (FActivity) {
        FActivity(record);
    }
}

THttpAnswer TApiCardRunner::Refused(const THttpRequest& request, const std::string& type,
                                    const std::string& room, THttpAnswer answer) const {
    LogReceived(request);
    LogSent(answer);
    TActivityRow row(request.Peer, "API " + type);
    row.Record.Room = room;
    Report(row, answer, {});
    return answer;
}

THttpAnswer TApiCardRunner::Run(const THttpRequest& request, TApiEncoder& encoder, const std::string& type,
                                const std::string& room, const TOperation& operation) const {
    LogReceived(request);
    WriteLog("执行操作->");
    TActivityRow row(request.Peer, "API " + type);
    row.Record.Room = room;
    ++encoder.Running;
    THttpAnswer answer;
    std::string reason;
    try {
        answer = operation(row.Record, reason);
    } catch (const std::exception& error) {
        WriteLog(std::string("API请求出错: ") + error.what());
        {
            const std::lock_guard lock(encoder.Lock);
            encoder.LastFailure = error.what();
        }
        answer = Problem(502, "Bad Gateway", "encoder " + encoder.Id + " error: " + error.what());
        reason = error.what();
    }
    --encoder.Running;
    if (answer.Status < 300) {
        const std::lock_guard lock(encoder.Lock);
        encoder.LastFailure.clear();
    }
    LogSent(answer);
    Report(row, answer, reason);
    WriteLog(CompletedLine);
    return answer;
}

THttpAnswer TApiCardRunner::Failed(TApiEncoder& encoder, const TCardOperationResult& result,
                                   const std::string& what) {
    const std::string reason = FailureReasonText(result.Reason);
    {
        const std::lock_guard lock(encoder.Lock);
        encoder.LastFailure = reason.empty() ? what : reason;
    }
    const std::string detail = what + " on encoder " + encoder.Id + (reason.empty() ? "" : ": " + reason);
    if (result.Reason.Kind == TFailureKind::NoAnswer) {
        return Problem(504, "Gateway Timeout", detail);
    }
    return Problem(502, "Bad Gateway", detail);
}

THttpAnswer TApiCardRunner::Busy(const TApiEncoder& encoder) const {
    THttpAnswer answer = Problem(409, "Conflict",
                                 "encoder " + encoder.Id + " is busy longer than " +
                                     std::to_string(FBusySeconds.count()) + " s",
                                 "encoder");
    answer.Headers.emplace_back("Retry-After", std::to_string(std::max<long long>(1, FBusySeconds.count())));
    return answer;
}

THttpAnswer TApiCardRunner::Stopping(std::string& reason) {
    reason = FailureReasonText({TFailureKind::Stopping, {}});
    THttpAnswer answer = Problem(503, "Service Unavailable", "Korvane is stopping, nothing done");
    answer.Headers.emplace_back("Retry-After", "10");
    return answer;
}
