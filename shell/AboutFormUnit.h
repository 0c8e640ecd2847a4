// SPDX-License-Identifier: Apache-2.0
#pragma once
// The About box: the application's title (the kind table's), version and copyright.

#include <QDialog>
#include <memory>

namespace Ui {
class TAboutForm;
}

class TAboutForm : public QDialog {
    Q_OBJECT

public:
    // captionNamesTitle: the caption is "关于 " + title, else the dialog's own.
    TAboutForm(QWidget* parent, const QString& title, bool captionNamesTitle);
    ~TAboutForm() override;

private:
    void FormCreate(const QString& title, bool captionNamesTitle);

    std::unique_ptr<Ui::TAboutForm> FUi;
};
