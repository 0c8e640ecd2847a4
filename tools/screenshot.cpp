// korvane-screenshot: renders the main window and the door lock dialogs offscreen
// and saves them as PNG files for the documentation (tools/screenshots.sh runs it).
//
//   QT_QPA_PLATFORM=offscreen korvane-screenshot OUTPUT_FOLDER
//
// Everything runs in a temporary data folder with a fixed clock, so the pictures
// do not change from one run to the next.

#include "base/DateTimeUnit.h"
#include "base/MessageDlgUnit.h"
#include "base/ProgramOptionsUnit.h"
#include "encoder/DoorlockTestFormUnit.h"
#include "encoder/KorvaneUnit.h"
#include "records/CardRecordsFormUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/OptionFormUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/ActivityViewUnit.h"
#include "shell/BaseDoorlockUnit.h"
#include "shell/InterfaceKindUnit.h"
#include "shell/LogFileUnit.h"
#include "shell/MainFormUnit.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFontDatabase>
#include <QTemporaryDir>
#include <QThread>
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

// What a morning at the front desk shows: issues, reads, a failure with its reason.
void ShowSampleActivity(TMainForm& form, TDateTime now) {
    struct TSample {
        int SecondsAgo;
        const char* Type;
        const char* Room;
        bool Succeeded;
        const char* Result;
        std::int64_t CardNo;
        int DurationMs;
        const char* Reason;
    };
    const TSample samples[] = {
        {620, "IssueCard", "0103", true, "200 发卡成功", 8061501030615, 412, ""},
        {540, "IssueCard", "0108", true, "200 发卡成功", 8061501080615, 398, ""},
        {431, "ReadCard", "", true, "200 读卡成功", 8061501080615, 155, ""},
        {305, "IssueCard", "0112", false, "500 发卡失败", 0, 2214, "编码器没有应答 (/dev/ttyS2)"},
        {290, "IssueCard", "0112", true, "200 发卡成功", 8061501120615, 420, ""},
        {120, "ReadCard", "", false, "500 读卡失败", 0, 163, "编码器上没有卡或卡无法读取"},
        {45, "EraseCard", "", true, "200 注销卡成功", 0, 3, ""},
        {12, "IssueCard", "0205", true, "200 发卡成功", 8061502050615, 405, ""},
    };
    for (const TSample& sample : samples) {
        TActivityRecord record;
        record.Time = now - sample.SecondsAgo / 86400.0;
        record.Peer = "192.168.1.20:" + std::to_string(50110 + sample.SecondsAgo % 97);
        record.RequestType = sample.Type;
        record.Room = sample.Room;
        record.Succeeded = sample.Succeeded;
        record.Result = sample.Result;
        record.CardNo = ActivityCardNo(sample.CardNo);
        record.DurationMs = sample.DurationMs;
        record.Reason = sample.Reason;
        record.CardsIssued = sample.Succeeded && std::string(sample.Type) == "IssueCard" ? 1 : 0;
        form.InfoView()->AddActivity(record);
    }
    // The rows reach the view with its next flush.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (form.ActivityModel()->rowCount() < static_cast<int>(std::size(samples)) &&
           std::chrono::steady_clock::now() < until) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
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
    // The pictures show the windows as a display does: painted, although offscreen.
    SetHeadlessDisplayForTesting(false);

    bool saved = true;
    {
        TMainForm mainForm;
        MainForm = &mainForm;
        mainForm.resize(980, 560);
        ShowSampleActivity(mainForm, now);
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

    {
        const std::string store = dataFolder.filePath(QStringLiteral("Client.mdb")).toStdString();
        if (!CreateSampleStore(store)) {
            std::fprintf(stderr, "korvane-screenshot: cannot create the sample Client.mdb\n");
            return 1;
        }
        TCardRecordsForm recordsForm(nullptr, store, true);
        for (int i = 0; i < 500 && recordsForm.Busy(); ++i) {
            QApplication::processEvents();
            QThread::msleep(10);
        }
        saved = Save(recordsForm, output, "card-records-form.png") && saved;
    }

    DoorlockDevice = nullptr;
    SystemSettings = nullptr;
    DoorlockSettings = nullptr;
    LogFile = nullptr;
    return saved ? 0 : 1;
}
