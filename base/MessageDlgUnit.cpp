// SPDX-License-Identifier: Apache-2.0
#include "base/MessageDlgUnit.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <array>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string_view>

namespace {
std::mutex HookLock;
TMessageDlgHook Hook;
std::optional<bool> HeadlessOverride;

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

// An empty caption becomes the default caption "提示", so the standard error line and the box title
// always match; for example, ShowMessageDlg(parent, "x", icon) echoes "[提示] x".
QString BoxCaption(const QString& caption) {
    return caption.isEmpty() ? QStringLiteral("提示") : caption;
}

// Error boxes are titled with the application's display name, or "Error" when none is set or no
// application object exists yet.
QString ErrorCaption() {
    const QString caption = QApplication::applicationDisplayName();
    return caption.isEmpty() ? QStringLiteral("Error") : caption;
}

// The priority of a box's standard error line.
TLinePriority PriorityOf(TMsgIcon icon) {
    // The icon decides the journald priority: Error gives error (3), Information gives notice (5),
    // and None gives info (6).
    switch (icon) {
    case TMsgIcon::Error:
        return TLinePriority::Error;
    case TMsgIcon::Information:
        return TLinePriority::Notice;
    case TMsgIcon::None:
        break;
    }
    return TLinePriority::Info;
}

// Before the application exists the platform is known only from the environment.
bool HeadlessPlatform() {
    // QGuiApplication::platformName needs the application object, so before it exists the
    // environment decides.
    if (QGuiApplication::instance() != nullptr) {
        return HeadlessDisplay();
    }
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // A prefix test, so a value with plugin arguments such as "offscreen:..." still counts as
    // headless.
    return platform != nullptr && (std::string_view(platform).starts_with("offscreen") ||
                                   std::string_view(platform).starts_with("minimal"));
}

// What Qt says about the offscreen platform itself, not about Korvane's work.
bool PlatformNote(const QString& message) {
    // Messages are matched by their start only; a note's text appearing later in a message does
    // not drop it.
    static const std::array<QString, 3> notes = {QStringLiteral("This plugin does not support "),
                                                 QStringLiteral("QStandardPaths: XDG_RUNTIME_DIR not set"),
                                                 QStringLiteral("QStandardPaths: runtime directory ")};
    for (const QString& note : notes) {
        if (message.startsWith(note)) {
            return true;
        }
    }
    return false;
}

void FilterQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // A platform note is dropped only when headless, so on a real display it still appears. Fatal
    // messages are never dropped, because this handler must still abort on them.
    if (type != QtFatalMsg && PlatformNote(message) && HeadlessPlatform()) {
        return;
    }
    // Info, debug and any other type go out at info priority.
    TLinePriority priority = TLinePriority::Info;
    switch (type) {
    case QtCriticalMsg:
    case QtFatalMsg:
        priority = TLinePriority::Error;
        break;
    case QtWarningMsg:
        priority = TLinePriority::Warning;
        break;
    case QtInfoMsg:
    case QtDebugMsg:
        break;
    }
    // qFormatLogMessage applies Qt's message pattern, so the line looks as it would under Qt's
    // default handler, plus the journald prefix.
    WriteStderrLine(priority, qFormatLogMessage(type, context, message).toStdString());
    // Replacing Qt's handler takes over its duty to end the program on a fatal message. The line
    // is written and flushed first, then the program aborts.
    if (type == QtFatalMsg) {
        std::abort();
    }
}

} // namespace

// Line shape "[caption] text"; BoxCaption supplies "提示" when the caption is empty.
void EchoMessageDlg(const QString& text, const QString& caption, TLinePriority priority) {
    WriteStderrLine(priority, '[' + BoxCaption(caption).toStdString() + "] " + text.toStdString());
}

void EchoErrorDlg(const std::exception& error) {
    EchoMessageDlg(QString::fromUtf8(error.what()), ErrorCaption(), TLinePriority::Error);
}

void InstallQtMessageFilter() {
    // Installed before the application object exists, messages from its construction also pass
    // here. This is why HeadlessPlatform falls back to QT_QPA_PLATFORM.
    qInstallMessageHandler(FilterQtMessage);
}

bool HeadlessDisplay() {
    {
        std::lock_guard lock(HookLock);
        // A value set by SetHeadlessDisplayForTesting wins over the platform name. The inner scope
        // releases the lock before Qt is asked.
        if (HeadlessOverride) {
            return *HeadlessOverride;
        }
    }
    const QString platform = QGuiApplication::platformName();
    return platform == QStringLiteral("offscreen") || platform == QStringLiteral("minimal");
}

void ShowMessageDlg(QWidget* parent, const QString& text, TMsgIcon icon, const QString& caption) {
    const QString title = BoxCaption(caption);
    // The echo comes before the hook and the box, so every box reaches standard error, also under
    // a test or when nobody can click.
    EchoMessageDlg(text, title, PriorityOf(icon));
    TMessageDlgHook hook;
    {
        std::lock_guard lock(HookLock);
        // The hook is copied under the lock and called after it is released, so a hook may itself
        // set or clear the hook without deadlocking on the non-recursive mutex.
        hook = Hook;
    }
    if (hook) {
        hook(text, icon, title);
        return;
    }
    QMessageBox box(ToQtIcon(icon), title, text, QMessageBox::Ok, parent);
    // exec blocks in a local event loop until OK is pressed or the box is closed.
    box.exec();
}

bool AskQuestion(QWidget* parent, const QString& text, const QString& caption) {
    const QString title = BoxCaption(caption);
    // Without a priority argument the echo is a warning.
    EchoMessageDlg(text, title);
    // NoButton, then custom buttons, so that the labels are 是/否 and the object names let tests
    // find them.
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("QuestionBox"));
    QPushButton* yes = box.addButton(QStringLiteral("是"), QMessageBox::YesRole);
    yes->setObjectName(QStringLiteral("YesBtn"));
    QPushButton* no = box.addButton(QStringLiteral("否"), QMessageBox::NoRole);
    no->setObjectName(QStringLiteral("NoBtn"));
    // 否 is both the default and the escape button, so Enter or Esc answers no; only clicking 是
    // returns true.
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

void ShowErrorDlg(QWidget* parent, const std::exception& error) {
    ShowMessageDlg(parent, QString::fromUtf8(error.what()), TMsgIcon::Error, ErrorCaption());
}

void RunEventHandler(QWidget* parent, const std::function<void()>& handler) {
    // Only exceptions derived from std::exception are caught and shown; anything else propagates
    // to the caller.
    try {
        handler();
    } catch (const std::exception& error) {
        ShowErrorDlg(parent, error);
    }
}

void SetMessageDlgHookForTesting(TMessageDlgHook hook) {
    std::lock_guard lock(HookLock);
    // An empty function turns the hook off, and boxes are shown again.
    Hook = std::move(hook);
}

void SetHeadlessDisplayForTesting(std::optional<bool> headless) {
    std::lock_guard lock(HookLock);
    // std::nullopt hands the answer back to the platform name.
    HeadlessOverride = headless;
}
