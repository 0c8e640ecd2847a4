// SPDX-License-Identifier: Apache-2.0
#pragma once
// The main window: a view of a running server (core/ServiceCoreUnit.h). It shows the
// log lines, the handled requests and the status (encoder port, last operation,
// cards issued today, the listener's address, a PMS link's state), and offers the
// operator's actions: the settings, the password, the device's test, the card
// records, About. It attaches to the core when created and detaches when destroyed;
// the core alone serves, so what a PMS, the daily log and the store see does not
// depend on it.

#include "core/ServiceCoreUnit.h"

#include <QMainWindow>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ui {
class TMainForm;
}
class QCloseEvent;
class QLabel;
class QTimer;
class TActivityModel;

class TMainForm : public QMainWindow {
    Q_OBJECT

public:
    static constexpr int InfoMemoLineLimit = 5000; // lines the log view keeps

    // Attaches to core (not owned, outlives the window); shows today's rows it has.
    explicit TMainForm(TServiceCore& core, QWidget* parent = nullptr);
    ~TMainForm() override;

    TServiceCore& Core() const { return FCore; }
    TActivityModel* ActivityModel() const { return FActivityModel; }
    // The state of an external link (e.g. a PMS link) in the status bar; empty hides it.
    void ShowLinkState(const std::string& state);
    // The listener stops and starts again (after the settings dialog); its error is
    // shown in the error box, headless on standard error.
    void RestartListener();

signals:
    // The window accepted a close: the start routine ends its modal run.
    void Closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    class TObserver;

    void FormCreate();
    bool FormCloseQuery();

    void ExitActionExecute();
    void OptionActionExecute();
    void ChangePasswordActionExecute();
    void TestActionExecute();
    void AboutActionExecute();
    void RecordsActionExecute();

    void CreateStatusBar();
    // Painting only while someone can see the window.
    void UpdatePainting();
    // After each batch of handled requests: last operation, cards issued today.
    void ActivityAdded(const std::vector<TActivityRecord>& records);
    void UpdateDeviceState();
    // Each encoder's state from the server's registry (every door feeds it).
    void ShowEncoderStates();
    void ShowListenerState(const std::string& address);
    // Cards issued today: counted anew from the store's issue records, off the main
    // thread, at most one count at a time (a request meanwhile asks for one more).
    void CountIssuedToday();
    void IssuedTodayCounted(int day, std::int64_t issued, std::int64_t runIssued, const std::string& error);
    void ShowIssuedToday();
    // A new day starts the count again; the timer fires just after midnight.
    void StartDay();
    void ArmDayTimer();

    TServiceCore& FCore;
    std::unique_ptr<Ui::TMainForm> FUi;
    TActivityModel* FActivityModel = nullptr; // owned by the window
    std::unique_ptr<TObserver> FObserver;
    QLabel* FPortLabel = nullptr;
    QLabel* FEncoderStateLabel = nullptr;
    QLabel* FLastOperationLabel = nullptr;
    QLabel* FIssuedTodayLabel = nullptr;
    QLabel* FListenerLabel = nullptr;
    QLabel* FLinkLabel = nullptr;
    int FIssuedToday = 0; // cards this run issued on FIssuedDay
    int FIssuedDay = 0;   // the day counted (whole days of TDateTime)
    // The store's count of FIssuedDay and FIssuedToday when it was read; none while
    // the store cannot be read or records are not saved.
    std::optional<std::int64_t> FStoreIssued;
    std::int64_t FStoreRunIssued = 0;
    std::string FStoreError;
    bool FCounting = false;
    bool FCountAgain = false;
    QTimer* FDayTimer = nullptr;
    QTimer* FEncoderStateTimer = nullptr; // busy comes and goes between rows
    int FOperatorNotices = 0;             // subscription of InfoMemo to the operator alarms
};

// A termination signal arrived: every open dialog and message box is closed,
// innermost first, then the main window without the administrator password.
void TerminateInterface(TMainForm* form);
bool TerminationRequested();
