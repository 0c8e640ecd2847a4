#pragma once
// The door lock test dialog: drives DoorlockDevice by hand under the card
// operation lock, writing under the same check-in time rule as PMS requests.

#include <QDialog>
#include <memory>

namespace Ui {
class TDoorlockTestForm;
}

class TDoorlockTestForm : public QDialog {
    Q_OBJECT

public:
    explicit TDoorlockTestForm(QWidget* parent = nullptr);
    ~TDoorlockTestForm() override;

private:
    void FormCreate();
    void OpenPortBtnClick();
    void ClosePortBtnClick();
    void beepBtnClick();
    void WriteCardBtnClick();
    void ReadCardBtnClick();
    void EraseCardBtnClick();

    std::unique_ptr<Ui::TDoorlockTestForm> FUi;
};

// The door lock test dialog: created without an owner, shown modally, freed.
void ShowDoorlockTestForm();
