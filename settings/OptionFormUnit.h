#pragma once
// The door lock settings dialog: shows the fields of DoorlockSettings and copies
// them back on confirmation. The port list offers the COMn names and the serial
// ports that exist (settings/SerialPortListUnit.h); any typed name or path is kept.

#include <QDialog>
#include <functional>
#include <memory>

namespace Ui {
class TOptionForm;
}

class TOptionForm : public QDialog {
    Q_OBJECT

public:
    explicit TOptionForm(QWidget* parent = nullptr);
    ~TOptionForm() override;

private:
    void FormCreate();
    void OKBtnClick();
    void CancelBtnClick();

    std::unique_ptr<Ui::TOptionForm> FUi;
};

// The door lock settings dialog: created without an owner, shown modally, freed.
void ShowOptionForm();

// Restarts the request listener in this process. While set (by the main window),
// saving the settings offers the restart; otherwise it asks for a program restart.
using TListenerRestartHook = std::function<void()>;
void SetListenerRestartHook(TListenerRestartHook hook);
