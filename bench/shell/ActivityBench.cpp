// SPDX-License-Identifier: Apache-2.0
// korvane-activity-bench: a burst of PMS requests answered by the door lock kind's
// service core with the main window's activity view attached, against the bare
// listener with the same handler and no view;
// and the card records reader over a large Client.mdb. Run by hand offscreen:
//
//   QT_QPA_PLATFORM=offscreen korvane-activity-bench [REQUESTS] [RECORDS]
//
// Figures in docs/PERFORMANCE.md.

#include "base/ProgramOptionsUnit.h"
#include "core/ServiceCoreUnit.h"
#include "doorlock/DoorlockMessageHandlerUnit.h"
#include "log/LogFileUnit.h"
#include "net/ListenerUnit.h"
#include "records/CardRecordReaderUnit.h"
#include "records/PortEncoderUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/ActivityViewUnit.h"
#include "shell/MainFormUnit.h"

#include <QApplication>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string Request = std::string("<Request type=\"ReadCard\"/>") + '\0';

// One exchange: connect, send, read up to the NUL; false on any failure.
bool Exchange(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, Request.data(), Request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Request.size());
    char buffer[512];
    bool answered = false;
    while (ok && !answered) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        answered = std::string(buffer, static_cast<std::size_t>(n)).find('\0') != std::string::npos;
    }
    ::close(fd);
    return answered;
}

// The burst from clients threads while the main thread keeps the window's event loop going.
double Burst(std::uint16_t port, int requests, int clients) {
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::thread burst([&] {
        std::vector<std::thread> threads;
        threads.reserve(static_cast<std::size_t>(clients));
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&] {
                while (next.fetch_add(1) < requests) {
                    if (!Exchange(port)) {
                        ++failed;
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        done = true;
    });
    while (!done) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    burst.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed > 0) {
        std::fprintf(stderr, "%d requests unanswered\n", failed.load());
    }
    return seconds;
}

// A port free right now: a listener on any port, stopped again.
int FreePort() {
    TTcpServer probe([] { return std::unique_ptr<TMessageHandler>(); });
    probe.Start(0);
    const int port = probe.Port();
    probe.Stop();
    return port;
}

double ReaderSeconds(const std::string& db, int records) {
    sqlite3* handle = nullptr;
    const std::string sql =
        "CREATE TABLE T_IssueCardRecord (Id INTEGER PRIMARY KEY AUTOINCREMENT, RegisterId TEXT, CardNo TEXT, "
        "RoomNo TEXT, CardType INTEGER, LastCheckInTime TEXT, CheckInTime TEXT, CheckOutTime TEXT, IsCopy "
        "INTEGER, GuestName TEXT, OpratingTime TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(records) +
        ") INSERT INTO T_IssueCardRecord (RegisterId, CardNo, RoomNo, CardType, IsCopy, GuestName, "
        "OpratingTime) SELECT printf('R%06d', i), printf('%d', 100000000 + i), printf('%04d', i % 900), 1, "
        "0, "
        "printf('客人%06d', i), printf('20%02d-%02d-%02d 10:00:00', 10 + i / 40000, i / 3000 % 12 + 1, "
        "i % 28 + 1) FROM n;";
    if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK ||
        sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(handle);
        return -1;
    }
    sqlite3_close(handle);
    // What opening the dialog does: count, first page, days.
    const auto start = Clock::now();
    TCardRecordReader reader(db);
    const TCardRecordFilter filter;
    reader.Count(filter);
    reader.Page(filter, {}, 0, 100);
    reader.IssuedPerDay(filter);
    const double open = std::chrono::duration<double>(Clock::now() - start).count();
    return open;
}

} // namespace

namespace {

const TProgramInfo Program{"korvane-activity-bench", "[REQUESTS] [RECORDS]",
                           "A burst of PMS requests answered with the main window's activity view "
                           "attached,\nagainst the bare listener, and the card records reader over a large "
                           "Client.mdb.\nRun offscreen (QT_QPA_PLATFORM=offscreen).\n",
                           "", false};

} // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> exitCode = StandardOptionIn(Program, argc, argv)) {
        return *exitCode;
    }
    const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int records = argc > 2 ? std::atoi(argv[2]) : 100000;
    constexpr int Clients = 8;
    QApplication app(argc, argv);
    QTemporaryDir folder;
    ::setenv("KORVANE_HOME", folder.path().toLocal8Bit().constData(), 1);

    const std::string dataFolder = folder.path().toStdString() + "/";

    // Without the view: the same handler without a device, nobody to report to.
    double bare = 0;
    {
        TSysOption settings(dataFolder + "Option.ini");
        settings.Load();
        const TCardOperations operations(&settings, nullptr);
        const TEncoderRegistry encoders(nullptr, {});
        TTcpServer server([&] {
            return std::make_unique<TDoorlockMessageHandler>(nullptr, operations, encoders.Doorlock());
        });
        server.Start(0);
        Burst(server.Port(), requests / 4, Clients); // warm-up
        bare = Burst(server.Port(), requests, Clients);
    }
    // With the main window attached to the core: the view receives one record per request.
    double withView = 0;
    int rows = 0;
    {
        TServiceCore core(ServiceKind(DoorlockKind), dataFolder, dataFolder);
        TSysOptionValues values = core.SystemSettings().Values();
        values.DoorlockPortNo = FreePort();
        core.SystemSettings().SetValues(values);
        TMainForm form(core);
        if (const std::string error = core.Start(); !error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        form.show();
        const auto port = static_cast<std::uint16_t>(values.DoorlockPortNo);
        // The bursts leave the daily log out, as the run without the view has none: the
        // figure is what the view costs.
        TLogFile* const coreLog = LogFile;
        LogFile = nullptr;
        Burst(port, requests / 4, Clients); // warm-up
        withView = Burst(port, requests, Clients);
        LogFile = coreLog;
        QApplication::processEvents();
        rows = form.ActivityModel()->rowCount();
        form.hide();
        core.Stop();
    }
    std::printf("burst of %d requests, %d clients: without view %.3f s (%.0f/s), with view %.3f s (%.0f/s), "
                "%d rows kept\n",
                requests, Clients, bare, requests / bare, withView, requests / withView, rows);

    const double open = ReaderSeconds(folder.filePath(QStringLiteral("big.mdb")).toStdString(), records);
    std::printf("card records dialog over %d rows: count + first page + per day in %.3f s\n", records, open);
    return 0;
}
