// SPDX-License-Identifier: Apache-2.0
#pragma once
// Operator message boxes in one place: caption "提示", an OK button, the error
// or information icon. Every text also goes to standard error so a headless
// operator sees it. Tests can record boxes instead of showing them.

#include "base/JournalUnit.h"

#include <QString>
#include <exception>
#include <functional>
#include <optional>

class QWidget;

enum class TMsgIcon { None, Information, Error };

void ShowMessageDlg(QWidget* parent, const QString& text, TMsgIcon icon, const QString& caption = QString());

// A question with the buttons 是 (object name YesBtn) and 否 (NoBtn, the default);
// true when 是 is chosen. Always a modal box, also under the testing hook (tests
// answer it as any modal dialog); its text also goes to standard error.
bool AskQuestion(QWidget* parent, const QString& text, const QString& caption = QString());

// The window framework's error box for an error that leaves an event handler.
void ShowErrorDlg(QWidget* parent, const std::exception& error);

// The standard error line of a box, without the box: for a headless run that ends
// instead of waiting for a click nobody can give. Under systemd the line carries
// the priority (a box of another kind than the error box is a warning at most).
void EchoMessageDlg(const QString& text, const QString& caption = QString(),
                    TLinePriority priority = TLinePriority::Warning);
void EchoErrorDlg(const std::exception& error);

// No one can see or click a box: Qt runs on the offscreen (or minimal) platform.
bool HeadlessDisplay();

// Qt's own messages on standard error with journald priorities; headless, Qt's
// notes about what the offscreen platform lacks (propagateSizeHints(), a missing
// XDG_RUNTIME_DIR) are dropped, as no one can act on them. Installed before the
// application object exists.
void InstallQtMessageFilter();

// Runs an event handler; an exception that leaves it is shown in the error box.
void RunEventHandler(QWidget* parent, const std::function<void()>& handler);

// While set, boxes are handed to the hook (text, icon, caption) and not shown.
using TMessageDlgHook = std::function<void(const QString& text, TMsgIcon icon, const QString& caption)>;
void SetMessageDlgHookForTesting(TMessageDlgHook hook);
// While set, HeadlessDisplay answers this (a test on the offscreen platform may want a display).
void SetHeadlessDisplayForTesting(std::optional<bool> headless);
