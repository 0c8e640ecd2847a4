// SPDX-License-Identifier: Apache-2.0
#include "settings/OptionFormUnit.h"

#include "base/MessageDlgUnit.h"
#include "base/ScreenFitUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SerialPortListUnit.h"
#include "ui_OptionFormUnit.h"

#include <QApplication>
#include <QPushButton>
#include <utility>

// setupUi must run first: it creates every widget that the font, the two connections and
// FormCreate below use.
TOptionForm::TOptionForm(TOption& settings, TListenerRestartHook restartListener, QWidget* parent)
    : QDialog(parent), FUi(std::make_unique<Ui::TOptionForm>()), FSettings(settings),
      FRestartListener(std::move(restartListener)) {
    FUi->setupUi(this);
    // The form's design font; fontconfig substitutes where it is not installed.
    QFont designFont(QStringLiteral("MS Sans Serif"));
    designFont.setPixelSize(11);
    setFont(designFont);
    KeepOnScreen(*this);

    connect(FUi->OKBtn, &QPushButton::clicked, this,
            [this] { RunEventHandler(this, [this] { OKBtnClick(); }); });
    connect(FUi->CancelBtn, &QPushButton::clicked, this,
            [this] { RunEventHandler(this, [this] { CancelBtnClick(); }); });
    // FormCreate runs last, once the widgets exist, and fills them from the settings as they are
    // now.
    RunEventHandler(this, [this] { FormCreate(); });
}

TOptionForm::~TOptionForm() = default;

void TOptionForm::FormCreate() {
    // After the COMn names of the form: the ports that exist now.
    for (const TSerialPort& port : ExistingSerialPorts(SerialDeviceRoot())) {
        FUi->PortNameCmb->addItem(QString::fromStdString(port.Path));
        if (!port.Target.empty()) {
            FUi->PortNameCmb->setItemData(FUi->PortNameCmb->count() - 1, QString::fromStdString(port.Target),
                                          Qt::ToolTipRole);
        }
    }
    // A whole copy, taken under the settings' lock.
    const TOptionValues values = FSettings.Values();
    const QString portName = QString::fromStdString(values.PortName);
    // Qt::MatchFixedString without Qt::MatchCaseSensitive compares ignoring letter case.
    const int entry = FUi->PortNameCmb->findText(portName, Qt::MatchFixedString);
    // findText gives -1 when the stored name is not listed, which clears the selection; the stored
    // text is then put back as if typed. A name missing on this machine, such as an unplugged
    // adapter, therefore survives an OK. A stored "com2" matches a listed "COM2" and is saved back
    // as "COM2".
    FUi->PortNameCmb->setCurrentIndex(entry);
    if (entry < 0) {
        FUi->PortNameCmb->setEditText(portName);
    }
    FUi->PasswordEdit->setText(QString::fromStdString(values.Password));
    FUi->AgentNumEdit->setText(QString::fromStdString(values.AgentNum));
    FUi->HotelNumEdit->setText(QString::fromStdString(values.HotelNum));
    FUi->LLockCheckBox->setChecked(values.LLock);
}

void TOptionForm::OKBtnClick() {
    // Starting from the current values keeps the fields this form does not show, such as
    // CurrentCardNo.
    TOptionValues values = FSettings.Values();
    values.PortName = FUi->PortNameCmb->currentText().toStdString();
    values.Password = FUi->PasswordEdit->text().toStdString();
    values.AgentNum = FUi->AgentNumEdit->text().toStdString();
    values.HotelNum = FUi->HotelNumEdit->text().toStdString();
    values.LLock = FUi->LLockCheckBox->isChecked();
    // Replaced whole under the settings' lock, so a connection thread never reads a
    // half-changed value. A failing save leaves the new values in memory, as they are
    // already in use by the device.
    FSettings.SetValues(values);
    // Save can throw EIniWriteError; then neither the message nor accept() below runs.
    FSettings.Save();
    // A local copy, so the call after accept() does not go through the dialog's member.
    const TListenerRestartHook restartListener = FRestartListener;
    if (!restartListener) {
        ShowMessageDlg(this, QStringLiteral("参数已经发生变化,请重新启动程序"), TMsgIcon::Information);
        accept();
        return;
    }
    const bool restart = AskQuestion(this, QStringLiteral("参数已经发生变化,是否现在重新启动接口监听?"));
    // The question is asked while the dialog is still up. A No answer still closes it with the
    // settings saved. A Yes restarts the listener only after the dialog is hidden.
    accept();
    if (restart) {
        restartListener();
    }
}

void TOptionForm::CancelBtnClick() {
    // Nothing is copied back, so the settings object is untouched.
    reject();
}

void ShowOptionForm(TOption& settings, TListenerRestartHook restartListener) {
    // Taken before the form exists, so this is the window that was active at the call, not the
    // dialog.
    QWidget* mainWindow = QApplication::activeWindow();
    const auto form = std::make_unique<TOptionForm>(settings, std::move(restartListener));
    if (mainWindow != nullptr) {
        // The form's centre is moved onto the window's centre. For a frame centred at (500,400)
        // and a 300x200 form, rect().center() is (149,99), so the form moves to (351,301).
        form->move(mainWindow->frameGeometry().center() - form->rect().center());
    }
    // Blocks until accept() or reject(); the form is freed when this function returns.
    form->exec();
}
