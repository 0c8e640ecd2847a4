#pragma once
// The door lock settings dialog: shows the fields of DoorlockSettings and copies
// them back on confirmation.

#include <QDialog>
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
