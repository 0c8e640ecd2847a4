// SPDX-License-Identifier: Apache-2.0
// The shared GUI test support keeps its promises: nothing hangs, nothing leaks
// into the next test, and what goes wrong in the event loop fails the test.

#include "tests/support/GuiTestSupport.h"

#include <QDialog>
#include <QMessageBox>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// The first step leaves the dialog open, so the next tick hands the same dialog to the second
// step, which accepts it: Seen holds "Outer" twice and exec() returns Accepted.
TEST(ModalDriver, HandsEachModalToItsStepInTurn) {
    QDialog dialog;
    dialog.setObjectName(QStringLiteral("Outer"));
    int result = -1;
    {
        TModalDriver driver(
            {[](QWidget&) {}, [](QWidget& modal) { qobject_cast<QDialog*>(&modal)->accept(); }});
        result = dialog.exec();
        // Checked while the driver still lives; its destructor would report unused steps
        // separately.
        EXPECT_TRUE(driver.Done());
        EXPECT_EQ(driver.Seen(), (std::vector<std::string>{"Outer", "Outer"}));
    }
    EXPECT_EQ(result, QDialog::Accepted);
}

// With no steps the first tick closes the dialog so exec() returns; the destructor's failure is
// the expected nonfatal one.
TEST(ModalDriver, AModalWithNoStepLeftIsClosedAndFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(
        {
            TModalDriver driver({});
            QDialog dialog;
            dialog.exec();
        },
        "came up with no step left");
}

// With a 0 ms limit the deadline has passed by the first tick that sees the dialog, so the
// time-limit message comes before the no-step one.
TEST(ModalDriver, AModalStillOpenAtTheTimeLimitIsClosedAndFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(
        {
            TModalDriver driver({}, 0ms);
            QDialog dialog;
            dialog.exec();
        },
        "still open at the time limit");
}

// Control throws std::runtime_error; the driver catches it, rejects the dialog so exec() returns,
// and reports the exception's text.
TEST(ModalDriver, AThrowingStepClosesItsModalAndFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(
        {
            TModalDriver driver({[](QWidget& modal) { Control<QDialog>(modal, "NoSuchControl"); }});
            QDialog dialog;
            dialog.exec();
        },
        "no control named NoSuchControl");
}

TEST(ModalDriver, AStepNeverUsedFailsTheTest) {
    // No modal comes up at all, so the destructor counts the one unused step.
    EXPECT_NONFATAL_FAILURE({ TModalDriver driver({Reject}); }, "1 expected modal dialog(s) never came up");
}

TEST(MessageBoxRecorder, RecordsWhileItLivesAndLeavesNoHookBehind) {
    {
        TMessageBoxRecorder recorder;
        // No caption is passed, so the recorded caption is the one ShowMessageDlg supplies itself.
        ShowMessageDlg(nullptr, QStringLiteral("kept"), TMsgIcon::Error);
        ASSERT_EQ(recorder.Boxes().size(), 1u);
        EXPECT_EQ(recorder.Boxes()[0].Text, "kept");
        EXPECT_EQ(recorder.Boxes()[0].Icon, TMsgIcon::Error);
        EXPECT_EQ(recorder.Boxes()[0].Caption, "提示");
    }
    // Without the hook the real box comes up; the driver closes it.
    QString shown;
    {
        // With the recorder gone a real QMessageBox comes up as a modal; the step reads its text
        // and rejects it so ShowMessageDlg returns.
        TModalDriver driver({[&shown](QWidget& modal) {
            if (auto* box = qobject_cast<QMessageBox*>(&modal)) {
                shown = box->text();
            }
            Reject(modal);
        }});
        ShowMessageDlg(nullptr, QStringLiteral("shown"), TMsgIcon::Information);
    }
    EXPECT_EQ(shown, QStringLiteral("shown"));
}

} // namespace
