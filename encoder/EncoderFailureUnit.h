// SPDX-License-Identifier: Apache-2.0
#pragma once
// Why an encoder operation failed, from what Korvane can see itself: the port,
// the values a card is composed of, and whether the encoder answered its beep.
// The driver's calls stay Boolean; every rule that turns its errno or its silence
// into a reason lives here, so a driver that tells more is adapted in this one unit.

#include "base/ActivityUnit.h"
#include "platform/icreader/EncoderPortUnit.h"

#include <string>
#include <utility>
#include <vector>

// Opens the port as the driver would and closes it again: None when it opens as a
// serial device that nobody else claims, else missing, busy, no permission or unusable.
TFailureReason ProbeEncoderPort(const std::string& portName);

// The first value (named, e.g. "锁系统密码") that is not a decimal number; empty
// values whose name is in optional are accepted. None when every value is a number.
TFailureReason CheckCardValues(const std::vector<std::pair<std::string, std::string>>& namedValues,
                               const std::vector<std::string>& optional);

// The reason of a failed write or read. The driver's errno says it where it can
// (EBUSY, ENODEV, ETIMEDOUT, ENOMEDIUM, EIO; ENODEV is told apart by probing the
// port); a driver that leaves no errno is judged by the port, then by whether the
// encoder answered the beep before the call.
TFailureReason DiagnoseEncoderFailure(const std::string& portName, int driverError, bool beepAnswered,
                                      bool writing);
