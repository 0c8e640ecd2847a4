#pragma once
// The main window: the log view, the five actions and the request listener of
// the running interface kind. Creating it starts the listener on the kind's
// port; destroying it stops the listener and waits for every connection.

#include "protocol/MessageHandlerUnit.h"

#include <QMainWindow>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ui {
class TMainForm;
}
class QCloseEvent;
class QLabel;
class QPlainTextEdit;
class QTimer;
class TActivityModel;
class TSideService;
class TTcpServer;

// The log view as handlers see it. Lines reach InfoMemo on the main thread
// only, and are mirrored to standard output for headless operators; a warning
// is mirrored to standard error instead. A link state goes to showLinkState,
// on the main thread.
class TInfoMemoView : public TInfoView {
public:
    TInfoMemoView(QPlainTextEdit* memo, TActivityModel* activity,
                  std::function<void(const std::string&)> showLinkState = {})
        : FMemo(memo), FActivity(activity), FShowLinkState(std::move(showLinkState)) {}
    void AddLine(const std::string& line) override;
    void AddWarning(const std::string& line);
    void AddActivity(const TActivityRecord& record) override;
    void ShowLinkState(const std::string& state) override;

private:
    void AddLineMirrored(const std::string& line, bool warning);

    QPlainTextEdit* FMemo;
    TActivityModel* FActivity;
    std::function<void(const std::string&)> FShowLinkState;
};

class TMainForm : public QMainWindow {
    Q_OBJECT

public:
    static constexpr int InfoMemoLineLimit = 5000; // lines the log view keeps
    // Today's rows of the activity view, in the data folder.
    static constexpr const char* ActivityFileName = "Activity.txt";

    // services run beside the listener (started after it, stopped before it); not owned.
    explicit TMainForm(QWidget* parent = nullptr, std::vector<TSideService*> services = {});
    ~TMainForm() override;

    TInfoView* InfoView() const { return FInfoView.get(); }
    bool ListenerActive() const;
    // Why the listener did not start in a headless run (with a display the error box
    // says it); empty otherwise.
    const std::string& ListenerError() const { return FListenerError; }

    TActivityModel* ActivityModel() const { return FActivityModel; }
    // The state of an external link (e.g. a PMS link) in the status bar; empty hides it.
    void ShowLinkState(const std::string& state);
    // SIGHUP: the settings file is read again. What may change while requests run
    // takes effect (who may connect, the services' settings, every value read per
    // request); a line names what needs a restart. Never ends the run.
    void ReloadSettings();

signals:
    // The window accepted a close: the start routine ends its modal run.
    void Closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void FormCreate();
    void FormDestroy();
    // Starts the kind's listener on its port (the settings as they are now).
    void StartListener();
    // Stops the listener and starts it again; the side services keep running.
    void RestartListener();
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
    // Cards issued today: counted anew from the store's issue records, off the main
    // thread, at most one count at a time (a request meanwhile asks for one more).
    void CountIssuedToday();
    void IssuedTodayCounted(int day, std::int64_t issued, std::int64_t runIssued, const std::string& error);
    void ShowIssuedToday();
    // A new day starts the count again; the timer fires just after midnight.
    void StartDay();
    void ArmDayTimer();

    std::unique_ptr<Ui::TMainForm> FUi;
    TActivityModel* FActivityModel = nullptr; // owned by the window
    std::unique_ptr<TInfoMemoView> FInfoView;
    QLabel* FPortLabel = nullptr;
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
    std::unique_ptr<TTcpServer> FTCPServer;
    std::string FListenerError;
    int FOperatorNotices = 0; // subscription of InfoMemo to the operator alarms
    std::vector<TSideService*> FServices;
    bool FServicesStarted = false;
};

// The one main window while it exists; owned by the start routine.
extern TMainForm* MainForm;

// Window caption and application title of a kind; empty for an unknown kind.
std::string InterfaceTitle(std::int32_t kind);

// A termination signal arrived: every open dialog and message box is closed,
// innermost first, then the main window without the administrator password.
void TerminateInterface();
bool TerminationRequested();
