#include "encoder/DoorlockTestFormUnit.h"

#include "base/DateTimeUnit.h"
#include "base/MessageDlgUnit.h"
#include "base/ScreenFitUnit.h"
#include "encoder/CardLayoutUnit.h"
#include "protocol/CardOperationEndUnit.h"
#include "protocol/MessageHandlerUnit.h"
#include "records/CardOperationLockUnit.h"
#include "records/CardOperationUnit.h"
#include "shell/BaseDoorlockUnit.h"
#include "ui_DoorlockTestFormUnit.h"

#include <QApplication>
#include <QPushButton>
#include <mutex>
#include <string>

namespace {
const char* const TimePattern = "yyyy-mm-dd hh:nn:ss";
const std::string TestGuestName = "Test";

// A date-time typed in the process-wide formats (year-month-day hours:minutes:seconds).
TDateTime TextToDateTime(const QString& text) {
    const std::string typed = text.toStdString();
    if (const auto value = ParseDateTime(typed)) {
        return *value;
    }
    throw EConvertError("'" + typed + "' is not a valid date and time");
}
} // namespace

TDoorlockTestForm::TDoorlockTestForm(QWidget* parent, TInfoView* activity)
    : QDialog(parent), FUi(std::make_unique<Ui::TDoorlockTestForm>()), FActivity(activity) {
    FUi->setupUi(this);
    setFixedSize(599, 394);
    // The form's design font; fontconfig substitutes where it is not installed.
    QFont designFont(QStringLiteral("MS Sans Serif"));
    designFont.setPixelSize(11);
    setFont(designFont);
    KeepOnScreen(*this);

    const auto bind = [this](QPushButton* button, void (TDoorlockTestForm::*handler)()) {
        connect(button, &QPushButton::clicked, this,
                [this, handler] { RunEventHandler(this, [this, handler] { (this->*handler)(); }); });
    };
    bind(FUi->OpenPortBtn, &TDoorlockTestForm::OpenPortBtnClick);
    bind(FUi->ClosePortBtn, &TDoorlockTestForm::ClosePortBtnClick);
    bind(FUi->beepBtn, &TDoorlockTestForm::beepBtnClick);
    bind(FUi->WriteCardBtn, &TDoorlockTestForm::WriteCardBtnClick);
    bind(FUi->ReadCardBtn, &TDoorlockTestForm::ReadCardBtnClick);
    bind(FUi->EraseCardBtn, &TDoorlockTestForm::EraseCardBtnClick);
    RunEventHandler(this, [this] { FormCreate(); });
}

TDoorlockTestForm::~TDoorlockTestForm() = default;

void TDoorlockTestForm::FormCreate() {
    const TDateTime now = Now();
    FUi->CheckInDateTimeTxt->setText(QString::fromStdString(FormatDateTime(TimePattern, IncHour(now, -1))));
    FUi->CheckOutDateTimeTxt->setText(QString::fromStdString(FormatDateTime(TimePattern, IncDay(now, 2))));
}

// Every device operation runs under the card operation lock, so a PMS request
// being served at the same moment and the operator never use the encoder at once.

void TDoorlockTestForm::OpenPortBtnClick() {
    std::lock_guard lock(DoorlockDevice->OperationLock());
    DoorlockDevice->OpenPort();
}

void TDoorlockTestForm::ClosePortBtnClick() {
    std::lock_guard lock(DoorlockDevice->OperationLock());
    DoorlockDevice->ClosePort();
}

void TDoorlockTestForm::beepBtnClick() {
    std::lock_guard lock(DoorlockDevice->OperationLock());
    DoorlockDevice->Beep();
}

void TDoorlockTestForm::WriteCardBtnClick() {
    TIssueCardRequest request;
    request.BuildingCode = FUi->RoomBuildingCodeTxt->text().toStdString();
    request.FloorCode = FUi->RoomFloorCodeTxt->text().toStdString();
    request.RoomCode = FUi->RoomNoTxt->text().toStdString();
    // Converted before the card operation takes its lock: a bad text stops here, with nothing written.
    request.CheckInTime = TextToDateTime(FUi->CheckInDateTimeTxt->text());
    request.CheckOutTime = TextToDateTime(FUi->CheckOutDateTimeTxt->text());
    request.IsCopy = FUi->IsCopyCheckBox->isChecked();
    request.GuestName = TestGuestName;
    request.ApplyDelays = false; // the typed times are written as typed
    const TCardOperationResult result =
        Reported("测试写卡", "发卡", ActivityRoom(request.BuildingCode, request.FloorCode, request.RoomCode),
                 [&] { return IssueCardOperation(request); });
    if (result.Reason.Kind == TFailureKind::StayOver) {
        ShowMessageDlg(this, QString::fromStdString("退房时间已过，未写卡: " + result.Reason.Detail),
                       TMsgIcon::Error);
    }
}

void TDoorlockTestForm::ReadCardBtnClick() {
    const TCardOperationResult read = Reported("测试读卡", "读卡", {}, [] { return ReadCardOperation(); });
    FUi->CardNoTxt->setText(QString::number(read.CardNo)); // 0 when the read fails
}

void TDoorlockTestForm::EraseCardBtnClick() {
    Reported("测试注销卡", "注销卡", {}, [] { return EraseCardOperation(DoorlockEncoder()); });
}

TCardOperationResult TDoorlockTestForm::Reported(const char* type, const char* what, const std::string& room,
                                                 const std::function<TCardOperationResult()>& operation) {
    TActivityRow row({}, type);
    row.Record.Room = room;
    const auto post = [this, &row] {
        if (FActivity != nullptr) {
            FActivity->AddActivity(row.Finish());
        }
    };
    TCardOperationResult result;
    try {
        result = operation();
    } catch (const std::exception& error) {
        // The error box shows it too; the row keeps it.
        row.Record.Result = std::string(what) + "失败";
        row.Record.Reason = error.what();
        post();
        throw;
    }
    TCardOperationEnd end;
    end.RequestType = type;
    end.Succeeded = result.Succeeded;
    end.Result = std::string(what) + (result.Succeeded ? "成功" : "失败");
    end.Reason = result.Reason;
    end.CardNo = result.CardNo;
    end.CardsIssued = result.CardsWritten;
    FinishCardOperation(end, row.Record);
    post();
    return result;
}

void ShowDoorlockTestForm(TInfoView* activity) {
    QWidget* mainWindow = QApplication::activeWindow();
    const auto form = std::make_unique<TDoorlockTestForm>(nullptr, activity);
    if (mainWindow != nullptr) {
        form->move(mainWindow->frameGeometry().center() - form->rect().center());
    }
    form->exec();
}
