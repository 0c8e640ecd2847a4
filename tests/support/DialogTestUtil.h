#pragma once
// Helpers shared by the dialog tests: recorded message boxes, widgets by name,
// and a modal dialog driven from inside its own exec().

#include "shell/MessageDlgUnit.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace dialogtest {

struct TBox {
    std::string Text;
    TMsgIcon Icon = TMsgIcon::None;
    std::string Caption;
};

// Records every message box while it lives instead of showing it.
class TRecordedBoxes {
public:
    TRecordedBoxes() {
        SetMessageDlgHookForTesting([this](const QString& text, TMsgIcon icon, const QString& caption) {
            FBoxes.push_back({text.toStdString(), icon, caption.toStdString()});
        });
    }
    ~TRecordedBoxes() { SetMessageDlgHookForTesting({}); }
    TRecordedBoxes(const TRecordedBoxes&) = delete;
    TRecordedBoxes& operator=(const TRecordedBoxes&) = delete;
    const std::vector<TBox>& Boxes() const { return FBoxes; }

private:
    std::vector<TBox> FBoxes;
};

template <typename T> T* Control(const QWidget& form, const char* name) {
    T* widget = form.findChild<T*>(QString::fromUtf8(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

// Calls action with the modal widget once a modal dialog is up (polled from the
// event loop of that dialog's exec()).
inline void WhenModal(const std::function<void(QWidget*)>& action) {
    QTimer::singleShot(0, qApp, [action] {
        if (QWidget* modal = QApplication::activeModalWidget())
            action(modal);
        else
            WhenModal(action);
    });
}

} // namespace dialogtest
