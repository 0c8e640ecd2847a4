// SPDX-License-Identifier: Apache-2.0
#include "shell/AboutFormUnit.h"

#include "base/ScreenFitUnit.h"
#include "ui_AboutFormUnit.h"

#include <QLayout>
#include <QPushButton>

TAboutForm::TAboutForm(QWidget* parent, const QString& title, bool captionNamesTitle)
    : QDialog(parent), FUi(std::make_unique<Ui::TAboutForm>()) {
    FUi->setupUi(this);
    connect(FUi->btnOK, &QPushButton::clicked, this, &QDialog::accept);
    FormCreate(title, captionNamesTitle);
    // Set after FormCreate has filled the title and version labels, so the fixed size follows
    // those texts.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    KeepOnScreen(*this);
}

TAboutForm::~TAboutForm() = default;

void TAboutForm::FormCreate(const QString& title, bool captionNamesTitle) {
    FUi->lblVersion->setText(QStringLiteral("版本 ") + QStringLiteral(KORVANE_VERSION));
    // An empty title leaves the title label and the caption as the form defines them, and only the
    // version is set.
    if (title.isEmpty()) {
        return;
    }
    FUi->lblAppTitle->setText(title);
    if (captionNamesTitle) {
        setWindowTitle(QStringLiteral("关于 ") + title);
    }
}
