#pragma once
// The door lock test dialog: drives DoorlockDevice by hand under the card
// operation lock, writing under the same check-in time rule as PMS requests.
// Each write, read and erase posts its row (peer empty, type "测试写卡" and so
// on) to the activity view the main window passes.

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

class TInfoView;
struct TCardOperationResult;

namespace Ui {
class TDoorlockTestForm;
}

class TDoorlockTestForm : public QDialog {
    Q_OBJECT

public:
    explicit TDoorlockTestForm(QWidget* parent = nullptr, TInfoView* activity = nullptr);
    ~TDoorlockTestForm() override;

private:
    void FormCreate();
    void OpenPortBtnClick();
    void ClosePortBtnClick();
    void beepBtnClick();
    void WriteCardBtnClick();
    void ReadCardBtnClick();
    void EraseCardBtnClick();
    // Runs one card operation and posts its row; what: "发卡", "读卡" or "注销卡".
    TCardOperationResult Reported(const char* type, const char* what, const std::string& room,
                                  const std::function<TCardOperationResult()>& operation);

    std::unique_ptr<Ui::TDoorlockTestForm> FUi;
    TInfoView* FActivity;
};

// The door lock test dialog: created without an owner, shown modally, freed.
// activity: where its rows go (the main window's view); none: nowhere.
void ShowDoorlockTestForm(TInfoView* activity = nullptr);
