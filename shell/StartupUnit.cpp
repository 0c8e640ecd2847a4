// SPDX-License-Identifier: Apache-2.0
#include "shell/StartupUnit.h"

#include "base/JournalUnit.h"
#include "base/MessageDlgUnit.h"
#include "base/ProgramOptionsUnit.h"
#include "base/ServiceNotifyUnit.h"
#include "core/ServiceCoreUnit.h"
#include "core/ServiceRunUnit.h"
#include "core/SignalUnit.h"
#include "shell/MainFormUnit.h"

#include <QApplication>
#include <QEventLoop>
#include <QLibraryInfo>
#include <QLocale>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTranslator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

// Without a display Qt's default platform cannot start at all; run headless instead.
void UseOffscreenWithoutDisplay() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
}

// A headless run whose listener could not start; its text is already on standard error.
class EHeadlessListenerFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The signals through the window's event loop: a termination closes every dialog
// and then the window; a reload reads the settings again.
void WatchSignals(QApplication& application, TServiceCore& core, TMainForm& form) {
    const int descriptor = ServiceSignalDescriptor();
    if (descriptor < 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, &form);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [&core, &form] {
        const TSignalEvents events = TakeServiceSignals();
        if (events.Terminate) {
            NotifyServiceStopping();
            // At once, before the dialogs and the window close: requests that wait for an
            // encoder are answered as failed now, and none begins its card operation.
            core.CloseCardOperations();
            TerminateInterface(&form);
        } else if (events.Reload && !TerminationRequested()) {
            NotifyServiceReloading();
            NotifyServiceReloaded(core.Reload());
        }
    });
}

// Creates the main window on the core, starts the core, runs the window until it
// has closed, stops the core and destroys the window, also when the run ends with an error.
void RunMainForm(QApplication& application, TServiceCore& core) {
    auto form = std::make_unique<TMainForm>(core);
    struct TStop {
        TServiceCore& Core;
        ~TStop() { Core.Stop(); }
    } stop{core};
    WatchSignals(application, core, *form);
    const TServiceCore::TStartFailure failure =
        HeadlessDisplay() ? TServiceCore::TStartFailure::EndsRun : TServiceCore::TStartFailure::KeepsRunning;
    if (const std::string error = core.Start(failure); !error.empty()) {
        const std::runtime_error failure(error);
        // A service that serves nothing must fail, so that its manager reports it and
        // restarts it; with a display the operator reads the box and may fix the settings.
        if (HeadlessDisplay()) {
            EchoErrorDlg(failure);
            throw EHeadlessListenerFailure(error);
        }
        ShowErrorDlg(form.get(), failure);
    }

    QEventLoop loop;
    bool closed = false;
    QObject::connect(form.get(), &TMainForm::Closed, &loop, [&] {
        NotifyServiceStopping();
        closed = true;
        loop.quit();
    });
    form->show();
    if (!closed) {
        loop.exec();
    }
}

} // namespace

int RunWindowedServer(const TServiceKind& kind, int argc, char** argv) {
    const TProgramInfo program{kind.WindowProgram, "", std::string(kind.Description) + InterfaceServerHelp,
                               "", true};
    if (const std::optional<int> exitCode = BeginServerRun(program, argc, argv)) {
        return *exitCode;
    }
    int exitCode = 0;
    std::unique_ptr<TServiceCore> core;
    try {
        core = CreateServiceCore(kind);

        UseOffscreenWithoutDisplay();
        InstallQtMessageFilter();
        QApplication application(argc, argv);
        // The program decides when it ends, not the last window.
        QApplication::setQuitOnLastWindowClosed(false);
        // The paint engine fills in parallel on the global thread pool. A new pooled
        // thread needs descriptors for its event loop, and Qt aborts when none is
        // left; so the threads the first paints start stay, and a later paint while
        // connections hold every descriptor starts none.
        QThreadPool::globalInstance()->setExpiryTimeout(-1);
        // Qt's own dialogs (the file dialog, the standard buttons) in the system's language.
        QTranslator qtTranslation;
        if (qtTranslation.load(QLocale::system(), QStringLiteral("qtbase"), QStringLiteral("_"),
                               QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            QCoreApplication::installTranslator(&qtTranslation);
        }
        std::optional<std::string> failure;
        try {
            core->MakeParts();
            RunMainForm(application, *core);
        } catch (const EHeadlessListenerFailure&) {
            exitCode = 1;
        } catch (const std::exception& error) {
            failure = ErrorTextOf(error);
        } catch (...) {
            failure = "Unknown error";
        }
        if (failure) {
            // Headless nobody could click the box away: the run ends at once.
            if (HeadlessDisplay()) {
                EchoMessageDlg(QString::fromStdString(*failure), QString(), TLinePriority::Error);
            } else {
                ShowMessageDlg(nullptr, QString::fromStdString(*failure), TMsgIcon::Error);
            }
            exitCode = 1;
        }
    } catch (const std::exception& error) {
        // Before the window framework exists there is no box to show it in.
        WriteStderrLine(TLinePriority::Error, ErrorTextOf(error));
        exitCode = 1;
    }
    if (core != nullptr && core->CloseStore() > 0) {
        exitCode = 1;
    }
    return EndServerRun(std::move(core), exitCode);
}
