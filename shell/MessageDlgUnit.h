#pragma once
// Operator message boxes in one place: caption "提示", an OK button, the error
// or information icon. Every text also goes to standard error so a headless
// operator sees it. Tests can record boxes instead of showing them.

#include <QString>
#include <exception>
#include <functional>

class QWidget;

enum class TMsgIcon { None, Information, Error };

void ShowMessageDlg(QWidget* parent, const QString& text, TMsgIcon icon, const QString& caption = QString());

// The window framework's error box for an error that leaves an event handler.
void ShowErrorDlg(QWidget* parent, const std::exception& error);

// Runs an event handler; an exception that leaves it is shown in the error box.
void RunEventHandler(QWidget* parent, const std::function<void()>& handler);

// While set, boxes are handed to the hook (text, icon, caption) and not shown.
using TMessageDlgHook = std::function<void(const QString& text, TMsgIcon icon, const QString& caption)>;
void SetMessageDlgHookForTesting(TMessageDlgHook hook);
