// SPDX-License-Identifier: Apache-2.0
#pragma once
// The door lock settings dialog: shows the fields of the door lock settings and
// copies them back on confirmation. The port list offers the COMn names and the serial
// ports that exist (settings/SerialPortListUnit.h); any typed name or path is kept.

#include "settings/OptionUnit.h"

#include <QDialog>
#include <functional>
#include <memory>

// Restarts the request listener in this process.
using TListenerRestartHook = std::function<void()>;

namespace Ui {
class TOptionForm;
}

class TOptionForm : public QDialog {
    Q_OBJECT

public:
    // restartListener: restarts the request listener in this process; while set,
    // saving the settings offers the restart, otherwise it asks for a program restart.
    TOptionForm(TOption& settings, TListenerRestartHook restartListener, QWidget* parent = nullptr);
    ~TOptionForm() override;

private:
    void FormCreate();
    void OKBtnClick();
    void CancelBtnClick();

    std::unique_ptr<Ui::TOptionForm> FUi;
    TOption& FSettings;
    TListenerRestartHook FRestartListener;
};

// The door lock settings dialog: created without an owner, shown modally, freed.
void ShowOptionForm(TOption& settings, TListenerRestartHook restartListener);
