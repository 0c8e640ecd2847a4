// SPDX-License-Identifier: Apache-2.0
#pragma once
// The end of a card operation, whoever started it (the XML kinds, FIAS, the test
// dialogs): the daily log's lines, the request's row and the service status.

#include "base/ActivityUnit.h"

#include <cstdint>
#include <string>
#include <vector>

// How a card operation ended, as its handler tells it.
struct TCardOperationEnd {
    std::string RequestType; // names it in the service status, e.g. "IssueCard"
    bool Succeeded = false;
    std::string Result;             // the answer's result, e.g. "200 发卡成功"
    std::vector<std::string> Lines; // the kind's own log lines, in order
    TFailureReason Reason;          // why it failed; after a success, a warning for the row
    bool LogReason = true;          // member cards have no reason line in the log
    std::int64_t CardNo = 0;
    std::string CardText; // a card number that is text (member cards); used when CardNo is 0
    int CardsIssued = 0;
};
// The one way a card operation ends, whatever started it: the kind's lines, then
// "失败原因: " after a failure whose reason is known (but a stay that is over, whose
// own line comes before the kind's), the request's row, and the service status.
void FinishCardOperation(const TCardOperationEnd& end, TActivityRecord& record);
