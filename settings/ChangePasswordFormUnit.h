// SPDX-License-Identifier: Apache-2.0
#pragma once
// The administrator password change dialog. It does not ask for the old
// password: its caller has just checked it with the prompt.

#include "settings/SysOptionUnit.h"

#include <QDialog>
#include <memory>

namespace Ui {
class TChangePasswordForm;
}

class TChangePasswordForm : public QDialog {
    Q_OBJECT

public:
    explicit TChangePasswordForm(TSysOption& settings, QWidget* owner = nullptr);
    ~TChangePasswordForm() override;

private:
    // Stores the new password when both entries agree, then closes; otherwise stays open.
    void btnOKClick();

    std::unique_ptr<Ui::TChangePasswordForm> FUi;
    TSysOption& FSettings;
};

// The administrator password change dialog, modal.
void ShowChangePasswordForm(TSysOption& settings, QWidget* owner);
