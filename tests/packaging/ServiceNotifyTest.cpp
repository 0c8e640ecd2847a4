// SPDX-License-Identifier: Apache-2.0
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
#include <sys/stat.h>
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
        {"korvane-policed", "PolicePortNo", "anything", ""},
        {"korvane-memberd", "MemberPortNo", "<R type=\"ReadMemberCard\"><a/><a>0</a></R>",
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

// A HUP with a settings file that cannot be taken (here emptied) keeps the running
// settings, and the status line says so until the next reload.
TEST(ServiceNotify, AReloadThatKeepsTheSettingsSaysSoInTheStatus) {
    TTempDataFolder data;
    const int port = FreeTcpPort();
    WriteFileText(data.File("Option.ini"), "[SysOption]\r\nPolicePortNo=" + std::to_string(port) + "\r\n");
    TNotifySocket notify(data.Path());
    TChildProcess server;
    server.Start(BinDir() + "/korvane-policed", {}, {{"NOTIFY_SOCKET", notify.Path()}}, data.File("out"));
    ASSERT_TRUE(notify.WaitFor("READY=1")) << ReadFileText(data.File("out")) << notify.AllMessages();
    WriteFileText(data.File("Option.ini"), "");
    ASSERT_EQ(::kill(server.Pid(), SIGHUP), 0);
    EXPECT_TRUE(notify.WaitFor("STATUS=重新读取设置失败, 当前设置不变: Option.ini empty"))
        << notify.AllMessages();
    EXPECT_TRUE(Exchange(port, std::string("anything") + '\0').has_value());
    EXPECT_EQ(server.Stop(SIGTERM), 0) << ReadFileText(data.File("out"));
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
        {"korvaned",
         "DoorlockPortNo",
         {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}},
        {"korvane-policed",
         "PolicePortNo",
         {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}},
        {"korvane-memberd",
         "MemberPortNo",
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

// Under systemd (JOURNAL_STREAM names standard error) every standard error line
// carries its journald priority, "<4>" a warning and "<3>" an error; with standard
// error elsewhere (JOURNAL_STREAM of another stream, as a service's child may
// inherit) the lines stay plain. Headless, Qt's notes about the offscreen platform
// (propagateSizeHints(), a missing XDG_RUNTIME_DIR) never show.
TEST(ServiceNotify, StandardErrorCarriesJournalPrioritiesAndNoQtPlatformNote) {
    for (const bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "standard error is the journal's stream" : "standard error is a file");
        TTempDataFolder data;
        const std::string err = data.File("err");
        WriteFileText(err, "");
        struct stat info {};
        ASSERT_EQ(::stat(err.c_str(), &info), 0);
        const std::string stream =
            std::to_string(info.st_dev) + ":" + std::to_string(journal ? info.st_ino : info.st_ino + 1);
        TNotifySocket notify(data.Path());
        const TChildSetup setup{{{"QT_QPA_PLATFORM", "offscreen"},
                                 {"XDG_RUNTIME_DIR", ""},
                                 {"NOTIFY_SOCKET", notify.Path()},
                                 {"JOURNAL_STREAM", stream}},
                                data.File("out"),
                                err};

        // Open to every host: a warning; then a port another server holds: an error.
        const int port = FreeTcpPort();
        WriteFileText(data.File("Option.ini"),
                      "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) + "\r\n");
        TChildProcess open;
        open.Start(BinDir() + "/Korvane", {}, setup);
        ASSERT_TRUE(notify.WaitFor("READY=1")) << ReadFileText(err) << notify.AllMessages();
        EXPECT_EQ(open.Stop(SIGTERM), 0) << ReadFileText(err);
        TPortTaker taken;
        WriteFileText(data.File("Option.ini"),
                      "[SysOption]\r\nDoorlockPortNo=" + std::to_string(taken.Port()) +
                          "\r\nAllowedPeers=127.0.0.1\r\n");
        TChildProcess failing;
        failing.Start(BinDir() + "/Korvane", {}, setup);
        EXPECT_EQ(failing.Wait(15000ms), 1) << ReadFileText(err);

        const std::string text = ReadFileText(err);
        bool warningLine = false;
        bool errorLine = false;
        for (const std::string& line : Lines(text)) {
            EXPECT_EQ(line.rfind('<', 0) == 0, journal) << line;
            if (line.find("Warning: AllowedPeers") != std::string::npos) {
                warningLine = true;
                EXPECT_EQ(line.rfind(journal ? "<4>Warning: " : "Warning: ", 0), 0u) << line;
            }
            if (line.find("Could not listen on port " + std::to_string(taken.Port())) != std::string::npos) {
                errorLine = true;
                EXPECT_EQ(line.rfind(journal ? "<3>[" : "[", 0), 0u) << line;
            }
        }
        EXPECT_TRUE(warningLine) << text;
        EXPECT_TRUE(errorLine) << text;
        EXPECT_EQ(text.find("This plugin does not support"), std::string::npos) << text;
        EXPECT_EQ(text.find("QStandardPaths"), std::string::npos) << text;
        EXPECT_EQ(ReadFileText(data.File("out")).find("This plugin does not support"), std::string::npos);
    }
}
