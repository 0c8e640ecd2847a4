// SPDX-License-Identifier: Apache-2.0
#include "tests/support/GuiTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <algorithm>
#include <exception>
#include <gtest/gtest.h>
#include <thread>
#include <utility>

namespace testsupport {

namespace {

// Names a modal for Seen and for problem reports: its object name, or its class name when the
// object name is empty, so an unnamed QDialog reports as "QDialog".
std::string NameOf(const QWidget& widget) {
    const QString name = widget.objectName();
    return name.isEmpty() ? std::string(widget.metaObject()->className()) : name.toStdString();
}

} // namespace

TMessageBoxRecorder::TMessageBoxRecorder() {
    // While the hook is set, each ShowMessageDlg call appends one box instead of showing one, so
    // Boxes keeps the call order.
    SetMessageDlgHookForTesting([this](const QString& text, TMsgIcon icon, const QString& caption) {
        FBoxes.push_back({text.toStdString(), icon, caption.toStdString()});
    });
}

TMessageBoxRecorder::~TMessageBoxRecorder() {
    // Clearing the hook lets later code show real boxes again, as the recorder test checks.
    SetMessageDlgHookForTesting({});
}

TModalDriver::TModalDriver(std::deque<TModalStep> steps, std::chrono::milliseconds limit)
    : FSteps(std::move(steps)), FDeadline(std::chrono::steady_clock::now() + limit) {
    // The timer is the context object, so the slot dies with FTimer; ticking every 5 ms also goes
    // on inside each nested exec() event loop.
    QObject::connect(&FTimer, &QTimer::timeout, &FTimer, [this] { Tick(); });
    FTimer.start(5);
}

TModalDriver::~TModalDriver() {
    FTimer.stop();
    // Problems are reported here, on the test's own stack, never asserted inside the event loop.
    if (!FSteps.empty()) {
        FProblems.push_back(std::to_string(FSteps.size()) + " expected modal dialog(s) never came up");
    }
    for (const std::string& problem : FProblems) {
        ADD_FAILURE() << "modal dialog driver: " << problem;
    }
}

void TModalDriver::Tick() {
    QWidget* modal = QApplication::activeModalWidget();
    // A tick does nothing when no modal is up, when a step is already queued, or when the modal's
    // step is still running (for example waiting in a nested loop), so one modal never gets two
    // steps at once.
    if (modal == nullptr || FStepQueued ||
        std::find(FInStep.begin(), FInStep.end(), modal) != FInStep.end()) {
        return;
    }
    // The deadline is checked only while a modal is up; it comes before the empty check, so with a
    // 0 ms limit the first modal seen is closed as timed out.
    if (std::chrono::steady_clock::now() > FDeadline) {
        FProblems.push_back(NameOf(*modal) + " still open at the time limit; closed");
        CloseModal(*modal);
        return;
    }
    if (FSteps.empty()) {
        FProblems.push_back(NameOf(*modal) + " came up with no step left; closed");
        CloseModal(*modal);
        return;
    }
    TModalStep step = std::move(FSteps.front());
    FSteps.pop_front();
    FSeen.push_back(NameOf(*modal));
    FStepQueued = true;
    // Run outside this timer's slot, so that a step may open a nested modal and
    // the next tick can drive that one too.
    QTimer::singleShot(0, &FTimer, [this, step = std::move(step), target = QPointer<QWidget>(modal)] {
        // Cleared before the step runs, so a nested modal the step opens can be driven by the next
        // tick.
        FStepQueued = false;
        // The QPointer turns null when the modal was destroyed between queueing and running.
        if (target.isNull()) {
            FProblems.push_back("a modal closed before its step ran");
            return;
        }
        // The modal stays in FInStep for the whole step, including any exec() loop the step
        // starts.
        FInStep.push_back(target);
        try {
            step(*target);
            FInStep.pop_back();
        } catch (const std::exception& error) {
            FInStep.pop_back();
            FProblems.push_back(std::string("a step failed: ") + error.what());
            // The step may have closed and destroyed its modal before throwing.
            if (!target.isNull()) {
                CloseModal(*target);
            }
        }
    });
}

void TModalDriver::CloseModal(QWidget& modal) {
    Reject(modal);
}

void Reject(QWidget& modal) {
    // reject() makes exec() return QDialog::Rejected; a modal that is no QDialog is only closed.
    if (auto* dialog = qobject_cast<QDialog*>(&modal)) {
        dialog->reject();
    } else {
        modal.close();
    }
}

void ClickButton(QWidget& modal, const char* button) {
    Control<QAbstractButton>(modal, button)->click();
}

bool ProcessEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is checked first, so one already true returns true without processing any
    // event.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Each pass processes events for at most 20 ms, then sleeps 2 ms, so the limit may be
        // overrun by about one pass.
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace testsupport
