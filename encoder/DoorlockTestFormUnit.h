// SPDX-License-Identifier: Apache-2.0
#pragma once
// The door lock test dialog: drives the door lock kind's encoder by hand under the card
// operation lock, writing under the same check-in time rule as PMS requests.
// Each write, read and erase posts its row (peer empty, type "测试写卡" and so
// on) to the activity view the main window passes.
//
// Every device operation runs on a worker thread, so the window never freezes
// behind a slow encoder or queued PMS requests: the buttons are disabled and a
// busy bar runs meanwhile, the wait for the card operation lock is bounded, and
// the outcome is shown in the dialog's status line. The dialog is never freed
// under its worker: closing while an operation runs closes it when that ends.

#include "records/CardOperationUnit.h"

#include <QDialog>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class TInfoView;

namespace Ui {
class TDoorlockTestForm;
}

class TDoorlockTestForm : public QDialog {
    Q_OBJECT

public:
    // How long an operation waits for the encoder behind other card operations.
    static constexpr std::chrono::milliseconds DefaultLockWait{std::chrono::seconds(10)};

    // The card operations and the encoder are the server's; not owned.
    TDoorlockTestForm(const TCardOperations& operations, TCardEncoder encoder, QWidget* parent = nullptr,
                      TInfoView* activity = nullptr);
    ~TDoorlockTestForm() override;

    // An operation is running on the worker.
    bool Busy() const { return FWorker.joinable(); }
    void SetLockWait(std::chrono::milliseconds wait) { FLockWait = wait; }

public slots:
    // Refused while an operation runs: the dialog closes as soon as it ends.
    void reject() override;

private:
    // What an operation leaves for the window: the status line, whether it failed,
    // and what else to do on the window's thread (a box, the card number field).
    struct TOutcome {
        std::string Status;
        bool Failed = false;
        std::function<void()> Then;
    };

    void FormCreate();
    void OpenPortBtnClick();
    void ClosePortBtnClick();
    void beepBtnClick();
    void WriteCardBtnClick();
    void ReadCardBtnClick();
    void EraseCardBtnClick();
    // Starts work on the worker with the buttons disabled; running: its status meanwhile.
    void Run(const char* running, std::function<TOutcome()> work);
    // Back on the window's thread when the worker's work has ended.
    void Finished(const TOutcome& outcome, const std::exception_ptr& error);
    void SetRunning(bool running);
    // A device operation of its own (open, close, beep) under the card operation lock.
    TOutcome UnderLock(const char* done, const std::function<void()>& operation) const;
    // Runs one card operation and posts its row; what: "发卡", "读卡" or "注销卡".
    TCardOperationResult Reported(const char* type, const char* what, const std::string& room,
                                  const std::function<TCardOperationResult()>& operation) const;
    std::string BusyText() const;

    std::unique_ptr<Ui::TDoorlockTestForm> FUi;
    const TCardOperations& FOperations;
    const TCardEncoder FEncoder;
    TInfoView* FActivity;
    std::chrono::milliseconds FLockWait = DefaultLockWait;
    bool FCloseWhenDone = false;
    std::thread FWorker; // joined by Finished, or by the destructor
};

// The door lock test dialog: created without an owner, shown modally, freed.
// activity: where its rows go (the main window's view); none: nowhere.
void ShowDoorlockTestForm(const TCardOperations& operations, TCardEncoder encoder,
                          TInfoView* activity = nullptr);
