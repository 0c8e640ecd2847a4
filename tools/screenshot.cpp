// korvane-screenshot: renders the main window and the door lock dialogs offscreen
// and saves them as PNG files for the documentation (tools/screenshots.sh runs it).
//
//   QT_QPA_PLATFORM=offscreen korvane-screenshot OUTPUT_FOLDER
//
// Everything runs in a temporary data folder with a fixed clock, so the pictures
// do not change from one run to the next.

#include "encoder/DoorlockTestFormUnit.h"
#include "encoder/KorvaneUnit.h"
#include "settings/OptionFormUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/BaseDoorlockUnit.h"
#include "shell/DateTimeUnit.h"
#include "shell/InterfaceKindUnit.h"
#include "shell/LogFileUnit.h"
#include "shell/MainFormUnit.h"
#include "shell/ProgramOptionsUnit.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A TCP port free right now, for the main window's listener.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

bool Save(QWidget& window, const QDir& folder, const char* fileName) {
    window.show();
    QApplication::processEvents();
    if (QWidget* focused = window.focusWidget())
        focused->clearFocus(); // no text cursor in the picture
    const QString path = folder.filePath(QString::fromUtf8(fileName));
    if (!window.grab().save(path)) {
        std::fprintf(stderr, "korvane-screenshot: cannot write %s\n", path.toLocal8Bit().constData());
        return false;
    }
    std::printf("%s\n", path.toLocal8Bit().constData());
    window.hide(); // not close(): closing the main window asks for the administrator password
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const TProgramInfo program{"korvane-screenshot", "OUTPUT_FOLDER",
                               "Renders the documentation's screenshots offscreen into OUTPUT_FOLDER.\n", "",
                               false};
    if (argc == 2) {
        if (const std::optional<int> exitCode = StandardOption(program, argv[1]))
            return *exitCode;
        if (argv[1][0] == '-')
            return UsageError(program, "unknown option '" + std::string(argv[1]) + "'");
    }
    if (argc != 2)
        return UsageError(program, "one OUTPUT_FOLDER is needed");
    QApplication app(argc, argv);
    const QDir output(QString::fromLocal8Bit(argv[1]));
    if (!output.exists()) {
        std::fprintf(stderr, "korvane-screenshot: no folder %s\n", argv[1]);
        return 2;
    }
    bool cjkFont = false;
    for (const QString& family : QFontDatabase::families(QFontDatabase::SimplifiedChinese))
        cjkFont = cjkFont || family.contains(QStringLiteral("CJK"));
    if (!cjkFont) {
        std::fprintf(stderr,
                     "korvane-screenshot: no CJK font found; install fonts-noto-cjk (tools/setup.sh)\n");
        return 1;
    }

    QTemporaryDir dataFolder;
    if (!dataFolder.isValid())
        return 1;
    ::setenv("KORVANE_HOME", dataFolder.path().toLocal8Bit().constData(), 1);
    const std::string iniPath = dataFolder.filePath(QStringLiteral("Option.ini")).toStdString();
    const TDateTime now = EncodeDateTime(2008, 6, 15, 13, 45, 9);
    SetClockForTesting([now] { return now; });

    TLogFile log(DailyLogFileName(dataFolder.path().toStdString() + "/", now));
    LogFile = &log;
    TOption doorlockSettings(iniPath);
    doorlockSettings.Load();
    TOptionValues values = doorlockSettings.Values();
    values.PortName = "COM3";
    values.AgentNum = "12";
    values.HotelNum = "34";
    doorlockSettings.SetValues(values);
    DoorlockSettings = &doorlockSettings;
    TSysOption systemSettings(iniPath);
    systemSettings.Load();
    TSysOptionValues system = systemSettings.Values();
    system.DoorlockPortNo = FreePort();
    system.AllowedPeers = "127.0.0.1"; // an installation that lists its PMS: no warning in the picture
    systemSettings.SetValues(system);
    SystemSettings = &systemSettings;
    TKorvane device;
    DoorlockDevice = &device;
    InterfaceKind = DoorlockKind;

    bool saved = true;
    {
        TMainForm mainForm;
        MainForm = &mainForm;
        saved = Save(mainForm, output, "main-window.png") && saved;
        MainForm = nullptr;
    }
    {
        TOptionForm optionForm;
        saved = Save(optionForm, output, "option-form.png") && saved;
    }
    {
        TDoorlockTestForm testForm;
        saved = Save(testForm, output, "doorlock-test-form.png") && saved;
    }

    DoorlockDevice = nullptr;
    SystemSettings = nullptr;
    DoorlockSettings = nullptr;
    LogFile = nullptr;
    return saved ? 0 : 1;
}
