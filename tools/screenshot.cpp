// SPDX-License-Identifier: Apache-2.0
// korvane-screenshot: renders the main window and the door lock dialogs offscreen
// and saves them as PNG files for the documentation (tools/screenshots.sh runs it).
//
//   QT_QPA_PLATFORM=offscreen korvane-screenshot OUTPUT_FOLDER
//
// Everything runs in a temporary data folder with a clock that starts at a fixed
// time, so the pictures do not change from one run to the next. The main window's
// rows are real: requests a PMS would send, through the window's listener and the
// door lock handler to the encoder simulator (encoder-sim beside this program), served
// by the door lock kind's service core as the program runs it.

#include "base/DateTimeUnit.h"
#include "base/MessageDlgUnit.h"
#include "base/ProgramOptionsUnit.h"
#include "core/ServiceCoreUnit.h"
#include "encoder/DoorlockTestFormUnit.h"
#include "records/CardRecordsFormUnit.h"
#include "settings/OptionFormUnit.h"
#include "shell/ActivityViewUnit.h"
#include "shell/MainFormUnit.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFontDatabase>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sqlite3.h>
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
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

bool Save(QWidget& window, const QDir& folder, const char* fileName) {
    window.show();
    QApplication::processEvents();
    if (QWidget* focused = window.focusWidget()) {
        focused->clearFocus(); // no text cursor in the picture
    }
    const QString path = folder.filePath(QString::fromUtf8(fileName));
    if (!window.grab().save(path)) {
        std::fprintf(stderr, "korvane-screenshot: cannot write %s\n", path.toLocal8Bit().constData());
        return false;
    }
    std::printf("%s\n", path.toLocal8Bit().constData());
    window.hide(); // not close(): closing the main window asks for the administrator password
    return true;
}

// Client.mdb from the schema beside the program, with a month of sample issue records.
bool CreateSampleStore(const std::string& path) {
    QFile schema(QCoreApplication::applicationDirPath() + QStringLiteral("/Client.sql"));
    if (!schema.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray schemaText = schema.readAll();
    const char* const samples =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 240) "
        "INSERT INTO T_IssueCardRecord (RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
        "CheckOutTime, IsCopy, GuestName, OpratingTime) "
        "SELECT printf('R%05d', 20000 + i), printf('%d', 100080600 + i), printf('01%02d', i % 18 + 1), 1, "
        "printf('2008-06-%02d 14:00:00', (i * 7) % 15 + 1), printf('2008-06-%02d 14:00:00', (i * 7) % 15 + "
        "1), "
        "printf('2008-06-%02d 12:00:00', (i * 7) % 15 + 2), CASE WHEN i % 9 = 0 THEN 1 ELSE 0 END, "
        "substr('张王李赵刘陈杨黄周吴', i % 10 + 1, 1) || substr('伟芳娜敏静丽强磊军洋', (i / 10) % 10 + 1, "
        "1), "
        "printf('2008-06-%02d %02d:%02d:00', (i * i + i / 3) % 15 + 1, 8 + i % 12, (i * 13) % 60) FROM n;";
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, schemaText.constData(), nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, samples, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// One PMS exchange on the listener: the request and its NUL out, the answer back.
std::string Exchange(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string bytes = request + '\0';
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
                answer.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return answer;
}

std::string IssueRequest(const char* floor, const char* room, const char* guest, const char* outDate) {
    return std::string("<Request type=\"IssueCard\"><RequestID>1</RequestID><RegisterId>R2008") + floor +
           room + "</RegisterId><Building>00</Building><Floor>" + floor + "</Floor><Room>" + room +
           "</Room><GuestName>" + guest +
           "</GuestName><InDate>2008-06-15</InDate><InTime>14:00:00</InTime><OutDate>" + outDate +
           "</OutDate><OutTime>12:00:00</OutTime><IsCopy>0</IsCopy></Request>";
}

// What a morning at the front desk shows: issues, reads, an erase and failures with
// their reasons, a few minutes apart, each handled for real.
bool ShowFrontDeskMorning(TMainForm& form, int port, std::atomic<TDateTime>& clock) {
    const std::string requests[] = {
        IssueRequest("12", "08", "张伟", "2008-06-17"),
        IssueRequest("12", "10", "王芳", "2008-06-16"),
        "<Request type=\"ReadCard\"/>",
        IssueRequest("03", "05", "李娜", "2008-06-14"), // a stay that is over: no card
        "<Request type=\"EraseCard\"/>",
        "IssueCard 0305", // not XML
        IssueRequest("03", "05", "李娜", "2008-06-18"),
        "<Request type=\"ReadCard\"/>",
    };
    int answered = 0;
    for (const std::string& request : requests) {
        clock = clock + 97.0 / 86400;
        answered += Exchange(port, request).empty() ? 0 : 1;
    }
    // The rows reach the view with its next flush.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (form.ActivityModel()->rowCount() < static_cast<int>(std::size(requests)) &&
           std::chrono::steady_clock::now() < until) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return answered > 0 && form.ActivityModel()->rowCount() == static_cast<int>(std::size(requests));
}

} // namespace

