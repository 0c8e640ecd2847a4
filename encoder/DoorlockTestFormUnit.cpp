// SPDX-License-Identifier: Apache-2.0
#include "encoder/DoorlockTestFormUnit.h"

#include "base/DateTimeUnit.h"
#include "base/MessageDlgUnit.h"
#include "base/ScreenFitUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "encoder/CardLayoutUnit.h"
#include "keys/KeyRequestUnit.h"
#include "protocol/CardOperationEndUnit.h"
#include "protocol/MessageHandlerUnit.h"
#include "records/CardOperationLockUnit.h"
#include "records/CardOperationUnit.h"
#include "ui_DoorlockTestFormUnit.h"

#include <QApplication>
#include <QMetaObject>
#include <QPushButton>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace {
// Used only to show times in the two date fields; "nn" is the minutes token of FormatDateTime.
// Parsing goes through ParseDateTime, which does not take this pattern.
const char* const TimePattern = "yyyy-mm-dd hh:nn:ss";
// The guest name on every key the test dialog writes.
const std::string TestGuestName = "Test";

// A date-time typed in the process-wide formats (year-month-day hours:minutes:seconds).
TDateTime TextToDateTime(const QString& text) {
    const std::string typed = text.toStdString();
    if (const auto value = ParseDateTime(typed)) {
        return *value;
    }
    // Thrown on the window's thread inside the click handler, so RunEventHandler receives it and
    // no work is started.
    throw EConvertError("'" + typed + "' is not a valid date and time");
}
} // namespace

TDoorlockTestForm::TDoorlockTestForm(const TCardOperations& operations, TCardEncoder encoder, QWidget* parent,
                                     TInfoView* activity)
    : QDialog(parent), FUi(std::make_unique<Ui::TDoorlockTestForm>()), FOperations(operations),
      FEncoder(encoder), FActivity(activity) {
    FUi->setupUi(this);
    // 599 by 394 is the dialog's design size. The busy bar stays hidden until SetRunning(true).
    ScrollBeyondScreen(*this, 599, 394);
    // The form's design font; fontconfig substitutes where it is not installed.
    QFont designFont(QStringLiteral("MS Sans Serif"));
    designFont.setPixelSize(11);
    setFont(designFont);
    FUi->BusyBar->hide();
    KeepOnScreen(*this);

    // Every click runs through RunEventHandler, so an exception from a handler, such as a bad date
    // in WriteCardBtnClick, goes there instead of out through Qt's signal dispatch.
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

TDoorlockTestForm::~TDoorlockTestForm() {
    // Its work refers to this dialog's device and view: it ends first.
    if (FWorker.joinable()) {
        FWorker.join();
    }
}

void TDoorlockTestForm::FormCreate() {
    const TDateTime now = Now();
    // The defaults are a stay already under way: for example at 10:00 the check-in shows 09:00
    // today and the check-out shows 10:00 two days later.
    FUi->CheckInDateTimeTxt->setText(QString::fromStdString(FormatDateTime(TimePattern, IncHour(now, -1))));
    FUi->CheckOutDateTimeTxt->setText(QString::fromStdString(FormatDateTime(TimePattern, IncDay(now, 2))));
}

void TDoorlockTestForm::reject() {
    if (Busy()) {
        // A second close while busy neither adds the note again nor changes anything else.
        // Finished closes the dialog once the work ends.
        if (!FCloseWhenDone) {
            FCloseWhenDone = true;
            FUi->StatusLbl->setText(FUi->StatusLbl->text() + QStringLiteral(" 完成后关闭"));
        }
        return;
    }
    QDialog::reject();
}

void TDoorlockTestForm::Run(const char* running, std::function<TOutcome()> work) {
    // FWorker stays joinable until Finished joins it, so Busy holds from the start of the work to
    // the end of Finished, and a second Run in that span is dropped.
    if (Busy()) {
        return; // the buttons are disabled; a queued click finds the worker still running
    }
    SetRunning(true);
    FUi->StatusLbl->setText(QString::fromUtf8(running));
    FWorker = std::thread([this, work = std::move(work)] {
        TOutcome outcome;
        std::exception_ptr error;
        // Everything is caught here: an exception leaving the thread function would end the
        // process. Instead it travels to Finished as an exception_ptr.
        try {
            outcome = work();
        } catch (...) {
            error = std::current_exception();
        }
        // Queued: runs on the window's thread once this thread's work is over.
        QMetaObject::invokeMethod(
            this, [this, outcome = std::move(outcome), error] { Finished(outcome, error); },
            Qt::QueuedConnection);
    });
}

void TDoorlockTestForm::Finished(const TOutcome& outcome, const std::exception_ptr& error) {
    // The worker has already posted this call, so the join returns promptly. It must come first,
    // so that Busy is false again from here on.
    FWorker.join();
    SetRunning(false);
    std::string status = outcome.Status;
    bool failed = outcome.Failed;
    // Any exception replaces the work's own status and marks the result failed, so the status line
    // turns red.
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& raised) {
            status = std::string("操作失败: ") + raised.what();
        } catch (...) {
            status = "操作失败";
        }
        failed = true;
    }
    FUi->StatusLbl->setStyleSheet(failed ? QStringLiteral("color: #c00000;") : QString());
    FUi->StatusLbl->setText(QString::fromStdString(status));
    FUi->StatusLbl->setToolTip(QString::fromStdString(status));
    // The error box as before the work moved off the window's thread.
    RunEventHandler(this, [&] {
        if (error) {
            std::rethrow_exception(error);
        }
        if (outcome.Then) {
            outcome.Then();
        }
    });
    if (FCloseWhenDone) {
        // Cleared before closing, so the flag never carries over to a later operation.
        FCloseWhenDone = false;
        QDialog::reject();
    }
}

