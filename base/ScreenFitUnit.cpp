// SPDX-License-Identifier: Apache-2.0
#include "base/ScreenFitUnit.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QObject>
#include <QRect>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <algorithm>

namespace {

// The frame a window manager adds; until the window manager has framed the window it
// is not known, and a usual title bar and border are assumed.
QMargins FrameOf(const QWidget& window) {
    const QMargins known =
        window.windowHandle() != nullptr ? window.windowHandle()->frameMargins() : QMargins();
    return known.isNull() ? QMargins(4, 32, 4, 4) : known;
}

void Fit(QWidget& window, bool center) {
    const QScreen* screen = ScreenOf(window);
    if (screen == nullptr) {
        return;
    }
    const QRect area = screen->availableGeometry();
    const QMargins frame = FrameOf(window);
    const QSize room = area.size().shrunkBy(frame).expandedTo(QSize(1, 1));
    // A layout's minimum stays: forms are laid out so that it fits the smallest screen.
    const QSize size = window.size().boundedTo(room).expandedTo(window.minimumSize());
    if (size != window.size()) {
        window.resize(size);
    }
    const QSize outer = size.grownBy(frame);
    QPoint place = center ? area.center() - QRect(QPoint(), outer).center() : window.pos();
    place.setX(std::max(area.left(), std::min(place.x(), area.left() + area.width() - outer.width())));
    place.setY(std::max(area.top(), std::min(place.y(), area.top() + area.height() - outer.height())));
    if (place != window.pos()) {
        window.move(place);
    }
}

// Applies the rule each time the window is shown.
class TScreenFit : public QObject {
public:
    explicit TScreenFit(QWidget& window) : QObject(&window), FWindow(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &FWindow && event->type() == QEvent::Show) {
            Fit(FWindow, false);
        }
        return false;
    }

private:
    QWidget& FWindow;
};

} // namespace

QScreen* ScreenOf(const QWidget& window) {
    if (QScreen* own = window.screen()) {
        return own;
    }
    return QGuiApplication::primaryScreen();
}

void KeepOnScreen(QWidget& window, bool center) {
    Fit(window, center);
    window.installEventFilter(new TScreenFit(window)); // owned by the window
}

void ScrollBeyondScreen(QWidget& form, int designWidth, int designHeight) {
    auto* scroll = new QScrollArea(&form);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    for (QWidget* child : form.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child != scroll && !child->isWindow()) {
            const bool hidden = child->isHidden();
            child->setParent(content);
            child->setHidden(hidden);
        }
    }
    content->setFixedSize(designWidth, designHeight);
    scroll->setWidget(content); // the scroll area owns the content
    auto* layout = new QVBoxLayout(&form);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);
    form.setMinimumSize(designWidth / 4, designHeight / 4);
    form.setMaximumSize(designWidth, designHeight);
    form.resize(designWidth, designHeight);
}
