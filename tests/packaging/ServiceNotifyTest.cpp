// The interface servers under a service manager: readiness and status through a
// fake NOTIFY_SOCKET, and a headless start whose listener cannot start.

#include "tests/packaging/ServiceSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// Holds a TCP port on every address, as another server would.
class TPortTaker {
public:
    TPortTaker() : FPort(FreeTcpPort()) {
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<std::uint16_t>(FPort));
        if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(FFd, 1) != 0) {
            throw std::runtime_error("cannot take port " + std::to_string(FPort));
        }
    }
    ~TPortTaker() { ::close(FFd); }
    TPortTaker(const TPortTaker&) = delete;
    TPortTaker& operator=(const TPortTaker&) = delete;
    int Port() const { return FPort; }

private:
    int FPort;
    int FFd = -1;
};

} // namespace

TEST(ServiceNotify, ReadyOnceListeningStatusOfTheCardOperationStoppingOnSigterm) {
    ExpectServiceRunWithReadiness(BinDir());
}

// The police and member card kinds report readiness and stopping the same way; the
// member kind's card operations update the status line. A HUP reloads, never ends them.
TEST(ServiceNotify, PoliceAndMemberKindsReportReadinessAndStopping) {
    const struct {
        const char* Program;
        const char* PortKey;
        const char* Request;
        const char* Status;
    } cases[] = {
        {"KorvanePolice", "PolicePortNo", "anything", ""},
        {"KorvaneMember", "MemberPortNo", "<R type=\"ReadMemberCard\"><a/><a>0</a></R>",
         "; last card operation "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Program);
        TTempDataFolder data;
        const int port = FreeTcpPort();
        WriteFileText(data.File("Option.ini"),
                      std::string("[SysOption]\r\n") + c.PortKey + "=" + std::to_string(port) + "\r\n");
        TNotifySocket notify(data.Path());
        TChildProcess server;
        server.Start(BinDir() + "/" + c.Program, {},
                     {{"QT_QPA_PLATFORM", "offscreen"}, {"NOTIFY_SOCKET", notify.Path()}}, data.File("out"));
        ASSERT_TRUE(notify.WaitFor("READY=1")) << ReadFileText(data.File("out")) << notify.AllMessages();
        EXPECT_TRUE(notify.Received("STATUS=Listening on port " + std::to_string(port)))
            << notify.AllMessages();
        // A HUP reads the settings again: reloading, ready again, and still serving.
        ASSERT_EQ(::kill(server.Pid(), SIGHUP), 0);
        ASSERT_TRUE(notify.WaitFor("RELOADING=1")) << notify.AllMessages();
        const auto readyAgain = [&] {
            const auto& messages = notify.Messages();
            const auto reloading = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
                return m.find("RELOADING=1") != std::string::npos;
            });
            return std::any_of(reloading, messages.end(),
                               [](const std::string& m) { return m.find("READY=1") != std::string::npos; });
        };
        for (int i = 0; i < 50 && !readyAgain(); ++i) {
            notify.Drain(100ms);
        }
        EXPECT_TRUE(readyAgain()) << notify.AllMessages();
        EXPECT_TRUE(server.Running());
        EXPECT_FALSE(notify.Received("STOPPING=1")) << notify.AllMessages();
        EXPECT_TRUE(Exchange(port, c.Request + std::string(1, '\0')).has_value());
        if (*c.Status != '\0') {
            EXPECT_TRUE(notify.WaitFor(c.Status)) << notify.AllMessages();
            EXPECT_TRUE(notify.Received("ReadMemberCard 500 读卡失败")) << notify.AllMessages();
        }
        EXPECT_EQ(server.Stop(SIGTERM), 0) << ReadFileText(data.File("out"));
        EXPECT_TRUE(notify.WaitFor("STOPPING=1", 5000ms)) << notify.AllMessages();
    }
}

// Headless nobody can click the bind error box away: the error goes to standard
// error and the run ends at once with exit code 1, never having reported READY=1.
// Without any display the program runs headless as well.
TEST(ServiceNotify, HeadlessRunWhosePortIsTakenEndsWithExitCode1) {
    const struct {
        const char* Program;
        const char* PortKey;
        TEnvironment Display;
    } cases[] = {
        {"Korvane", "DoorlockPortNo", {{"QT_QPA_PLATFORM", "offscreen"}}},
        {"KorvanePolice", "PolicePortNo", {{"QT_QPA_PLATFORM", "offscreen"}}},
        {"KorvaneMember", "MemberPortNo", {{"QT_QPA_PLATFORM", "offscreen"}}},
        {"Korvane",
         "DoorlockPortNo",
         {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Program) + (c.Display.size() > 1 ? " without a display" : " offscreen"));
        TTempDataFolder data;
        TPortTaker taken;
        const std::string port = std::to_string(taken.Port());
        WriteFileText(data.File("Option.ini"),
                      std::string("[SysOption]\r\n") + c.PortKey + "=" + port + "\r\n");
        TNotifySocket notify(data.Path());
        TEnvironment env = c.Display;
        env["NOTIFY_SOCKET"] = notify.Path();

        const TProgramRun run = RunProgram(BinDir() + "/" + c.Program, {}, env, 15000ms);
        EXPECT_EQ(run.ExitCode, 1) << run.Out << run.Err;
        EXPECT_NE(run.Err.find("Could not listen on port " + port), std::string::npos) << run.Err;
        EXPECT_NE(run.Err.find("Address already in use"), std::string::npos) << run.Err;
        notify.Drain(200ms);
        EXPECT_FALSE(notify.Received("READY=1")) << notify.AllMessages();
        EXPECT_TRUE(notify.Received("STATUS=Could not listen on port " + port)) << notify.AllMessages();
    }
}
