#pragma once
// The main window: the log view, the five actions and the request listener of
// the running interface kind. Creating it starts the listener on the kind's
// port; destroying it stops the listener and waits for every connection.

#include "shell/MessageHandlerUnit.h"

#include <QMainWindow>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace Ui {
class TMainForm;
}
class QCloseEvent;
class QPlainTextEdit;
class TSideService;
class TTcpServer;

// The log view as handlers see it. Lines reach InfoMemo on the main thread
// only, and are mirrored to standard output for headless operators; a warning
// is mirrored to standard error instead.
class TInfoMemoView : public TInfoView {
public:
    explicit TInfoMemoView(QPlainTextEdit* memo) : FMemo(memo) {}
    void AddLine(const std::string& line) override;
    void AddWarning(const std::string& line);

private:
    void AddLineMirrored(const std::string& line, std::FILE* mirror);

    QPlainTextEdit* FMemo;
};

class TMainForm : public QMainWindow {
    Q_OBJECT

public:
    // services run beside the listener (started after it, stopped before it); not owned.
    explicit TMainForm(QWidget* parent = nullptr, std::vector<TSideService*> services = {});
    ~TMainForm() override;

    TInfoView* InfoView() const { return FInfoView.get(); }
    bool ListenerActive() const;
    // Why the listener did not start in a headless run (with a display the error box
    // says it); empty otherwise.
    const std::string& ListenerError() const { return FListenerError; }

signals:
    // The window accepted a close: the start routine ends its modal run.
    void Closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void FormCreate();
    void FormDestroy();
    bool FormCloseQuery();

    void ExitActionExecute();
    void OptionActionExecute();
    void ChangePasswordActionExecute();
    void TestActionExecute();
    void AboutActionExecute();

    std::unique_ptr<Ui::TMainForm> FUi;
    std::unique_ptr<TInfoMemoView> FInfoView;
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
