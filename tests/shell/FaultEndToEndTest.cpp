// SPDX-License-Identifier: Apache-2.0
// Korvane end to end under the faults a hotel meets: the real program, encoder-sim
// and a real Client.mdb, each fault caused for real (a slow or stalled encoder, a
// second program on the port, the card taken away, another connection holding the
// database's write lock, a read-only file or folder for an unprivileged Korvane, a
// missing file, a full tmpfs). For every case a stream of card issues runs while
// the fault comes and goes, and:
//   - every "200" answer's card lies on the encoder when the answer arrives;
//   - every request's issue record is in Client.mdb, once, after the fault has
//     cleared (directly or through the spool), and a copy carries the room's latest
//     new-card time;
//   - each warning of the case reaches the operator once when it starts and once
//     when it ends, and no other warning does;
//   - the daily log holds whole lines only, and Korvane ends cleanly.

#include "encoder/CardLayoutUnit.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <regex>
#include <sqlite3.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

const char* const StartLine = "门锁接口监听服务器已经启动...";

// The operator warnings: what starts and what ends each.
struct TWarning {
    const char* Name;
    const char* Starts;
    const char* Ends;
};
const TWarning Warnings[] = {
    {"encoder silent", "编码器没有及时应答", "编码器恢复应答"},
    {"encoder busy", "编码器端口被其他程序占用", "编码器端口已释放"},
    {"store", "房间记录库无法写入", "房间记录库恢复写入"},
    {"spool", "条记录等待写入房间记录库", "暂存记录已全部写入房间记录库"},
    {"spool file", "暂存文件无法写入", "暂存文件恢复写入"},
    {"daily log", "日志文件无法写入", "日志文件恢复写入"},
};

int CountOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// A second connection holding the database's write lock, as a backup program does.
class TWriteLock {
public:
    explicit TWriteLock(const std::string& db) {
        if (sqlite3_open_v2(db.c_str(), &FDb, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(FDb, "begin exclusive", nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot lock " + db);
        }
    }
    ~TWriteLock() {
        sqlite3_exec(FDb, "commit", nullptr, nullptr, nullptr);
        sqlite3_close(FDb);
    }

private:
    sqlite3* FDb = nullptr;
};

// A second program holding the encoder's port, the way the driver claims it.
class TPortHolder {
public:
    explicit TPortHolder(const std::string& port) {
        FFd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (FFd < 0 || ::flock(FFd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(FFd, TIOCEXCL) != 0) {
            throw std::runtime_error("cannot claim " + port);
        }
    }
    ~TPortHolder() {
        ::ioctl(FFd, TIOCNXCL);
        ::close(FFd);
    }

private:
    int FFd = -1;
};

struct TRequest {
    std::string RegisterId;
    std::string Room; // two digits; building 00, floor 01
    bool Copy = false;
};

// New cards for four rooms and a copy of each, the copies after the new cards.
const TRequest Stream[] = {
    {"R1", "01", false}, {"R2", "02", false}, {"R3", "03", false}, {"R4", "01", true},
    {"R5", "04", false}, {"R6", "02", true},  {"R7", "03", true},  {"R8", "04", true},
};

// "yyyy-mm-dd" of tomorrow, by the real clock these runs keep.
std::string Tomorrow() {
    const std::time_t when = std::time(nullptr) + std::time_t{24} * 60 * 60;
    std::tm parts{};
    localtime_r(&when, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

std::string IssueRequest(const TRequest& r, const std::string& guest) {
    return "<IssueCardRequest type=\"IssueCard\"><RequestID/><RegisterId>" + r.RegisterId +
           "</RegisterId><BuildingCode>00</BuildingCode><FloorCode>01</FloorCode><RoomNo>" + r.Room +
           "</RoomNo><GuestName>" + guest +
           "</GuestName><CheckInDate>2026-12-16</CheckInDate><CheckInTime>14:00</CheckInTime>"
           // A stay that is over gets no card.
           "<CheckOutDate>" +
           Tomorrow() + "</CheckOutDate><CheckOutTime>12:00</CheckOutTime><IsCopy>" + (r.Copy ? "1" : "0") +
           "</IsCopy></IssueCardRequest>";
}

std::string Field(const std::string& xml, const std::string& name) {
    const auto start = xml.find("<" + name + ">");
    const auto end = xml.find("</" + name + ">");
    if (start == std::string::npos || end == std::string::npos) {
        return {};
    }
    return xml.substr(start + name.size() + 2, end - start - name.size() - 2);
}

class TFaultRun;

struct TFaultCase {
    const char* Name;
    bool Unprivileged = false; // Korvane and the encoder run as the unprivileged user
    bool OnSmallDisk = false;  // the data folder is a small tmpfs
    bool WithDb = true;        // Client.mdb exists at start
    int TimeLimitMs = 5000;    // the driver's
    TEncoderSimOptions Sim{};
    int InjectBefore = -1; // request index before which the fault comes (-1: present from the start)
    int ClearBefore = 6;   // request index before which it goes
    std::vector<std::string> Expected{}; // warnings of the case
    bool WritesUnknown = false;          // some writes end with the outcome unknown
    int RecordsFrom = 0; // the records of requests before it went with a file the fault took away
    std::function<void(TFaultRun&)> Prepare{}, Inject{}, Clear{};
};

// One Korvane, its encoder and its data folder, for one case.
class TFaultRun {
public:
    explicit TFaultRun(const TFaultCase& c) : FCase(c) {
        if (c.OnSmallDisk) {
            FDisk = std::make_unique<TSmallFileSystem>(8 * 1024 * 1024);
            FData = FDisk->Path();
        } else {
            FData = FFolder.Path() + "data/";
            std::filesystem::create_directory(FData);
        }
        ::chmod(FFolder.Path().c_str(), 0755); // the unprivileged user passes through
        FPort = FreeTcpPort();
        WriteFileText(FData + "Option.ini",
                      "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FPort) +
                          "\r\n[DoorlockOption]\r\nAgentNum=1\r\nHotelNum=1\r\n"
                          "DelayMinutes=0\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n");
        if (c.WithDb) {
            CreateClientDb(Db());
        }
        if (c.Unprivileged) {
            GiveToUnprivileged(FData);
            if (c.WithDb) {
                GiveToUnprivileged(Db());
            }
        }
        StartSim(c.Sim);
        if (c.Prepare) {
            c.Prepare(*this);
        }
    }
    ~TFaultRun() {
        if (FKorvane.Running()) {
            FKorvane.Stop(SIGKILL);
        }
    }

    void StartSim(TEncoderSimOptions options) {
        FSim.reset();
        options.Unprivileged = FCase.Unprivileged;
        FSim = std::make_unique<TEncoderSim>(FFolder.Path(), "COM1", options);
    }

    void StartKorvane() {
        std::vector<std::string> args;
        std::string program = BinDir() + "/Korvane";
        if (FCase.Unprivileged) {
            args = CommandAsUnprivileged(program, {});
            program = args.front();
            args.erase(args.begin());
        }
        std::string asanOptions = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
        FKorvane.Start(program, args,
                       {{"KORVANE_HOME", FData},
                        {"ICREADER_PORT_DIR", FSim->PortFolder()},
                        {"ICREADER_TIMEOUT_MS", std::to_string(FCase.TimeLimitMs)},
                        {"QT_QPA_PLATFORM", "offscreen"},
                        {"ASAN_OPTIONS", asanOptions}},
                       Output());
        if (!WaitFor([&] { return CountOf(ReadFileText(Output()), StartLine) > 0 || !FKorvane.Running(); },
                     30000ms) ||
            !FKorvane.Running()) {
            throw std::runtime_error("Korvane did not start: " + ReadFileText(Output()));
        }
        // The start line comes just before the listener opens its port.
        const bool listening = WaitFor(
            [&] {
                const int fd = ConnectLoopback(FPort, 1000ms);
                if (fd >= 0) {
                    ::close(fd);
                }
                return fd >= 0;
            },
            30000ms);
        if (!listening) {
            throw std::runtime_error("Korvane does not listen: " + ReadFileText(Output()));
        }
    }

    // Exit code of an orderly shutdown.
    int StopKorvane() { return FKorvane.Stop(SIGTERM, 30000ms); }

    std::string Db() const { return FData + "Client.mdb"; }
    std::string Spool() const { return FData + "StoreSpool.txt"; }
    const std::string& Data() const { return FData; }
    std::string Output() const { return FFolder.File("korvane.out"); }
    std::string KorvaneOutput() const { return ReadFileText(Output()); }
    std::string DailyLog() const {
        for (const auto& entry : std::filesystem::directory_iterator(FData)) {
            if (entry.path().extension() == ".LOG") {
                return ReadFileText(entry.path().string());
            }
        }
        return {};
    }
    int Port() const { return FPort; }
    TEncoderSim& Sim() { return *FSim; }
    TSmallFileSystem& Disk() { return *FDisk; }
    TChildProcess& Korvane() { return FKorvane; }
    std::unique_ptr<TWriteLock> Lock;
    std::unique_ptr<TPortHolder> Holder;

private:
    const TFaultCase& FCase;
    TTempDataFolder FFolder;
    std::unique_ptr<TSmallFileSystem> FDisk;
    std::string FData;
    int FPort = 0;
    std::unique_ptr<TEncoderSim> FSim;
    TChildProcess FKorvane;
};

void PrintTo(const TFaultCase& c, std::ostream* out) {
    *out << c.Name;
}

std::string CaseName(const testing::TestParamInfo<TFaultCase>& info) {
    std::string name = info.param.Name;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

// The last whole second of the wall clock, to tell a copy's own time from its room's.
std::time_t Second() {
    return std::time(nullptr);
}

class FaultEndToEnd : public ::testing::TestWithParam<TFaultCase> {};

TEST_P(FaultEndToEnd, NeverAWrongCardNeverASilentLoss) {
    const TFaultCase& c = GetParam();
    TFaultRun run(c);
    run.StartKorvane();

    struct TServed {
        TRequest Request;
        std::string Code;
        std::string CardNo;
    };
    std::vector<TServed> served;
    std::size_t lastWriteEvent = 0;
    std::map<std::string, std::time_t> newCardSecond;
    for (std::size_t i = 0; i < std::size(Stream); ++i) {
        const TRequest& request = Stream[i];
        SCOPED_TRACE(request.RegisterId);
        if (static_cast<int>(i) == c.InjectBefore && c.Inject) {
            c.Inject(run);
        }
        if (static_cast<int>(i) == c.ClearBefore && c.Clear) {
            c.Clear(run);
        }
        // A copy in another second than its room's new card, so that the time it carries tells where it came
        // from.
        if (request.Copy && newCardSecond.count(request.Room) != 0) {
            WaitFor([&] { return Second() > newCardSecond[request.Room]; }, 3000ms);
        }
        const auto answer =
            Exchange(run.Port(), IssueRequest(request, "客人" + request.RegisterId) + '\0', 60000ms);
        ASSERT_TRUE(answer.has_value()) << run.KorvaneOutput();
        const std::string code = Field(*answer, "ResultCode");
        const std::string cardNo = Field(*answer, "CardNo");
        ASSERT_TRUE(code == "200" || code == "500") << *answer;
        if (!request.Copy && code == "200") {
            newCardSecond[request.Room] = Second();
        }
        if (code == "200") {
            // The card on the encoder now is this request's: its room, written after the last one answered.
            const std::string card = run.Sim().Card();
            ASSERT_GE(card.size(), 20u);
            EXPECT_EQ(CardBuilding(card), 0);
            EXPECT_EQ(CardFloor(card), 1);
            EXPECT_EQ(CardRoom(card), std::stoi(request.Room));
            const auto events = run.Sim().Events();
            const auto at = std::find(events.rbegin(), events.rend(), "write " + card);
            ASSERT_NE(at, events.rend()) << "the card on the encoder was never written";
            const std::size_t index = static_cast<std::size_t>(events.rend() - at);
            EXPECT_GT(index, lastWriteEvent) << "a card answered before";
            lastWriteEvent = index;
            EXPECT_EQ(cardNo.substr(0, 3), "1" + request.Room); // 00 01 room yymmdd, leading zeros gone
        } else {
            EXPECT_EQ(cardNo, "0");
        }
        served.push_back({request, code, cardNo});
    }
    if (static_cast<int>(std::size(Stream)) <= c.ClearBefore && c.Clear) {
        c.Clear(run);
    }

    // Once the fault has gone, the spool drains by itself.
    ASSERT_TRUE(WaitFor(
        [&] {
            return !FileExists(run.Spool()) &&
                   CountOf(run.KorvaneOutput(), "等待写入") == CountOf(run.KorvaneOutput(), "已全部写入");
        },
        30000ms))
        << run.KorvaneOutput();
    const int successes = static_cast<int>(
        std::count_if(served.begin(), served.end(), [](const TServed& s) { return s.Code == "200"; }));
    EXPECT_GE(successes, 2);
    EXPECT_EQ(run.StopKorvane(), 0) << run.KorvaneOutput();
    EXPECT_EQ(QueryDb(run.Db(), "pragma integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));

    // Every request's record, once, with what it was answered; copies with their room's latest new-card time.
    std::map<std::string, std::string> roomTime;
    for (const TServed& s : served) {
        SCOPED_TRACE(s.Request.RegisterId);
        if (&s - served.data() < c.RecordsFrom) {
            continue;
        }
        const auto rows =
            QueryDb(run.Db(), "select CardNo, RoomNo, LastCheckInTime, IsCopy from T_IssueCardRecord "
                              "where RegisterId = '" +
                                  s.Request.RegisterId + "'");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], s.CardNo);
        EXPECT_EQ(rows[0][1], "0001" + s.Request.Room);
        EXPECT_EQ(rows[0][3], s.Request.Copy ? "1" : "0");
        if (!s.Request.Copy && s.Code == "200") {
            roomTime[s.Request.Room] = rows[0][2];
        }
        if (s.Request.Copy && roomTime.count(s.Request.Room) != 0) {
            EXPECT_EQ(rows[0][2], roomTime[s.Request.Room])
                << "a copy must carry its room's latest new-card time";
        }
    }
    for (const auto& [room, time] : roomTime) {
        EXPECT_EQ(QueryDb(run.Db(), "select LastCheckInTime from T_Room where RoomNo = '0001" + room + "'"),
                  (std::vector<std::vector<std::string>>{{time}}));
    }

    // The warnings of the case, each once when it started and once when it ended; no other. The start-up
    // check tells the truth about a store fault present from the start.
    const std::string output = run.KorvaneOutput();
    const bool storeFaultAtStart =
        c.InjectBefore < 0 && std::find(c.Expected.begin(), c.Expected.end(), "store") != c.Expected.end();
    EXPECT_EQ(CountOf(output, "房间记录库可写"), storeFaultAtStart ? 0 : 1) << output;
    for (const TWarning& w : Warnings) {
        SCOPED_TRACE(w.Name);
        const bool expected = std::find(c.Expected.begin(), c.Expected.end(), w.Name) != c.Expected.end();
        EXPECT_EQ(CountOf(output, w.Starts), expected ? 1 : 0) << output;
        EXPECT_EQ(CountOf(output, w.Ends), expected ? 1 : 0) << output;
        if (expected) {
            EXPECT_LT(output.find(w.Starts), output.find(w.Ends));
        }
    }

    // The daily log: whole lines only, the PMS's request after its received line; an
    // unknown outcome said as such.
    const std::string log = run.DailyLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
    const std::regex stamped(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} .*)");
    std::size_t start = 0;
    for (std::size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = log.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(line, stamped) || line.rfind("<IssueCardRequest ", 0) == 0) << line;
    }
    if (c.WritesUnknown) {
        EXPECT_GE(CountOf(log, "写卡结果未知"), 1);
    } else {
        EXPECT_EQ(CountOf(log, "写卡结果未知"), 0);
    }
}

// clang-format off
const TFaultCase FaultCases[] = {
    {.Name = "encoder latency above the driver's limit", .TimeLimitMs = 600, .InjectBefore = 2, .ClearBefore = 4,
     .Expected = {"encoder silent"}, .WritesUnknown = true,
     .Inject = [](TFaultRun& run) { run.StartSim({.LatencyMs = 1500}); },
     .Clear = [](TFaultRun& run) { run.StartSim({}); }},
    // Two commands (beep, write) per request: the encoder stalls at the third request.
    {.Name = "encoder stalls in the middle of the stream", .TimeLimitMs = 600, .Sim = {.StallMs = 4000, .StallAfter = 4},
     .Expected = {"encoder silent"}, .WritesUnknown = true},
    {.Name = "a second program on the encoder port", .InjectBefore = 2, .ClearBefore = 4,
     .Expected = {"encoder busy"},
     .Inject = [](TFaultRun& run) { run.Holder = std::make_unique<TPortHolder>(run.Sim().PortPath()); },
     .Clear = [](TFaultRun& run) { run.Holder.reset(); }},
    {.Name = "the card taken away", .InjectBefore = 2, .ClearBefore = 4,
     .Inject = [](TFaultRun& run) { run.Sim().RemoveCard(); },
     .Clear = [](TFaultRun& run) { run.Sim().LayBlankCard(); }},
    {.Name = "Client.mdb locked by another connection", .InjectBefore = 2, .ClearBefore = 6,
     .Expected = {"store", "spool"},
     .Inject = [](TFaultRun& run) { run.Lock = std::make_unique<TWriteLock>(run.Db()); },
     .Clear = [](TFaultRun& run) { run.Lock.reset(); }},
    {.Name = "Client.mdb read-only", .Unprivileged = true, .ClearBefore = 6,
     .Expected = {"store", "spool"},
     .Prepare = [](TFaultRun& run) { ::chmod(run.Db().c_str(), 0444); },
     .Clear = [](TFaultRun& run) { ::chmod(run.Db().c_str(), 0644); }},
    // The file taken away or changed under a running Korvane: noticed before the next write, and healed
    // without a restart once a store file is back.
    {.Name = "Client.mdb deleted while Korvane runs", .InjectBefore = 2, .ClearBefore = 6,
     .Expected = {"store", "spool"}, .RecordsFrom = 2,
     .Inject = [](TFaultRun& run) { std::filesystem::remove(run.Db()); },
     .Clear = [](TFaultRun& run) { CreateClientDb(run.Db()); }},
    // Put back before the next copy: a copy meanwhile could not read its room's time from a file that is away.
    {.Name = "Client.mdb renamed while Korvane runs", .InjectBefore = 2, .ClearBefore = 3,
     .Expected = {"store", "spool"},
     .Inject = [](TFaultRun& run) { std::filesystem::rename(run.Db(), run.Db() + ".moved"); },
     .Clear = [](TFaultRun& run) { std::filesystem::rename(run.Db() + ".moved", run.Db()); }},
    {.Name = "Client.mdb replaced by another database", .InjectBefore = 2,
     .Expected = {"store", "spool"}, .RecordsFrom = 2,
     .Inject = [](TFaultRun& run) {
         CreateClientDb(run.Db() + ".other");
         std::filesystem::rename(run.Db() + ".other", run.Db());
     }},
    {.Name = "Client.mdb made read-only while Korvane runs", .Unprivileged = true, .InjectBefore = 2, .ClearBefore = 6,
     .Expected = {"store", "spool"},
     .Inject = [](TFaultRun& run) { ::chmod(run.Db().c_str(), 0444); },
     .Clear = [](TFaultRun& run) { ::chmod(run.Db().c_str(), 0644); }},
    {.Name = "Client.mdb missing", .WithDb = false, .ClearBefore = 6,
     .Expected = {"store", "spool"},
     .Clear = [](TFaultRun& run) { CreateClientDb(run.Db()); }},
    {.Name = "a full file system", .OnSmallDisk = true, .InjectBefore = 2, .ClearBefore = 6,
     .Expected = {"store", "spool", "spool file", "daily log"},
     .Inject = [](TFaultRun& run) {
         // The two requests so far have logged their last line.
         WaitFor([&] { return CountOf(run.DailyLog(), "完成一次操作") >= 2; });
         // A whole line that ends the daily log at a page boundary: the page's rest would take a few more.
         for (const auto& entry : std::filesystem::directory_iterator(run.Data()))
             if (entry.path().extension() == ".LOG") {
                 const auto size = std::filesystem::file_size(entry.path());
                 const std::size_t rest = 4096 - size % 4096;
                 const std::size_t pad = rest < 24 ? rest + 4096 : rest;
                 std::ofstream out(entry.path(), std::ios::binary | std::ios::app);
                 out << "2000-01-01 00:00:00 " << std::string(pad - 22, '-') << "\r\n";
             }
         run.Disk().Fill();
     },
     .Clear = [](TFaultRun& run) { run.Disk().Free(); }},
    {.Name = "the data folder read-only", .Unprivileged = true, .ClearBefore = 6,
     .Expected = {"store", "spool", "spool file", "daily log"},
     .Prepare = [](TFaultRun& run) { ASSERT_EQ(::chown(run.Data().c_str(), 0, 0), 0); },
     .Clear = [](TFaultRun& run) { GiveToUnprivileged(run.Data()); }},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Faults, FaultEndToEnd, ::testing::ValuesIn(FaultCases), CaseName);

// Korvane killed while records wait in the spool, then started again: nothing lost, nothing twice.
TEST(FaultRestart, AKillWithAFullSpoolLosesNothingAndStoresNothingTwice) {
    const TFaultCase c{.Name = "kill"};
    TFaultRun run(c);
    run.StartKorvane();
    ASSERT_TRUE(Exchange(run.Port(), IssueRequest({"K0", "01", false}, "客人") + '\0', 60000ms).has_value());
    run.Lock = std::make_unique<TWriteLock>(run.Db());

    // A stream from another thread; the kill comes while it runs.
    std::atomic<int> answered{0};
    std::vector<std::string> answers(12);
    auto stream = std::async(std::launch::async, [&] {
        for (int i = 1; i <= 12; ++i) {
            // New cards for rooms 02 and 03, every third request a copy for room 01.
            const char* const rooms[] = {"01", "02", "03"};
            std::string registerId = "K";
            registerId += std::to_string(i); // not "K" + ...: a GCC 12 -Wrestrict false positive
            const TRequest request{registerId, rooms[i % 3 == 0 ? 0 : i % 3], i % 3 == 0};
            try {
                const auto answer = Exchange(run.Port(), IssueRequest(request, "客人") + '\0', 60000ms);
                if (!answer) {
                    return;
                }
                answers[static_cast<std::size_t>(i - 1)] = Field(*answer, "ResultCode");
                ++answered;
            } catch (const std::exception&) {
                return; // the server is gone
            }
        }
    });
    ASSERT_TRUE(WaitFor([&] { return answered >= 5; }, 60000ms));
    ASSERT_TRUE(FileExists(run.Spool()));
    run.Korvane().Stop(SIGKILL);
    stream.wait();
    run.Lock.reset();
    ASSERT_TRUE(FileExists(run.Spool())) << "the spool survives the kill";

    run.StartKorvane();
    ASSERT_TRUE(WaitFor([&] { return !FileExists(run.Spool()); }, 30000ms)) << run.KorvaneOutput();
    EXPECT_EQ(run.StopKorvane(), 0);
    for (int i = 1; i <= 12; ++i) {
        SCOPED_TRACE(i);
        const auto count = QueryDb(run.Db(), "select count(*) from T_IssueCardRecord where RegisterId = 'K" +
                                                 std::to_string(i) + "'");
        if (!answers[static_cast<std::size_t>(i - 1)].empty()) {
            EXPECT_EQ(count, (std::vector<std::vector<std::string>>{{"1"}})) << "answered, so stored once";
        } else {
            EXPECT_TRUE(count[0][0] == "0" || count[0][0] == "1") << "never twice";
        }
    }
    EXPECT_GE(answered.load(), 5);
}

} // namespace
