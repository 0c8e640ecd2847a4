// SPDX-License-Identifier: Apache-2.0
#include "base/OperatorAlarmUnit.h"

#include "base/DateTimeUnit.h"
#include "base/JournalUnit.h"

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <set>

namespace {

// Enough for the lines of start-up and of any outage; older lines are dropped first.
constexpr std::size_t MaxKeptLines = 200;

// Every field is guarded by Lock. Raised holds the names of conditions now up. Lines keeps the
// most recent report lines for replay to new subscribers. Sinks is ordered by id, and NextId is
// never reused.
struct TAlarmState {
    std::mutex Lock;
    std::set<std::string> Raised;
    std::deque<std::string> Lines;
    std::map<int, TOperatorNoticeSink> Sinks;
    int NextId = 1;
};

TAlarmState& State() {
    // Never destroyed, so that a report from another static's destructor at exit still finds it.
    alignas(TAlarmState) static unsigned char storage[sizeof(TAlarmState)];
    // Placement new into static storage means the destructor never runs at exit.
    static TAlarmState* const state = ::new (storage) TAlarmState;
    return *state;
}

// Under the state's lock. Under systemd a raised alarm is an error, the rest notices.
void Report(TAlarmState& state, const std::string& text, TLinePriority priority) {
    // Time is taken under the lock, so the order of Lines and of sink calls matches the report
    // order.
    const std::string line = FormatDateTime("yyyy-mm-dd hh:nn:ss ", Now()) + text;
    WriteStderrLine(priority, line);
    state.Lines.push_back(line);
    // At most MaxKeptLines lines are kept; the 201st report drops the oldest.
    if (state.Lines.size() > MaxKeptLines) {
        state.Lines.pop_front();
    }
    // Sinks run under the lock, in ascending id order.
    for (const auto& [id, sink] : state.Sinks) {
        sink(line);
    }
}

} // namespace

bool RaiseOperatorAlarm(const std::string& condition, const std::string& text) {
    TAlarmState& state = State();
    std::lock_guard lock(state.Lock);
    // insert's second member is false for a condition already raised, so a repeated raise is
    // silent.
    if (!state.Raised.insert(condition).second) {
        return false;
    }
    Report(state, text, TLinePriority::Error);
    return true;
}

bool ClearOperatorAlarm(const std::string& condition, const std::string& text) {
    TAlarmState& state = State();
    std::lock_guard lock(state.Lock);
    // Clearing a condition that was never raised, or was already cleared, reports nothing.
    if (state.Raised.erase(condition) == 0) {
        return false;
    }
    Report(state, text, TLinePriority::Notice);
    return true;
}

bool OperatorAlarmRaised(const std::string& condition) {
    TAlarmState& state = State();
    std::lock_guard lock(state.Lock);
    return state.Raised.count(condition) != 0;
}

void OperatorNotice(const std::string& text) {
    TAlarmState& state = State();
    std::lock_guard lock(state.Lock);
    Report(state, text, TLinePriority::Notice);
}

void OperatorError(const std::string& text) {
    TAlarmState& state = State();
    std::lock_guard lock(state.Lock);
    Report(state, text, TLinePriority::Error);
}

int SubscribeOperatorNotices(TOperatorNoticeSink sink) {
    TAlarmState& state = State();
    std::lock_guard lock(state.Lock);
    // Replay and registration happen under one lock, so no line is missed or delivered twice
    // between them.
    for (const std::string& line : state.Lines) {
        sink(line);
    }
    // Ids start at 1.
    const int id = state.NextId++;
    state.Sinks.emplace(id, std::move(sink));
    return id;
}

void UnsubscribeOperatorNotices(int id) {
    TAlarmState& state = State();
    std::lock_guard lock(state.Lock);
    // An unknown id is ignored. Taking the lock waits for any Report that is calling sinks, which
    // is why the sink is never called after this returns.
    state.Sinks.erase(id);
}

void ResetOperatorAlarmsForTesting() {
    TAlarmState& state = State();
    std::lock_guard lock(state.Lock);
    // Subscribers and the id counter are kept.
    state.Raised.clear();
    state.Lines.clear();
}
