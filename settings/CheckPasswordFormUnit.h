// SPDX-License-Identifier: Apache-2.0
#pragma once
// The administrator password prompt.

#include "settings/SysOptionUnit.h"

#include <QDialog>
#include <QPixmap>
#include <QSize>
#include <memory>

namespace Ui {
class TCheckPasswordForm;
}

class TCheckPasswordForm : public QDialog {
    Q_OBJECT

public:
    explicit TCheckPasswordForm(const TSysOption& settings, QWidget* owner = nullptr);
    ~TCheckPasswordForm() override;

private:
    // Closes with the result OK only for the right password; otherwise says so and stays open.
    void btnOKClick();

    std::unique_ptr<Ui::TCheckPasswordForm> FUi;
    const TSysOption& FSettings;
};

// The administrator password prompt, modal; true only when the right password was confirmed.
bool CheckAdminPassword(const TSysOption& settings, QWidget* owner);

// Set-up shared by both password dialogs: design font, fixed size without
// minimise or maximise box, button pictures, btnCancel closing with Cancel.
void SetUpPasswordDialog(QDialog& dialog, QSize clientSize);
// The key symbol of the password dialogs, size by size pixels.
QPixmap AdminKeyPicture(int size);
