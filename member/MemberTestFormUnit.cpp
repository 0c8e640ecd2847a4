// SPDX-License-Identifier: Apache-2.0
#include "member/MemberTestFormUnit.h"

#include "base/MessageDlgUnit.h"
#include "base/ScreenFitUnit.h"
#include "devices/BaseMemberUnit.h"
#include "ui_MemberTestFormUnit.h"

#include <QApplication>
#include <QFont>

TMemberTestForm::TMemberTestForm(TBaseMember& device, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      FUi(std::make_unique<Ui::TMemberTestForm>()), FDevice(device) {
    FUi->setupUi(this);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    setFont(font);
    // The fixed size is set before KeepOnScreen, so KeepOnScreen works with the final size.
    setFixedSize(441, 311);
    KeepOnScreen(*this);
    // The first entry is selected at start, whatever its text.
    FUi->ChannelCmb->setCurrentIndex(0);

    // An error a device raises is shown in the error box, as for every other window.
    const auto bind = [this](QPushButton* button, void (TMemberTestForm::*handler)()) {
        // The member-function pointer is captured by value, so each button keeps its own handler.
        connect(button, &QPushButton::clicked, this,
                [this, handler] { RunEventHandler(this, [this, handler] { (this->*handler)(); }); });
    };
    bind(FUi->OpenPortBtn, &TMemberTestForm::OpenPortBtnClick);
    bind(FUi->ClosePortBtn, &TMemberTestForm::ClosePortBtnClick);
    bind(FUi->beepBtn, &TMemberTestForm::beepBtnClick);
    bind(FUi->ReadCardBtn, &TMemberTestForm::ReadCardBtnClick);
    bind(FUi->WriteCardBtn, &TMemberTestForm::WriteCardBtnClick);
}

TMemberTestForm::~TMemberTestForm() = default;

std::int32_t TMemberTestForm::ChannelNo() const {
    // Only an exact text match gives -1; any other entry, even one differing by a space, gives 11.
    return FUi->ChannelCmb->currentText() == QStringLiteral("酒店会员卡") ? -1 : 11;
}

void TMemberTestForm::OpenPortBtnClick() {
    FDevice.OpenPort();
}

void TMemberTestForm::ClosePortBtnClick() {
    FDevice.ClosePort();
}

void TMemberTestForm::beepBtnClick() {
    FDevice.Beep();
}

void TMemberTestForm::ReadCardBtnClick() {
    const std::int32_t channel = ChannelNo();
    const char* cardNo = "";
    const char* password = "";
    const char* expireDate = "";
    const char* guestName = "";
    const char* score = "";
    // The flag is always false here, and the read's result is ignored.
    FDevice.ReadCard(false, cardNo, password, expireDate, guestName, score, channel);
    // Shown whatever the result: a failed read leaves the texts empty.
    FUi->CardNoEdit->setText(QString::fromStdString(cardNo != nullptr ? cardNo : ""));
    // Only the card number and password are shown; the other texts are discarded.
    FUi->PasswordEdit->setText(QString::fromStdString(password != nullptr ? password : ""));
}

void TMemberTestForm::WriteCardBtnClick() {
    const std::int32_t channel = ChannelNo();
    const std::string cardNo = FUi->CardNoEdit->text().toStdString();
    // Password, ExpireDate and GuestName go as empty strings, so on the INI device a write clears
    // them and keeps only the card number and channel.
    FDevice.WriteCard(cardNo.c_str(), "", "", "", channel);
}

void ShowMemberTestForm(TBaseMember& device) {
    // Lives on the stack, so it is freed when the modal loop returns.
    TMemberTestForm form(device);
    // No owner, but placed over the main window like the other dialogs.
    if (QWidget* mainWindow = QApplication::activeWindow()) {
        // Centres the dialog over the active window; with no active window it stays where Qt
        // places it.
        form.move(mainWindow->frameGeometry().center() - form.rect().center());
    }
    form.exec();
}
