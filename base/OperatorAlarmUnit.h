// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the operator must hear of while the program runs: the room record store
// refusing writes, records waiting in the spool, the daily log not writable, the
// encoder busy or silent. A condition is reported once when it starts and once
// when it ends, never once per request; a notice is a single report.
//
// Every report is one line, "yyyy-mm-dd hh:nn:ss " + text, written to standard
// error and handed to each subscriber (the main window's log view). Safe from any
// thread. Its lock is the innermost of all (after the daily log's): subscribers
// must not log, take other locks or block.

#include <functional>
#include <string>

// Reports text when the condition (a name) was not raised yet; later calls are silent.
// True when it reported.
bool RaiseOperatorAlarm(const std::string& condition, const std::string& text);
// Reports text when the condition was raised, and lowers it; silent otherwise. True when it reported.
bool ClearOperatorAlarm(const std::string& condition, const std::string& text);
bool OperatorAlarmRaised(const std::string& condition);
void OperatorNotice(const std::string& text);
// A single report at error priority: something was lost.
void OperatorError(const std::string& text);

using TOperatorNoticeSink = std::function<void(const std::string& line)>;
// The sink gets every line reported so far (so that start-up's lines reach a window
// created later), then each new one. Returns an id for Unsubscribe.
int SubscribeOperatorNotices(TOperatorNoticeSink sink);
// After it returns the sink is never called again.
void UnsubscribeOperatorNotices(int id);

// For tests: lowers every condition and forgets the lines reported so far.
void ResetOperatorAlarmsForTesting();