int main(int argc, char** argv) {
    const TProgramInfo program{"korvane-screenshot", "OUTPUT_FOLDER",
                               "Renders the documentation's screenshots offscreen into OUTPUT_FOLDER.\n", "",
                               false};
    if (argc == 2) {
        if (const std::optional<int> exitCode = StandardOption(program, argv[1])) {
            return *exitCode;
        }
        if (argv[1][0] == '-') {
            return UsageError(program, "unknown option '" + std::string(argv[1]) + "'");
        }
    }
    if (argc != 2) {
        return UsageError(program, "one OUTPUT_FOLDER is needed");
    }
    QApplication app(argc, argv);
    const QDir output(QString::fromLocal8Bit(argv[1]));
    if (!output.exists()) {
        std::fprintf(stderr, "korvane-screenshot: no folder %s\n", argv[1]);
        return 2;
    }
    bool cjkFont = false;
    for (const QString& family : QFontDatabase::families(QFontDatabase::SimplifiedChinese)) {
        cjkFont = cjkFont || family.contains(QStringLiteral("CJK"));
    }
    if (!cjkFont) {
        std::fprintf(stderr,
                     "korvane-screenshot: no CJK font found; install fonts-noto-cjk (tools/setup.sh)\n");
        return 1;
    }

    QTemporaryDir dataFolder;
    if (!dataFolder.isValid()) {
        return 1;
    }
    ::setenv("KORVANE_HOME", dataFolder.path().toLocal8Bit().constData(), 1);
    const std::string folder = dataFolder.path().toStdString() + "/";
    const TDateTime now = EncodeDateTime(2008, 6, 15, 9, 45, 9);
    static std::atomic<TDateTime> clock{now}; // each request a little later
    SetClockForTesting([] { return clock.load(); });

    // The encoder: the simulator on a pseudo-terminal in the data folder.
    const QString simPort = dataFolder.filePath(QStringLiteral("COM3"));
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(QCoreApplication::applicationDirPath() + QStringLiteral("/encoder-sim"),
              {QStringLiteral("--port"), simPort, QStringLiteral("--card-file"),
               dataFolder.filePath(QStringLiteral("card.txt")), QStringLiteral("--blank-card")});
    for (int i = 0; i < 500 && !QFile::exists(simPort) && sim.state() != QProcess::NotRunning; ++i) {
        QThread::msleep(10);
    }
    if (!QFile::exists(simPort)) {
        std::fprintf(stderr, "korvane-screenshot: encoder-sim did not start beside the program\n");
        return 1;
    }
    const std::string store = dataFolder.filePath(QStringLiteral("Client.mdb")).toStdString();
    if (!CreateSampleStore(store)) {
        std::fprintf(stderr, "korvane-screenshot: cannot create the sample Client.mdb\n");
        return 1;
    }

    // The daily log, the settings and the store in the data folder, as the program has them.
    TServiceCore core(ServiceKind(DoorlockKind), folder, folder);
    TOptionValues values = core.DoorlockSettings().Values();
    values.PortName = simPort.toStdString();
    values.AgentNum = "12";
    values.HotelNum = "34";
    core.DoorlockSettings().SetValues(values);
    TSysOptionValues system = core.SystemSettings().Values();
    system.DoorlockPortNo = FreePort();
    system.AllowedPeers = "127.0.0.1"; // an installation that lists its PMS: no warning in the picture
    system.SaveDoorlockRecord = true;
    core.SystemSettings().SetValues(system);
    core.MakeParts(); // the encoder on the simulator
    // The pictures show the windows as a display does: painted, although offscreen.
    SetHeadlessDisplayForTesting(false);

    bool saved = true;
    {
        TMainForm mainForm(core);
        mainForm.resize(980, 560);
        if (const std::string error = core.Start(); !error.empty()) {
            std::fprintf(stderr, "korvane-screenshot: %s\n", error.c_str());
            saved = false;
        } else if (!ShowFrontDeskMorning(mainForm, system.DoorlockPortNo, clock)) {
            std::fprintf(stderr, "korvane-screenshot: the requests were not all handled\n");
            saved = false;
        }
        saved = Save(mainForm, output, "main-window.png") && saved;
        core.Stop();
    }
    {
        TOptionForm optionForm(core.DoorlockSettings(), {});
        saved = Save(optionForm, output, "option-form.png") && saved;
    }
    {
        TDoorlockTestForm testForm(core.CardOperations(), core.Encoders().Doorlock());
        saved = Save(testForm, output, "doorlock-test-form.png") && saved;
    }

    {
        TCardRecordsForm recordsForm(nullptr, store, true);
        for (int i = 0; i < 500 && recordsForm.Busy(); ++i) {
            QApplication::processEvents();
            QThread::msleep(10);
        }
        saved = Save(recordsForm, output, "card-records-form.png") && saved;
    }

    sim.kill();
    sim.waitForFinished();
    return saved ? 0 : 1;
}
