// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the operator sees of each request: one small record per handled request,
// posted by the handler's thread to the window (TInfoView::AddActivity), and the
// reason of a failed card operation. Qt-free, so handlers and card operations
// report without knowing any widget.

#include "base/DateTimeUnit.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class TFailureKind {
    None,
    NoDevice,         // no encoder configured for this program
    PortMissing,      // the encoder port does not exist
    PortBusy,         // another program holds the port
    PortNoPermission, // the port exists but may not be opened
    PortUnusable,     // opened, but not a serial device or refused its settings
    NoAnswer,         // the port opened but the encoder did not answer
    WriteUnanswered,  // a card write was sent and not answered: its outcome is unknown, a card may be written
    NoCard,           // no card on the encoder, or an unreadable one
    Refused,          // the encoder answered but refused the card write or read
    CompositionRejected, // a value the card is composed of is not accepted (Detail names it)
    StoreFailed,         // the record store failed (Detail: the short database message)
    StayOver,            // the check-out time is already past: no card for it (Detail: that time)
    Stopping,            // the program was stopping before the operation began: nothing was done
    ClientGone, // the client had closed its connection when the encoder's turn came: nothing was done
    TimeLimit,  // the operation outlived its time limit (Detail: whether a write's outcome is unknown)
};

struct TFailureReason {
    TFailureKind Kind = TFailureKind::None;
    std::string Detail;
    explicit operator bool() const { return Kind != TFailureKind::None; }
};

// The operator's text of a reason, e.g. "编码器端口不存在 (/dev/ttyUSB0)"; empty for None.
std::string FailureReasonText(const TFailureReason& reason);

struct TActivityRecord {
    TDateTime Time = 0;      // when the request arrived
    std::string Peer;        // "address:port" of the client, empty when unknown
    std::string RequestType; // e.g. "IssueCard"
    std::string Room;        // room code of an issue, empty otherwise
    bool Succeeded = false;
    std::string Result; // the answer's result code and message, e.g. "200 发卡成功"
    std::string CardNo; // empty when no card
    std::int64_t DurationMs = 0;
    std::string Reason;  // FailureReasonText of a failure (or a warning of a success)
    int CardsIssued = 0; // cards written (each counts toward "cards issued today")
};

// A room as a row shows it: building-floor-room (e.g. "00-12-08"); the parts a
// request leaves empty are left out.
std::string ActivityRoom(const std::string& building, const std::string& floor, const std::string& room);

// A card number as a row shows it: empty for 0, which names no card.
std::string ActivityCardNo(std::int64_t cardNo);

// Every finished row is also handed to the process's observers (the JSON API's
// metrics count requests by protocol and result with it), on the finishing thread.
// An observer must be quick and take no lock of the card operations.
using TActivityObserver = std::function<void(const TActivityRecord& record)>;
// Returns an id for StopObservingActivity.
int ObserveActivity(TActivityObserver observer);
// After it returns the observer is never called again.
void StopObservingActivity(int id);

// The row of one request while it is handled: its time and the start of its
// duration are taken when the row is made.
class TActivityRow {
public:
    explicit TActivityRow(std::string peer = {}, std::string requestType = {});

    // No answer was sent: a failure, and why.
    void NoAnswer(const std::string& why);
    // The record with its duration up to now.
    const TActivityRecord& Finish();

    TActivityRecord Record;

private:
    std::chrono::steady_clock::time_point FStarted;
};