void TDoorlockTestForm::SetRunning(bool running) {
    for (QPushButton* button : {FUi->OpenPortBtn, FUi->ClosePortBtn, FUi->beepBtn, FUi->WriteCardBtn,
                                FUi->ReadCardBtn, FUi->EraseCardBtn}) {
        button->setEnabled(!running);
    }
    FUi->BusyBar->setVisible(running);
    // The red style is cleared only when an operation starts, so a failure stays red until the
    // next one.
    if (running) {
        FUi->StatusLbl->setStyleSheet(QString());
    }
}

std::string TDoorlockTestForm::BusyText() const {
    // The wait is rounded up to whole seconds: 10000 ms shows 10, 1500 ms shows 2, 1 ms shows 1.
    return "编码器正忙: 等待其他发卡操作超过 " + std::to_string((FLockWait.count() + 999) / 1000) +
           " 秒，请稍后再试";
}

// Every device operation runs under the card operation lock, so a PMS request
// being served at the same moment and the operator never use the encoder at once.
// The wait is bounded: behind a long queue the operator is told, not frozen.

TDoorlockTestForm::TOutcome TDoorlockTestForm::UnderLock(const char* done,
                                                         const std::function<void()>& operation) const {
    if (FEncoder.Device == nullptr || FEncoder.Lock == nullptr) {
        // Without a device or a lock, the operation is never run and the lock is never waited for.
        return {.Status = FailureReasonText({TFailureKind::NoDevice, {}}), .Failed = true, .Then = {}};
    }
    std::unique_lock lock(*FEncoder.Lock, std::defer_lock);
    // The lock must be a timed mutex. When the wait runs out, the device is not touched.
    if (!lock.try_lock_for(FLockWait)) {
        return {.Status = BusyText(), .Failed = true, .Then = {}};
    }
    // Runs while the lock is held. If it throws, unique_lock still releases the lock, and the
    // exception reaches Run's catch.
    operation();
    return {.Status = done, .Failed = false, .Then = {}};
}

void TDoorlockTestForm::OpenPortBtnClick() {
    Run("正在打开串口…", [this] { return UnderLock("串口已打开", [this] { FEncoder.Device->OpenPort(); }); });
}

void TDoorlockTestForm::ClosePortBtnClick() {
    Run("正在关闭串口…",
        [this] { return UnderLock("串口已关闭", [this] { FEncoder.Device->ClosePort(); }); });
}

void TDoorlockTestForm::beepBtnClick() {
    Run("正在蜂鸣…", [this] { return UnderLock("蜂鸣完成", [this] { FEncoder.Device->Beep(); }); });
}

