// SPDX-License-Identifier: Apache-2.0
#include "tests/packaging/ServiceSupport.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// A temporary file for a child's output, removed with the object.
class TOutputFile {
public:
    // mkstemp replaces the trailing XXXXXX of pattern in place, so the path is taken from pattern
    // only after it succeeds; a throw here skips the destructor, and nothing is unlinked.
    TOutputFile() {
        std::string pattern = (fs::temp_directory_path() / "korvane-output-XXXXXX").string();
        FFd = ::mkstemp(pattern.data());
        if (FFd < 0) {
            throw std::runtime_error("mkstemp failed");
        }
        FPath = pattern;
    }
    // RunProgram reads Text() while both files still exist; they are closed and removed only when
    // the objects go out of scope.
    ~TOutputFile() {
        ::close(FFd);
        ::unlink(FPath.c_str());
    }
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;
    int Fd() const { return FFd; }
    // Reads by path rather than through FFd, so the offset the child moved by writing does not
    // matter.
    std::string Text() const { return ReadFileText(FPath); }

private:
    std::string FPath;
    int FFd = -1;
};

// "%Y-%m-%d" always gives ten characters plus the terminator, which fits the 16-byte buffer;
// localtime_r makes it the local calendar date.
std::string DateText(std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// The extension must be exactly ".LOG", case included; directory_iterator throws if the folder
// does not exist.
bool HasLogFile(const std::string& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".LOG") {
            return true;
        }
    }
    return false;
}

} // namespace

// Forks: the child applies env, reads /dev/null and writes to two temporary files, while the
// parent polls for its end. On timeout the child is killed with SIGKILL and reaped, and ExitCode
// stays -1; the captured output is returned either way.
TProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                       const TEnvironment& env, std::chrono::milliseconds timeout) {
    TOutputFile out;
    TOutputFile err;
    // Built before the fork so that the child only has to collect pointers into it.
    std::vector<std::string> argvStrings{program};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // Applied in the child only, so the test process's own environment never changes.
        for (const auto& [name, value] : env) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        // execv does not search PATH, so program must be a path; exit code 127 tells that the exec
        // itself failed.
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out.Fd(), 1);
        ::dup2(err.Fd(), 2);
        std::vector<char*> argv;
        argv.reserve(argvStrings.size() + 1);
        for (std::string& arg : argvStrings) {
            // execv wants non-const char*; the strings live until the exec replaces the process.
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    TProgramRun run;
    int status = 0;
    // With WNOHANG, waitpid returns the pid only once the child has ended, so WaitFor keeps
    // polling until then or the timeout.
    const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    if (ended) {
        // A child that ends by a signal gets 128 plus its number, so one ended by SIGTERM (15)
        // gives 143.
        run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    run.Out = out.Text();
    run.Err = err.Text();
    return run;
}

// The name is appended without a separator, so folder must end with one. The address is zeroed,
// and a path as long as sun_path is refused because it would leave no room for the terminating
// zero.
TNotifySocket::TNotifySocket(const std::string& folder) : FPath(folder + "notify.sock") {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (FPath.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long: " + FPath);
    }
    std::copy(FPath.begin(), FPath.end(), address.sun_path);
    FFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // bind creates the socket file; the destructor unlinks it again.
    if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot bind the notification socket " + FPath);
    }
}

TNotifySocket::~TNotifySocket() {
    ::close(FFd);
    ::unlink(FPath.c_str());
}

bool TNotifySocket::ReceiveOne(std::chrono::milliseconds timeout) {
    pollfd poller{FFd, POLLIN, 0};
    // Returns false when nothing arrives in time or poll fails.
    if (::poll(&poller, 1, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    char buffer[4096];
    // One recv takes one datagram; a notification longer than 4096 bytes would be cut off.
    const ssize_t received = ::recv(FFd, buffer, sizeof buffer, 0);
    if (received < 0) {
        return false;
    }
    FMessages.emplace_back(buffer, static_cast<std::size_t>(received));
    return true;
}

// Messages received in earlier waits count too, so a part that has already arrived returns true at
// once. ReceiveOne's result is ignored because the loop checks Received again.
bool TNotifySocket::WaitFor(const std::string& part, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Received(part)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return false;
        }
        ReceiveOne(left);
    }
    return true;
}

// ReceiveOne waits for the whole remaining time, so this collects every message until the deadline
// and ends early only when none comes before it.
void TNotifySocket::Drain(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms || !ReceiveOne(left)) {
            return;
        }
    }
}

bool TNotifySocket::Received(const std::string& part) const {
    return std::any_of(FMessages.begin(), FMessages.end(),
                       [&](const std::string& message) { return message.find(part) != std::string::npos; });
}

std::string TNotifySocket::AllMessages() const {
    std::string all;
    for (const std::string& message : FMessages) {
        all += (all.empty() ? "" : " | ") + message;
    }
    return all;
}

std::string Today() {
    return DateText(std::time(nullptr));
}

