// SPDX-License-Identifier: Apache-2.0
#include "base/ActivityUnit.h"

#include <map>
#include <mutex>

// Kinds that share a meaning share a text (NoAnswer and WriteUnanswered), None yields "" even when
// Detail is set, and any other Detail is appended in parentheses, e.g. PortBusy with Detail "COM3"
// gives the port-busy text followed by " (COM3)".
std::string FailureReasonText(const TFailureReason& reason) {
    const char* text = "";
    switch (reason.Kind) {
    case TFailureKind::None:
        return {};
    case TFailureKind::NoDevice:
        text = "未配置发卡设备";
        break;
    case TFailureKind::PortMissing:
        text = "编码器端口不存在";
        break;
    case TFailureKind::PortBusy:
        text = "编码器端口被占用";
        break;
    case TFailureKind::PortNoPermission:
        text = "没有打开编码器端口的权限";
        break;
    case TFailureKind::PortUnusable:
        text = "编码器端口不是可用的串口";
        break;
    case TFailureKind::NoAnswer:
    case TFailureKind::WriteUnanswered:
        text = "编码器没有应答";
        break;
    case TFailureKind::NoCard:
        text = "编码器上没有卡或卡无法读取";
        break;
    case TFailureKind::Refused:
        text = "编码器拒绝了写卡或读卡";
        break;
    case TFailureKind::CompositionRejected:
        text = "制卡数据不被接受";
        break;
    case TFailureKind::StoreFailed:
        text = "数据库操作失败";
        break;
    case TFailureKind::StayOver:
        text = "退房时间已过，不制卡";
        break;
    case TFailureKind::Stopping:
        text = "程序正在停止，未制卡";
        break;
    case TFailureKind::ClientGone:
        text = "PMS已断开，未制卡";
        break;
    case TFailureKind::TimeLimit:
        text = "编码器操作超过时限";
        break;
    }
    std::string result = text;
    if (!reason.Detail.empty()) {
        result += " (" + reason.Detail + ")";
    }
    return result;
}

std::string ActivityRoom(const std::string& building, const std::string& floor, const std::string& room) {
    std::string text;
    // Empty parts are skipped, so no dash leads or doubles: building "A", floor "", room "101"
    // gives "A-101".
    for (const std::string* part : {&building, &floor, &room}) {
        if (!part->empty()) {
            text += text.empty() ? *part : "-" + *part;
        }
    }
    return text;
}

std::string ActivityCardNo(std::int64_t cardNo) {
    // A card number of 0 shows as an empty field rather than "0".
    return cardNo != 0 ? std::to_string(cardNo) : std::string();
}

TActivityRow::TActivityRow(std::string peer, std::string requestType)
    : FStarted(std::chrono::steady_clock::now()) {
    Record.Time = Now();
    Record.Peer = std::move(peer);
    Record.RequestType = std::move(requestType);
}

void TActivityRow::NoAnswer(const std::string& why) {
    Record.Succeeded = false;
    Record.Result = "无应答";
    Record.Reason = why;
}

namespace {

// Guards Observers and NextObserverId, which any thread may touch.
std::mutex ObserversLock;
std::map<int, TActivityObserver> Observers;
int NextObserverId = 0;

} // namespace

int ObserveActivity(TActivityObserver observer) {
    const std::lock_guard lock(ObserversLock);
    // The pre-increment makes ids start at 1, and an id is never reused after
    // StopObservingActivity.
    Observers.emplace(++NextObserverId, std::move(observer));
    return NextObserverId;
}

void StopObservingActivity(int id) {
    const std::lock_guard lock(ObserversLock);
    Observers.erase(id);
}

const TActivityRecord& TActivityRow::Finish() {
    Record.DurationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - FStarted)
            .count();
    // Each observer runs in id order on the finishing thread while ObserversLock is held, so an
    // observer must not call ObserveActivity or StopObservingActivity, since the mutex is not
    // recursive.
    const std::lock_guard lock(ObserversLock);
    for (const auto& [id, observer] : Observers) {
        observer(Record);
    }
    return Record;
}
