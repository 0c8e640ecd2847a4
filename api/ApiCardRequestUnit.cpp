// SPDX-License-Identifier: Apache-2.0
#include "api/ApiCardRequestUnit.h"

#include "api/ApiAnswerUnit.h"
#include "log/LogFileUnit.h"

#include <algorithm>

namespace {

// The closing log line Run writes after each card request.
const char* const CompletedLine = "完成一次操作";

void LogReceived(const THttpRequest& request) {
    // The full target and body go to the daily log, including the query string.
    WriteLog("API收到: " + request.Peer + " " + request.Method + " " + request.Target +
             (request.Body.empty() ? "" : " " + request.Body));
}

void LogSent(const THttpAnswer& answer) {
    WriteLog("API发送: " + std::to_string(answer.Status) + " " + answer.Body);
}

// A row's result: the status and, for a problem, its detail.
std::string RowResult(const THttpAnswer& answer) {
    // For example, a 404 whose problem detail is "room 12 unknown" gives "404 room 12 unknown". A
    // 200 gives "200". A failing body that is not JSON, or has no string detail, gives the status
    // alone.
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

TApiCardRunner::TApiCardRunner(const TEncoderRegistry& encoders, TApiActivity activity)
    : FEncoders(encoders), FActivity(std::move(activity)) {}

void TApiCardRunner::Post(TActivityRow& row) const {
    // Finish() closes the row and yields the record that goes to the activity callback. With no
    // callback, the row is finished all the same.
    const TActivityRecord& record = row.Finish();
    if (FActivity) {
        FActivity(record);
    }
}

THttpAnswer TApiCardRunner::Refused(const THttpRequest& request, const std::string& type,
                                    const std::string& room, THttpAnswer answer) const {
    LogReceived(request);
    LogSent(answer);
    // A refused request still makes a failed row, with its room and status, so the window and
    // metrics show it.
    TActivityRow row(request.Peer, "API " + type);
    row.Record.Room = room;
    row.Record.Succeeded = false;
    row.Record.Result = RowResult(answer);
    Post(row);
    return answer;
}

THttpAnswer TApiCardRunner::Run(const THttpRequest& request, const TNamedEncoder& encoder,
                                const std::string& type, const std::string& room,
                                const TOperation& operation) const {
    LogReceived(request);
    WriteLog("执行操作->");
    TActivityRow row(request.Peer, "API " + type);
    row.Record.Room = room;
    THttpAnswer answer;
    std::optional<TCardOperationEnd> end;
    std::string reason;
    try {
        // The operation fills row.Record (request type, card data). It sets end only when the card
        // operation ran to its end.
        answer = operation(row.Record, end);
    } catch (const std::exception& error) {
        WriteLog(std::string("API请求出错: ") + error.what());
        // The error's text (SQL, file paths) is in the daily log, not the answer.
        answer = Problem(502, "Bad Gateway", "encoder " + encoder.Id + " failed; the daily log says why");
        reason = error.what();
        // end is cleared even if the operation set it before throwing, so a failed request never
        // goes through FinishCardOperation. Its row keeps the exception text as its reason
        // instead.
        end.reset();
    }
    if (end) {
        // The end takes the row's request type and a result judged from the answer.
        // FinishCardOperation then writes the common end lines and fills row.Record.
        end->RequestType = row.Record.RequestType;
        end->Succeeded = answer.Status < 300;
        end->Result = RowResult(answer);
        FinishCardOperation(*end, row.Record);
    } else {
        row.Record.Succeeded = answer.Status < 300;
        row.Record.Result = RowResult(answer);
        row.Record.Reason = reason;
    }
    LogSent(answer);
    Post(row);
    // The completion line is written after the answer and the row, on both the success and the
    // exception path.
    WriteLog(CompletedLine);
    return answer;
}

THttpAnswer TApiCardRunner::Failed(const TNamedEncoder& encoder, const TCardOperationResult& result,
                                   const std::string& what) {
    // A write whose outcome is unknown is checked first. It always answers 504 with its own
    // problem type, whatever the failure kind.
    if (result.OutcomeUnknown()) {
        return Problem(504, "Gateway Timeout", what, {}, UnknownWriteProblemType);
    }
    // The reason's detail (SQL text, a port's path) is in the daily log's "失败原因: " line only.
    const std::string kind = FailureReasonText({result.Reason.Kind, {}});
    const std::string detail = what + " on encoder " + encoder.Id + (kind.empty() ? "" : ": " + kind);
    // An encoder that did not answer, or ran out of time, is a 504. Every other kind is a 502.
    if (result.Reason.Kind == TFailureKind::NoAnswer || result.Reason.Kind == TFailureKind::TimeLimit) {
        return Problem(504, "Gateway Timeout", detail);
    }
    return Problem(502, "Bad Gateway", detail);
}

THttpAnswer TApiCardRunner::Busy(const TNamedEncoder& encoder) const {
    const std::chrono::seconds busySeconds = BusySeconds();
    THttpAnswer answer = Problem(409, "Conflict",
                                 "encoder " + encoder.Id + " is busy longer than " +
                                     std::to_string(busySeconds.count()) + " s",
                                 "encoder");
    // Retry-After is at least 1, so a BusySeconds of 0 still sends "1".
    answer.Headers.emplace_back("Retry-After", std::to_string(std::max<long long>(1, busySeconds.count())));
    return answer;
}

THttpAnswer TApiCardRunner::Stopping() {
    // A fixed Retry-After of 10 seconds. Idempotent abandons the claim on this 503, so a retry
    // with the same key runs.
    THttpAnswer answer = Problem(503, "Service Unavailable", "Korvane is stopping, nothing done");
    answer.Headers.emplace_back("Retry-After", "10");
    return answer;
}
