#include "shell/StartupUnit.h"

#include "base/DataFolderUnit.h"
#include "base/DateTimeUnit.h"
#include "base/JournalUnit.h"
#include "base/MessageDlgUnit.h"
#include "base/ServiceNotifyUnit.h"
#include "devices/InterfaceKindUnit.h"
#include "log/LogFileUnit.h"
#include "records/CardOperationUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/FiasOptionUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/MainFormUnit.h"

#include <QApplication>
#include <QEventLoop>
#include <QLibraryInfo>
#include <QLocale>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTranslator>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Self-pipe: the signal handler only writes a byte; the main thread reads it
// through a socket notifier and starts the orderly shutdown, or reads the settings again.
int SignalPipe[2] = {-1, -1};
constexpr char TerminationByte = 1;
constexpr char ReloadByte = 2;

void WriteSignalByte(char byte) {
    const int savedErrno = errno;
    [[maybe_unused]] const ssize_t written = ::write(SignalPipe[1], &byte, 1);
    errno = savedErrno;
}

extern "C" void TerminationSignalHandler(int) {
    WriteSignalByte(TerminationByte);
}

extern "C" void ReloadSignalHandler(int) {
    WriteSignalByte(ReloadByte);
}

void InstallTerminationSignals() {
    if (SignalPipe[0] < 0 && ::pipe2(SignalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = TerminationSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // An administrator's habitual HUP reads the settings again; it never ends the service.
    action.sa_handler = ReloadSignalHandler;
    sigaction(SIGHUP, &action, nullptr);
    // A peer gone while its answer is written is an error of that write, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
}

void WatchTerminationSignals(QApplication& application) {
    if (SignalPipe[0] < 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [] {
        char bytes[64];
        bool terminate = false;
        bool reload = false;
        for (ssize_t n = 0; (n = ::read(SignalPipe[0], bytes, sizeof bytes)) > 0;) {
            terminate = terminate || std::find(bytes, bytes + n, TerminationByte) != bytes + n;
            reload = reload || std::find(bytes, bytes + n, ReloadByte) != bytes + n;
        }
        if (terminate) {
            NotifyServiceStopping();
            // At once, before the dialogs and the window close: requests that wait for an
            // encoder are answered as failed now, and none begins its card operation.
            CloseCardOperations();
            TerminateInterface();
        } else if (reload && MainForm != nullptr && !TerminationRequested()) {
            NotifyServiceReloading();
            MainForm->ReloadSettings();
            NotifyServiceReloaded();
        }
    });
}

// Every connection costs a descriptor and there is no limit on connections.
void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
        return;
    }
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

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

// Creates the main window, runs it until it has closed and destroys it, also
// when the run ends with an error.
void RunMainForm(const std::vector<TSideService*>& services = {}) {
    auto form = std::make_unique<TMainForm>(nullptr, services);
    MainForm = form.get();
    struct TMainFormGuard {
        ~TMainFormGuard() { MainForm = nullptr; }
    } guard;
    // A service that serves nothing must fail, so that its manager reports it and restarts it.
    if (!form->ListenerError().empty()) {
        throw EHeadlessListenerFailure(form->ListenerError());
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

template <class TDevice> struct TDeviceReference {
    // Empties the process-wide reference once the window is gone, so that it never
    // outlives the device its caller owns.
    explicit TDeviceReference(TDevice*& reference, TDevice* device) : FReference(reference) {
        if (device != nullptr) {
            FReference = device;
        }
    }
    ~TDeviceReference() { FReference = nullptr; }
    TDevice*& FReference;
};

std::string ErrorText(const std::exception& error) {
    const std::string text = error.what();
    return text.empty() ? std::string("Unknown error") : text;
}

} // namespace

void RunDoorlockInterface(TBaseDoorlock* device, const std::vector<TSideService*>& services) {
    InterfaceKind = DoorlockKind;
    TDeviceReference reference(DoorlockDevice, device);
    RunMainForm(services);
}

void RunPoliceInterface(TBasePolice* device) {
    InterfaceKind = PoliceKind;
    TDeviceReference reference(PoliceDevice, device);
    RunMainForm();
}

void RunMemberInterface(TBaseMember* device) {
    InterfaceKind = MemberKind;
    TDeviceReference reference(MemberDevice, device);
    RunMainForm();
}

int KorvaneMain(int argc, char** argv, const TStartupOptions& options,
                const std::function<void()>& startRoutine) {
    RaiseOpenFileLimit();
    InstallTerminationSignals();

    int exitCode = 0;
    std::unique_ptr<TLogFile> logFile;
    std::unique_ptr<TOption> doorlockSettings;
    std::unique_ptr<TSysOption> systemSettings;
    bool storeStarted = false;
    try {
        PrepareDataFolder();
        const std::string folder = DataFolder();
        logFile = std::make_unique<TLogFile>(DailyLogFileName(LogFolder(), Now()));
        LogFile = logFile.get();

        doorlockSettings = std::make_unique<TOption>(folder + "Option.ini");
        DoorlockSettings = doorlockSettings.get();
        doorlockSettings->Load();
        systemSettings = std::make_unique<TSysOption>(folder + "Option.ini");
        SystemSettings = systemSettings.get();
        systemSettings->Load();

        if (options.OpenRecordStore) {
            TStoreConnection store = StoreConnectionOf(systemSettings->Values());
            // The door lock port and every further FIAS or API encoder.
            store.Encoders = 1 + LoadFiasOption(doorlockSettings->FileName()).Encoders.size();
            StartDoorlockRecordManager(folder, store);
            storeStarted = true;
        }

        UseOffscreenWithoutDisplay();
        InstallQtMessageFilter();
        QApplication application(argc, argv);
        // The start routine decides when the program ends, not the last window.
        QApplication::setQuitOnLastWindowClosed(false);
        // The paint engine fills in parallel on the global thread pool. A new pooled
        // thread needs descriptors for its event loop, and Qt aborts when none is
        // left; so the threads the first paints start stay, and a later paint while
        // connections hold every descriptor starts none.
        QThreadPool::globalInstance()->setExpiryTimeout(-1);
        WatchTerminationSignals(application);
        // Qt's own dialogs (the file dialog, the standard buttons) in the system's language.
        QTranslator qtTranslation;
        if (qtTranslation.load(QLocale::system(), QStringLiteral("qtbase"), QStringLiteral("_"),
                               QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            QCoreApplication::installTranslator(&qtTranslation);
        }
        std::optional<std::string> failure;
        try {
            startRoutine();
        } catch (const EHeadlessListenerFailure&) {
            exitCode = 1;
        } catch (const std::exception& error) {
            failure = ErrorText(error);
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
        WriteStderrLine(TLinePriority::Error, ErrorText(error));
        exitCode = 1;
    }

    if (storeStarted) {
        StopDoorlockRecordManager();
    }
    LogFile = nullptr;
    logFile.reset();
    // The settings are never saved at exit; only the references are emptied.
    DoorlockSettings = nullptr;
    SystemSettings = nullptr;
    return exitCode;
}
