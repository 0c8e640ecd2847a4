// SPDX-License-Identifier: Apache-2.0
#include "settings/ChangePasswordFormUnit.h"

#include "base/MessageDlgUnit.h"
#include "base/TextUnit.h"
#include "settings/CheckPasswordFormUnit.h"
#include "settings/SysOptionUnit.h"
#include "ui_ChangePasswordFormUnit.h"

#include <QPushButton>
#include <stdexcept>

TChangePasswordForm::TChangePasswordForm(TSysOption& settings, QWidget* owner)
    : QDialog(owner), FUi(std::make_unique<Ui::TChangePasswordForm>()), FSettings(settings) {
    FUi->setupUi(this);
    SetUpPasswordDialog(*this, QSize(346, 163));
    FUi->Image1->setPixmap(AdminKeyPicture(48));
    connect(FUi->btnOK, &QPushButton::clicked, this,
            [this] { RunEventHandler(this, [this] { btnOKClick(); }); });
    FUi->edtPswd->setFocus();
}

TChangePasswordForm::~TChangePasswordForm() = default;

void TChangePasswordForm::btnOKClick() {
    const std::string newPassword = Trim(FUi->edtPswd->text().toStdString());
    const std::string confirmation = Trim(FUi->edtConfirmPswd->text().toStdString());
    if (newPassword != confirmation) {
        ShowMessageDlg(this, QStringLiteral("您两次输入的密码不一致，请重新输入！"), TMsgIcon::Error);
        return;
    }
    // A failing Save leaves the new password in memory (it is in effect until the
    // program ends); the error box tells the operator and the dialog stays open.
    FSettings.SetAdminPassword(newPassword);
    FSettings.Save();
    ShowMessageDlg(this, QStringLiteral("管理员密码更改成功！"), TMsgIcon::Information);
    accept();
}

void ShowChangePasswordForm(TSysOption& settings, QWidget* owner) {
    TChangePasswordForm form(settings, owner);
    form.exec();
}
