// SPDX-License-Identifier: Apache-2.0
#pragma once
// Shared support of the GUI tests: controls by name, the one message-box
// recorder and the one modal-dialog driver. Both are RAII: whatever a test does
// or fails, the hook is removed and no dialog is left open. Neither makes an
// assertion inside the event loop: what goes wrong there is kept and reported
// on the test's own stack when the object ends.

#include "base/MessageDlgUnit.h"

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

// The child control of that object name; throws std::runtime_error when there is none.
template <typename T> T* Control(const QWidget& parent, const char* name) {
    T* control = parent.findChild<T*>(QString::fromUtf8(name));
    if (control == nullptr) {
        throw std::runtime_error(std::string("no control named ") + name);
    }
    return control;
}

struct TRecordedBox {
    std::string Text;
    TMsgIcon Icon = TMsgIcon::None;
    std::string Caption;
};

// Records every operator message box (ShowMessageDlg) instead of showing it.
class TMessageBoxRecorder {
public:
    TMessageBoxRecorder();
    ~TMessageBoxRecorder();
    TMessageBoxRecorder(const TMessageBoxRecorder&) = delete;
    TMessageBoxRecorder& operator=(const TMessageBoxRecorder&) = delete;

    const std::vector<TRecordedBox>& Boxes() const { return FBoxes; }
    void Clear() { FBoxes.clear(); }

private:
    std::vector<TRecordedBox> FBoxes;
};

// One step: what to do with the modal widget that came up (click, type, close,
// note what it shows). A step makes no assertion; it may throw, which closes the
// modal and fails the test.
using TModalStep = std::function<void(QWidget& modal)>;

// Hands each modal widget that comes up to the next step, in order, from the
// event loop of that widget's exec(). A step that leaves its modal open hands it
// to the next step. A modal with no step left, or still open when the time limit
// is reached, is closed so that exec() returns; that, a throwing step, and steps
// left unused when the driver ends, fail the test (reported by the destructor).
class TModalDriver {
public:
    explicit TModalDriver(std::deque<TModalStep> steps,
                          std::chrono::milliseconds limit = std::chrono::seconds(30));
    ~TModalDriver();
    TModalDriver(const TModalDriver&) = delete;
    TModalDriver& operator=(const TModalDriver&) = delete;

    // Object names of the modals handed to steps, in order.
    const std::vector<std::string>& Seen() const { return FSeen; }
    bool Done() const { return FSteps.empty(); }

private:
    void Tick();
    void CloseModal(QWidget& modal);

    std::deque<TModalStep> FSteps;
    std::vector<std::string> FSeen;
    std::vector<std::string> FProblems;
    std::chrono::steady_clock::time_point FDeadline;
    bool FStepQueued = false;
    // The modals whose steps run now, outermost first (a step may open the next modal):
    // a step that waits for its dialog's work is not driven again.
    std::vector<QPointer<QWidget>> FInStep;
    QTimer FTimer;
};

// Runs the event loop until the condition holds (true) or the limit is reached (false).
bool ProcessEventsUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// Steps for the common cases.
void Reject(QWidget& modal); // Cancel, Escape or the close button: the dialog is refused
void ClickButton(QWidget& modal, const char* button);

} // namespace testsupport
