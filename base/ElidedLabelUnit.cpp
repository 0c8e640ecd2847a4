// SPDX-License-Identifier: Apache-2.0
#include "base/ElidedLabelUnit.h"

#include <QEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

QSize TElidedLabel::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    // The width of "M…M" plus the margins is all a layout must give the label; its height stays
    // QLabel's.
    return {fontMetrics().horizontalAdvance(QStringLiteral("M…M")) + margins.left() + margins.right(),
            QLabel::minimumSizeHint().height()};
}

QString TElidedLabel::ShownText() const {
    // The width is that of the contents rectangle, so margins are not counted as room for text.
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

QString TElidedLabel::WholeTip() const {
    // When nothing is cut off, only the label's own tip is shown, and it may be empty.
    if (ShownText() == text()) {
        return toolTip();
    }
    return toolTip().isEmpty() ? text() : text() + QLatin1Char('\n') + toolTip();
}

bool TElidedLabel::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        const QString tip = WholeTip();
        if (tip.isEmpty()) {
            QToolTip::hideText();
        } else {
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), tip, this);
        }
        // Returning true keeps QLabel from showing its own tip; an empty tip hides any tip already
        // shown.
        return true;
    }
    return QLabel::event(event);
}

void TElidedLabel::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    // This draws ShownText() with the label's alignment and palette instead of QLabel's drawing of
    // the whole text.
    style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(), isEnabled(),
                          ShownText(), foregroundRole());
}