void TDoorlockTestForm::WriteCardBtnClick() {
    // All fields are read here on the window's thread, and the key is copied into the work, so the
    // worker never reads the widgets.
    TKeyRequest key;
    key.Codes =
        TFiasRoomCodes{FUi->RoomBuildingCodeTxt->text().toStdString(),
                       FUi->RoomFloorCodeTxt->text().toStdString(), FUi->RoomNoTxt->text().toStdString()};
    // Converted before the card operation takes its lock: a bad text stops here, with nothing written.
    const TDateTime checkIn = TextToDateTime(FUi->CheckInDateTimeTxt->text());
    const TDateTime checkOut = TextToDateTime(FUi->CheckOutDateTimeTxt->text());
    key.Arrival.Value = checkIn;
    SetDepartureMoment(key, {}, checkOut);
    key.IsCopy.Value = FUi->IsCopyCheckBox->isChecked();
    key.Guest = TestGuestName;
    // The activity row's room text is computed once, from the typed codes.
    const std::string room = ActivityRoom(key.Codes->Building, key.Codes->Floor, key.Codes->Room);
    Run("正在写卡…", [this, key, checkIn, room] {
        // The one check of every key request, at the moment of the click; the typed check-in
        // is only the check-in time rule's fallback, so the times may come in any order.
        const TKeyCheck check = CheckKeyRequest(key, {.Order = false}, Now());
        TIssueCardRequest request = check.Issue;
        request.Door = "测试写卡";
        request.CheckInTime = checkIn;
        request.ApplyDelays = false; // the typed times are written as typed
        const TCardOperationResult result = Reported("测试写卡", "发卡", room, [&] {
            // A refused check still yields a result and a row (KeyRefusal), with no encoder call.
            return check ? FOperations.Issue(request, FEncoder, FLockWait) : KeyRefusal(check);
        });
        TOutcome outcome;
        outcome.Failed = !result.Succeeded;
        // A busy encoder takes precedence over success or failure text. In that case Reported has
        // posted only the busy row.
        if (result.Busy) {
            outcome.Status = BusyText();
        } else if (result.Succeeded) {
            outcome.Status = "写卡成功，卡号: " + std::to_string(result.CardNo);
            if (result.Reason) {
                outcome.Status += " (" + FailureReasonText(result.Reason) + ")";
            }
        } else {
            outcome.Status = "写卡失败: " + FailureReasonText(result.Reason);
        }
        // A stay already over, and any other refused check, also get an error box; device failures
        // show only in the status line.
        if (result.Reason.Kind == TFailureKind::StayOver) {
            const QString text = QString::fromStdString("退房时间已过，未写卡: " + result.Reason.Detail);
            outcome.Then = [this, text] { ShowMessageDlg(this, text, TMsgIcon::Error); };
        } else if (!check) {
            const QString text = QString::fromStdString("未写卡: " + FailureReasonText(result.Reason));
            outcome.Then = [this, text] { ShowMessageDlg(this, text, TMsgIcon::Error); };
        }
        return outcome;
    });
}

void TDoorlockTestForm::ReadCardBtnClick() {
    Run("正在读卡…", [this] {
        const TCardOperationResult read =
            Reported("测试读卡", "读卡", {}, [this] { return FOperations.Read(FEncoder, FLockWait); });
        if (read.Busy) {
            return TOutcome{.Status = BusyText(), .Failed = true, .Then = {}};
        }
        TOutcome outcome;
        outcome.Failed = !read.Succeeded;
        outcome.Status = read.Succeeded ? "读卡成功，卡号: " + std::to_string(read.CardNo)
                                        : "读卡失败: " + FailureReasonText(read.Reason);
        const std::int64_t cardNo = read.CardNo; // 0 when the read fails
        // Applied on the window's thread; a failed read puts 0 in the card number field.
        outcome.Then = [this, cardNo] { FUi->CardNoTxt->setText(QString::number(cardNo)); };
        return outcome;
    });
}

void TDoorlockTestForm::EraseCardBtnClick() {
    // The same flow as the read, without a field to fill.
    Run("正在注销卡…", [this] {
        const TCardOperationResult erase =
            Reported("测试注销卡", "注销卡", {}, [this] { return FOperations.Erase(FEncoder, FLockWait); });
        if (erase.Busy) {
            return TOutcome{.Status = BusyText(), .Failed = true, .Then = {}};
        }
        return TOutcome{.Status = erase.Succeeded ? std::string("注销卡成功")
                                                  : "注销卡失败: " + FailureReasonText(erase.Reason),
                        .Failed = !erase.Succeeded,
                        .Then = {}};
    });
}

TCardOperationResult
TDoorlockTestForm::Reported(const char* type, const char* what, const std::string& room,
                            const std::function<TCardOperationResult()>& operation) const {
    // Exactly one row is posted per call in each of the three outcomes: an exception, busy, or
    // finished. It is posted only when an activity view was given.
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
        // Rethrown after the row is posted, so Run records the failure as well.
        throw;
    }
    if (result.Busy) {
        // Nothing was done: no log lines, only the row that says why.
        row.Record.Result = std::string(what) + "失败";
        row.Record.Reason = BusyText();
        post();
        return result;
    }
    // Only a finished operation goes through FinishCardOperation, which fills the row's record
    // from these values.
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

void ShowDoorlockTestForm(const TCardOperations& operations, TCardEncoder encoder, TInfoView* activity) {
    // The active window is read before the dialog exists. The dialog is centered on that window,
    // with no parent.
    QWidget* mainWindow = QApplication::activeWindow();
    const auto form = std::make_unique<TDoorlockTestForm>(operations, encoder, nullptr, activity);
    if (mainWindow != nullptr) {
        form->move(mainWindow->frameGeometry().center() - form->rect().center());
    }
    // Modal. When the dialog goes out of scope, its destructor waits for a running worker before
    // it is freed.
    form->exec();
}
