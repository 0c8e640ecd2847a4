// SPDX-License-Identifier: Apache-2.0
#include "protocol/CardOperationEndUnit.h"

#include "base/ServiceNotifyUnit.h"
#include "log/LogFileUnit.h"

void FinishCardOperation(const TCardOperationEnd& end, TActivityRecord& record) {
    for (const std::string& line : end.Lines) {
        WriteLog(line);
    }
    const std::string reason = FailureReasonText(end.Reason);
    // A stay that is over has its line already, where a device's failure line would stand.
    if (!end.Succeeded && end.LogReason && !reason.empty() && end.Reason.Kind != TFailureKind::StayOver) {
        WriteLog("失败原因: " + reason);
    }
    record.Succeeded = end.Succeeded;
    record.Result = end.Result;
    record.CardNo = end.CardNo != 0 ? ActivityCardNo(end.CardNo) : end.CardText;
    record.Reason = reason;
    record.CardsIssued = end.CardsIssued;
    NotifyCardOperation(end.RequestType + " " + end.Result);
}