std::string Tomorrow() {
    // Twenty-four hours on from now, converted to a local date.
    return DateText(std::time(nullptr) + std::time_t{24} * 60 * 60);
}

// Order matters: the client database and encoder-sim come first, then korvaned, whose readiness,
// card issue, status, card, database record and log folder are checked before it is stopped.
void ExpectServiceRunWithReadiness(const std::string& programFolder) {
    TTempDataFolder data;
    const std::string logs = data.File("logs/");
    const std::string encoder = data.File("encoder/");
    fs::create_directory(logs);
    fs::create_directory(encoder);
    const int port = FreeTcpPort();
    WriteFileText(data.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                                               "\r\n[DoorlockOption]\r\nAgentNum=1\r\nHotelNum=1\r\n"
                                               "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n");
    const TProgramRun made = RunProgram(programFolder + "/make-client-db", {data.File("Client.mdb")});
    ASSERT_EQ(made.ExitCode, 0) << made.Err;

    TChildProcess sim;
    sim.Start(programFolder + "/encoder-sim",
              {"--port", encoder + "COM1", "--card-file", encoder + "card.hex", "--events",
               encoder + "events.log", "--blank-card"},
              {}, data.File("encoder-sim.out"));
    // korvaned is started only once encoder-sim has created its port, which it finds through
    // ICREADER_PORT_DIR.
    ASSERT_TRUE(WaitFor([&] { return FileExists(encoder + "COM1"); }, 10000ms))
        << ReadFileText(data.File("encoder-sim.out"));

    TNotifySocket notify(data.Path());
    TChildProcess korvane;
    // The program the service units run: korvaned, no window and no Qt.
    korvane.Start(
        programFolder + "/korvaned", {},
        {{"KORVANE_LOG_DIR", logs}, {"ICREADER_PORT_DIR", encoder}, {"NOTIFY_SOCKET", notify.Path()}},
        data.File("korvane.out"));
    const auto output = [&] {
        return ReadFileText(data.File("korvane.out")) + "\nnotify: " + notify.AllMessages();
    };

    ASSERT_TRUE(notify.WaitFor("READY=1")) << output();
    // Connecting right after READY=1 proves that readiness was reported only once the listener
    // accepted.
    const int probe = ConnectLoopback(port);
    EXPECT_GE(probe, 0) << "READY=1 came before the port accepts";
    if (probe >= 0) {
        ::close(probe);
    }
    EXPECT_TRUE(notify.Received("STATUS=Listening on port " + std::to_string(port))) << output();

    WriteFileText(data.File("issue.xml"),
                  "<IssueCardRequest type=\"IssueCard\"><RequestID/><RegisterId>R-1</RegisterId>"
                  "<BuildingCode>00</BuildingCode><FloorCode>01</FloorCode><RoomNo>01</RoomNo>"
                  "<GuestName>张三</GuestName><CheckInDate>" +
                      Today() +
                      "</CheckInDate><CheckInTime>14:00</CheckInTime>"
                      "<CheckOutDate>" +
                      Tomorrow() +
                      "</CheckOutDate><CheckOutTime>12:00</CheckOutTime>"
                      "<IsCopy>0</IsCopy></IssueCardRequest>");
    const TProgramRun sent =
        RunProgram(programFolder + "/pms-send", {"--port", std::to_string(port), data.File("issue.xml")});
    EXPECT_EQ(sent.ExitCode, 0) << sent.Err << output();
    EXPECT_NE(sent.Out.find("<ResultCode>200</ResultCode><ResultMessage>发卡成功</ResultMessage>"),
              std::string::npos)
        << sent.Out;
    // The card operation reaches the notification socket as a status; waiting for it ensures the
    // STATUS check that follows sees the updated line.
    EXPECT_TRUE(notify.WaitFor("IssueCard 200 发卡成功")) << output();
    EXPECT_TRUE(
        notify.Received("STATUS=Listening on port " + std::to_string(port) + "; last card operation "))
        << output();
    EXPECT_FALSE(ReadFileText(encoder + "card.hex").empty()) << "the card was written on the encoder";
    EXPECT_EQ(QueryDb(data.File("Client.mdb"), "select count(*) from T_IssueCardRecord"),
              (std::vector<std::vector<std::string>>{{"1"}}));
    EXPECT_TRUE(HasLogFile(logs)) << "the daily log goes to KORVANE_LOG_DIR";
    EXPECT_FALSE(HasLogFile(data.Path())) << "and not to the data folder";

    EXPECT_EQ(korvane.Stop(SIGTERM), 0) << output();
    EXPECT_TRUE(notify.WaitFor("STOPPING=1", 5000ms)) << output();
    // Exactly one READY=1 across the whole run: issuing the card must not make the service report
    // readiness again.
    EXPECT_EQ(std::count_if(
                  notify.Messages().begin(), notify.Messages().end(),
                  [](const std::string& message) { return message.find("READY=1") != std::string::npos; }),
              1)
        << output();
    // encoder-sim is stopped only after korvaned, so the port stays present until the service has
    // ended.
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

} // namespace testsupport
