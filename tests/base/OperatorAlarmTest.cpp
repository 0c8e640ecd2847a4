// SPDX-License-Identifier: Apache-2.0
// Operator alarms: once when a condition starts, once when it ends, to every
// subscriber (also one that comes later) and to standard error.

#include "base/OperatorAlarmUnit.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Strips the 20-character timestamp prefix, so lines compare without depending on the clock.
std::vector<std::string> Texts(const std::vector<std::string>& lines) {
    std::vector<std::string> texts;
    texts.reserve(lines.size());
    for (const std::string& line : lines) {
        texts.push_back(line.substr(20)); // after "yyyy-mm-dd hh:nn:ss "
    }
    return texts;
}

TEST(OperatorAlarm, EachConditionIsReportedOnceWhenItStartsAndOnceWhenItEnds) {
    // Alarm state and reported lines are global, and a new subscriber first receives past lines,
    // so without the reset the alarms and lines of earlier tests would leak in.
    ResetOperatorAlarmsForTesting();
    std::vector<std::string> lines;
    const int id = SubscribeOperatorNotices([&](const std::string& line) { lines.push_back(line); });
    testing::internal::CaptureStderr();

    ClearOperatorAlarm("store", "store back"); // never raised: nothing to say
    // Five raises of one key give one "store down" and three clears give one "store back": only a
    // change of state is reported.
    for (int request = 0; request < 5; ++request) {
        RaiseOperatorAlarm("store", "store down");
    }
    RaiseOperatorAlarm("log", "log down");
    EXPECT_TRUE(OperatorAlarmRaised("store"));
    // A notice has no key and no state, and it is reported in order between the alarm lines.
    OperatorNotice("spool replayed");
    for (int request = 0; request < 3; ++request) {
        ClearOperatorAlarm("store", "store back");
    }
    EXPECT_FALSE(OperatorAlarmRaised("store"));
    RaiseOperatorAlarm("store", "store down"); // a new spell
    UnsubscribeOperatorNotices(id);
    ClearOperatorAlarm("log", "log back"); // after unsubscribing: stderr only

    const std::string err = testing::internal::GetCapturedStderr();
    const std::vector<std::string> expected{"store down", "log down", "spool replayed", "store back",
                                            "store down"};
    EXPECT_EQ(Texts(lines), expected);
    // Each line is the 20-character timestamp followed by the text, with no newline; index 4 is
    // the date's dash and index 19 the separating space.
    EXPECT_EQ(lines[0].size(), 20 + std::string("store down").size());
    EXPECT_EQ(lines[0][4], '-');
    EXPECT_EQ(lines[0][19], ' ');
    // Standard error must begin with the same lines in the same order, each ending in a newline;
    // the later "log back" appears only there.
    std::string expectedErr;
    for (const std::string& line : lines) {
        expectedErr += line + "\n";
    }
    EXPECT_EQ(err.substr(0, expectedErr.size()), expectedErr);
    EXPECT_NE(err.find("log back\n"), std::string::npos);
}

// A subscriber that joins late first gets the raise and the notice already reported, then live
// lines.
TEST(OperatorAlarm, ALateSubscriberFirstGetsWhatWasReportedBefore) {
    ResetOperatorAlarmsForTesting();
    testing::internal::CaptureStderr();
    RaiseOperatorAlarm("store", "store down at start-up");
    OperatorNotice("store checked");
    std::vector<std::string> lines;
    const int id = SubscribeOperatorNotices([&](const std::string& line) { lines.push_back(line); });
    ClearOperatorAlarm("store", "store back");
    UnsubscribeOperatorNotices(id);
    // Ends the capture begun above; its text is not checked here.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Texts(lines),
              (std::vector<std::string>{"store down at start-up", "store checked", "store back"}));
}

// Eight threads raise the same key 100 times each and exactly one line must come out, so only one
// raiser can record the change of state.
TEST(OperatorAlarm, ManyThreadsRaisingTheSameConditionReportItOnce) {
    ResetOperatorAlarmsForTesting();
    std::vector<std::string> lines;
    const int id = SubscribeOperatorNotices([&](const std::string& line) { lines.push_back(line); });
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([] {
            for (int k = 0; k < 100; ++k) {
                RaiseOperatorAlarm("encoder", "encoder silent");
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    testing::internal::GetCapturedStderr();
    UnsubscribeOperatorNotices(id);
    EXPECT_EQ(Texts(lines), std::vector<std::string>{"encoder silent"});
}

} // namespace
