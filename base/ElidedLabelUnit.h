// SPDX-License-Identifier: Apache-2.0
#pragma once
// A status text that never widens its window: shown elided to the room it is
// given, the whole text in its tip.

#include <QLabel>

class TElidedLabel : public QLabel {
public:
    using QLabel::QLabel;

    // A few characters' width: a layout never grows the window for a long text.
    QSize minimumSizeHint() const override;
    // What the label shows in its present width ("…" in the middle where it is too long).
    QString ShownText() const;
    // The tip: the whole text where it is shown elided, then the label's own tip.
    QString WholeTip() const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};
