/*
 * Every text goes to standard error with its caption first, then either to the test hook or to a
 * modal Qt box. The hook is copied under its lock and called outside it. Error boxes use the
 * application display name as caption, or "Error" when it is empty; RunEventHandler sends
 * exceptions that leave handlers there.
 */
#include "shell/MessageDlgUnit.h"

#include <QApplication>
#include <QMessageBox>
#include <iostream>
#include <mutex>

namespace {
std::mutex HookLock;
TMessageDlgHook Hook;

// Information and Error map to Qt icons; None and any other value give no icon.
QMessageBox::Icon ToQtIcon(TMsgIcon icon) {
    switch (icon) {
    case TMsgIcon::Information:
        return QMessageBox::Information;
    case TMsgIcon::Error:
        return QMessageBox::Critical;
    case TMsgIcon::None:
        break;
    }
    return QMessageBox::NoIcon;
}
} // namespace

void ShowMessageDlg(QWidget* parent, const QString& text, TMsgIcon icon, const QString& caption) {
    const QString title = caption.isEmpty() ? QStringLiteral("提示") : caption;
    std::cerr << '[' << title.toStdString() << "] " << text.toStdString() << std::endl;
    // Copied under the lock and called after releasing it, so a hook that shows a box or replaces
    // the hook cannot deadlock on the non-recursive mutex.
    TMessageDlgHook hook;
    {
        std::lock_guard lock(HookLock);
        hook = Hook;
    }
    if (hook) {
        hook(text, icon, title);
        return;
    }
    QMessageBox box(ToQtIcon(icon), title, text, QMessageBox::Ok, parent);
    box.exec();
}

void ShowErrorDlg(QWidget* parent, const std::exception& error) {
    QString caption = QApplication::applicationDisplayName();
    if (caption.isEmpty())
        caption = QStringLiteral("Error");
    ShowMessageDlg(parent, QString::fromUtf8(error.what()), TMsgIcon::Error, caption);
}

// Only std::exception is caught; any other thrown type leaves this call.
void RunEventHandler(QWidget* parent, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        ShowErrorDlg(parent, error);
    }
}

void SetMessageDlgHookForTesting(TMessageDlgHook hook) {
    std::lock_guard lock(HookLock);
    Hook = std::move(hook);
}
