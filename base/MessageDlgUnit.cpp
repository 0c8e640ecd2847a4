#include "base/MessageDlgUnit.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <iostream>
#include <mutex>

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

QString BoxCaption(const QString& caption) {
    return caption.isEmpty() ? QStringLiteral("提示") : caption;
}

QString ErrorCaption() {
    const QString caption = QApplication::applicationDisplayName();
    return caption.isEmpty() ? QStringLiteral("Error") : caption;
}
} // namespace

void EchoMessageDlg(const QString& text, const QString& caption) {
    std::cerr << '[' << BoxCaption(caption).toStdString() << "] " << text.toStdString() << std::endl;
}

void EchoErrorDlg(const std::exception& error) {
    EchoMessageDlg(QString::fromUtf8(error.what()), ErrorCaption());
}

bool HeadlessDisplay() {
    {
        std::lock_guard lock(HookLock);
        if (HeadlessOverride) {
            return *HeadlessOverride;
        }
    }
    const QString platform = QGuiApplication::platformName();
    return platform == QStringLiteral("offscreen") || platform == QStringLiteral("minimal");
}

void ShowMessageDlg(QWidget* parent, const QString& text, TMsgIcon icon, const QString& caption) {
    const QString title = BoxCaption(caption);
    EchoMessageDlg(text, title);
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

bool AskQuestion(QWidget* parent, const QString& text, const QString& caption) {
    const QString title = BoxCaption(caption);
    EchoMessageDlg(text, title);
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("QuestionBox"));
    QPushButton* yes = box.addButton(QStringLiteral("是"), QMessageBox::YesRole);
    yes->setObjectName(QStringLiteral("YesBtn"));
    QPushButton* no = box.addButton(QStringLiteral("否"), QMessageBox::NoRole);
    no->setObjectName(QStringLiteral("NoBtn"));
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

void ShowErrorDlg(QWidget* parent, const std::exception& error) {
    ShowMessageDlg(parent, QString::fromUtf8(error.what()), TMsgIcon::Error, ErrorCaption());
}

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

void SetHeadlessDisplayForTesting(std::optional<bool> headless) {
    std::lock_guard lock(HookLock);
    HeadlessOverride = headless;
}
