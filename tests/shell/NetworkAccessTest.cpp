// SPDX-License-Identifier: Apache-2.0
// Network access as a PMS and a foreign host see it: the real programs, headless,
// in a temporary data folder, spoken to on loopback. Other addresses of
// 127.0.0.0/8 play foreign hosts (the client socket is bound to one before it
// connects); ::1 plays an IPv6 host where the machine has it.

#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace testsupport;

const std::string EraseRequest = "<Request type=\"EraseCard\"/>";
const std::string Erased = "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                           "<ResultMessage>注销卡成功 </ResultMessage><CardNo>0</CardNo></DoorResponse>";
const std::string OpenWarning = "AllowedPeers in [SysOption] of Option.ini is empty";

int CountOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

std::string Refused(const std::string& peer, const std::string& reason) {
    return " Refused a connection from " + peer + ": " + reason + "\r\n";
}

// Whether ::1 can be used on this machine (a kernel without IPv6 has no socket for it).
bool HasIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A listening socket on the port in the kernel's tables; no connection is made,
// so no refusal is provoked.
bool Listening(int port) {
    char hexPort[8];
    std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(ReadFileText(table));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == hexPort) {
                return true;
            }
        }
    }
    return false;
}

// CPU time (user + system) the process has used so far.
std::chrono::milliseconds CpuTime(int pid) {
    const std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2)); // the name may hold blanks
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoll(field);
        }
        if (i == 15) {
            stime = std::stoll(field);
        }
    }
    return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Threads of the process.
std::size_t ThreadCount(int pid) {
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
         !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

struct TKindSetup {
    std::string Program;
    std::string PortKey;
};
const TKindSetup DoorlockKind{"Korvane", "DoorlockPortNo"};
const TKindSetup PoliceKind{"KorvanePolice", "PolicePortNo"};
const TKindSetup MemberKind{"KorvaneMember", "MemberPortNo"};
const TKindSetup DoorlockServiceKind{"korvaned", "DoorlockPortNo"}; // the service's headless program

// One interface server program with its own data folder and port.
class TServer {
public:
    // sysOption: further lines of [SysOption], each ending with CR LF.
    explicit TServer(const std::string& sysOption, const TKindSetup& kind = DoorlockKind,
                     int openFileLimit = 0)
        : FPort(FreeTcpPort()) {
        WriteFileText(FFolder.File("Option.ini"),
                      "[SysOption]\r\n" + kind.PortKey + "=" + std::to_string(FPort) + "\r\n" + sysOption);
        TChildSetup setup;
        setup.Env = {{"KORVANE_HOME", FFolder.Path()}, {"QT_QPA_PLATFORM", "offscreen"}};
        setup.OutputFile = FFolder.File("stdout.txt");
        setup.ErrorFile = FFolder.File("stderr.txt");
        setup.OpenFileLimit = openFileLimit;
        if (openFileLimit > 0) {
            // UBSan's dynamic type check probes memory through a pipe: with no descriptor
            // left it reports every first check of a type as an invalid object. In the
            // sanitizer build those reports are noted, not fatal, while descriptors are short.
            setup.Env["UBSAN_OPTIONS"] = "print_stacktrace=0:halt_on_error=0";
        }
        FProcess.Start(BinDir() + "/" + kind.Program, {}, setup);
        // The start line stands before the listener starts or fails.
        if (!WaitFor(
                [this] {
                    return Output().find("监听服务器已经启动") != std::string::npos || !FProcess.Running();
                },
                20000ms)) {
            throw std::runtime_error(kind.Program + " did not start: " + Output() + Errors());
        }
    }
    // Every server that listened ends with an orderly shutdown.
    ~TServer() {
        if (!FProcess.Running()) {
            return;
        }
        const int exitCode = FProcess.Stop(SIGTERM);
        if (FExpectListening && exitCode != 0) {
            ADD_FAILURE() << "ended with " << exitCode << ": " << Errors();
        }
    }
    TServer(const TServer&) = delete;
    TServer& operator=(const TServer&) = delete;

    void WaitListening() const {
        if (!WaitFor([this] { return Listening(FPort); }, 10000ms)) {
            throw std::runtime_error("nothing listens: " + Output() + Errors());
        }
    }
    // Waits until the window's first paints have started the threads they need
    // (the thread count holds for 300 ms): a thread started while descriptors are
    // short would end the process, and no test means that.
    void WaitSettled() const {
        std::size_t last = 0;
        int steady = 0;
        WaitFor([&] {
            const std::size_t now = ThreadCount(Pid());
            steady = now == last ? steady + 1 : 0;
            last = now;
            return steady >= 30;
        });
    }
    // For a server whose listener must not start: its error text, or "" after the time limit.
    std::string StartError(const std::string& part) {
        FExpectListening = false;
        WaitFor([&] { return Errors().find(part) != std::string::npos || !FProcess.Running(); });
        return Errors();
    }

    int Port() const { return FPort; }
    int Pid() const { return FProcess.Pid(); }
    std::string Output() const { return ReadFileText(FFolder.File("stdout.txt")); }
    std::string Errors() const { return ReadFileText(FFolder.File("stderr.txt")); }
    std::string Log() const {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(FFolder.Path())) {
            if (entry.path().extension() == ".LOG") {
                text += ReadFileText(entry.path().string());
            }
        }
        return text;
    }

    // One request from a local address to an address of the server; the answer,
    // or nothing when the server closed without one. A hang fails the test.
    std::optional<std::string> Ask(const std::string& from, const std::string& request = EraseRequest,
                                   const std::string& to = {}) const {
        const std::string server = !to.empty()                           ? to
                                   : from.find(':') != std::string::npos ? "::1"
                                                                         : "127.0.0.1";
        const int fd = ConnectTcp(server, FPort, from, 5000ms);
        if (fd < 0) {
            throw std::runtime_error("cannot connect from " + from + " to " + server + ": " +
                                     std::strerror(errno));
        }
        return ExchangeOn(fd, request + std::string(1, '\0'));
    }
    bool Served(const std::string& from) const { return Ask(from) == Erased; }

private:
    TTempDataFolder FFolder;
    int FPort;
    TChildProcess FProcess;
    bool FExpectListening = true;
};

// An open connection stopped in the middle of its request.
class TIdleClient {
public:
    TIdleClient(const std::string& from, int port) : FFd(ConnectTcp("127.0.0.1", port, from, 5000ms)) {
        if (FFd < 0 || ::send(FFd, "<Req", 4, MSG_NOSIGNAL) != 4) {
            throw std::runtime_error("idle client from " + from + " failed: " + std::strerror(errno));
        }
    }
    ~TIdleClient() { Close(); }
    TIdleClient(const TIdleClient&) = delete;
    TIdleClient& operator=(const TIdleClient&) = delete;

    void Close() {
        if (FFd >= 0) {
            ::close(FFd);
        }
        FFd = -1;
    }
    // The server closed this connection within the time.
    bool ClosedByServer(std::chrono::milliseconds within) const {
        pollfd entry{FFd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(within.count())) != 1) {
            return false;
        }
        char byte = 0;
        return ::recv(FFd, &byte, 1, MSG_DONTWAIT) <= 0;
    }

private:
    int FFd;
};

struct TProbe {
    const char* From;
    bool Served;
};

struct TListCase {
    const char* Name;
    std::string SysOption;
    std::vector<TProbe> Probes; // the first one is served
    bool Warns;                 // the start-up warning of an empty list
};

// Asks from each probe's address, then checks the answers, one refusal line
// per refused address and the start-up warning.
void CheckListCase(const TListCase& c) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(c.Probes.front().Served);
    TServer server(c.SysOption);
    server.WaitListening();
    for (const TProbe& probe : c.Probes) {
        EXPECT_EQ(server.Ask(probe.From), probe.Served ? std::optional<std::string>(Erased) : std::nullopt)
            << probe.From;
    }
    // Accepted after the refusals, so their lines already stand.
    EXPECT_TRUE(server.Served(c.Probes.front().From));
    const std::string log = server.Log();
    for (const TProbe& probe : c.Probes) {
        EXPECT_EQ(CountOf(log, Refused(probe.From, "not in AllowedPeers")), probe.Served ? 0 : 1) << log;
    }
    if (c.Warns) {
        EXPECT_TRUE(WaitFor([&] { return CountOf(server.Errors(), OpenWarning) > 0; })) << server.Errors();
    }
    EXPECT_EQ(CountOf(server.Errors(), OpenWarning), c.Warns ? 1 : 0) << server.Errors();
    EXPECT_EQ(server.Output().find(OpenWarning), std::string::npos) << "the warning goes to standard error";
    EXPECT_EQ(log.find(OpenWarning), std::string::npos) << "the daily log keeps its lines";
}

} // namespace

TEST(NetworkAccess, AllowedPeersDecideWhoIsServed) {
    const TListCase cases[] = {
        {"single address", "AllowedPeers=127.0.0.1\r\n", {{"127.0.0.1", true}, {"127.0.0.2", false}}, false},
        {"CIDR range",
         "AllowedPeers=127.0.0.4/30\r\n",
         {{"127.0.0.5", true}, {"127.0.0.7", true}, {"127.0.0.8", false}, {"127.0.0.1", false}},
         false},
        {"IPv4-mapped entry",
         "AllowedPeers=::ffff:127.0.0.2\r\n",
         {{"127.0.0.2", true}, {"127.0.0.3", false}},
         false},
        {"several entries",
         "AllowedPeers= 127.0.0.2 ,127.0.0.8/29, fe80::/10\r\n",
         {{"127.0.0.2", true}, {"127.0.0.9", true}, {"127.0.0.3", false}},
         false},
        {"empty list", "AllowedPeers=\r\n", {{"127.0.0.1", true}, {"127.0.0.2", true}}, true},
        {"no key", "", {{"127.0.0.3", true}}, true},
    };
    for (const TListCase& c : cases) {
        CheckListCase(c);
    }
}

// On a dual-stack listener an IPv4 peer arrives as ::ffff:a.b.c.d and still
// matches its IPv4 entry.
TEST(NetworkAccess, Ipv6AndMappedPeersOnADualStackListener) {
    if (!HasIpv6Loopback()) {
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1); the IPv6 cases cannot run";
    }
    const TListCase cases[] = {
        {"IPv6 range",
         "ListenAddress=::\r\nAllowedPeers=::/127\r\n",
         {{"::1", true}, {"127.0.0.1", false}},
         false},
        {"mapped peer, IPv4 entry",
         "ListenAddress=::\r\nAllowedPeers=127.0.0.2\r\n",
         {{"127.0.0.2", true}, {"::1", false}, {"127.0.0.1", false}},
         false},
        {"both families",
         "ListenAddress=::\r\nAllowedPeers=::1, 127.0.0.0/31\r\n",
         {{"::1", true}, {"127.0.0.1", true}, {"127.0.0.2", false}},
         false},
    };
    for (const TListCase& c : cases) {
        CheckListCase(c);
    }
}

TEST(NetworkAccess, UnreadableSettingStopsTheListenerWithTheReason) {
    std::string longList;
    for (int i = 0; longList.size() < 2100; ++i) {
        longList += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ", ";
    }
    const struct {
        std::string SysOption;
        const char* Reason;
    } cases[] = {
        {"AllowedPeers=127.0.0.1, 300.1.2.3\r\n", "AllowedPeers entry \"300.1.2.3\""},
        {"AllowedPeers=127.0.0.1,,127.0.0.2\r\n", "AllowedPeers has an empty entry"},
        {"AllowedPeers=10.0.0.0/33\r\n", "the prefix length of an IPv4 range is 0 to 32"},
        {"ListenAddress=localhost\r\n", "ListenAddress \"localhost\" is not an IPv4 or IPv6 address"},
        {"MaxConnectionsPerPeer=-1\r\n", "MaxConnectionsPerPeer in [SysOption] must be 0 (no limit) or more"},
        // Cut by the settings file, the list could end in a different address.
        {"AllowedPeers=" + longList + "127.0.0.1\r\n", "may have been cut"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Reason);
        TServer server(c.SysOption);
        EXPECT_NE(server.StartError(c.Reason).find(c.Reason), std::string::npos) << server.Errors();
        EXPECT_FALSE(Listening(server.Port()));
        EXPECT_LT(ConnectTcp("127.0.0.1", server.Port()), 0);
        EXPECT_EQ(server.Errors().find(OpenWarning), std::string::npos);
    }
}

TEST(NetworkAccess, ListenAddressBindsThatAddressOnly) {
    {
        TServer server("ListenAddress=127.0.0.1\r\nAllowedPeers=127.0.0.0/8\r\n");
        server.WaitListening();
        EXPECT_EQ(server.Ask("127.0.0.1"), Erased);
        const int fd = ConnectTcp("127.0.0.2", server.Port(), "127.0.0.1");
        const int error = errno;
        EXPECT_LT(fd, 0);
        EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);
    }
    {
        // Without it every local IPv4 address is bound: the same connection gets through.
        TServer server("AllowedPeers=127.0.0.0/8\r\n");
        server.WaitListening();
        EXPECT_EQ(server.Ask("127.0.0.1", EraseRequest, "127.0.0.2"), Erased);
    }
    if (HasIpv6Loopback()) {
        TServer server("ListenAddress=::1\r\nAllowedPeers=::1\r\n");
        server.WaitListening();
        EXPECT_EQ(server.Ask("::1"), Erased);
        const int fd = ConnectTcp("127.0.0.1", server.Port());
        const int error = errno;
        EXPECT_LT(fd, 0);
        EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);
    }
}

// Within a minute the same foreign host gets one line however often it tries.
TEST(NetworkAccess, RefusalIsLoggedOncePerPeerPerMinute) {
    TServer server("AllowedPeers=127.0.0.1\r\n");
    server.WaitListening();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(server.Ask("127.0.0.2"), std::nullopt);
        EXPECT_EQ(server.Ask("127.0.0.3"), std::nullopt);
    }
    // Accepted after the refusals, so their lines already stand.
    EXPECT_TRUE(server.Served("127.0.0.1"));
    const std::string log = server.Log();
    EXPECT_EQ(CountOf(log, Refused("127.0.0.2", "not in AllowedPeers")), 1) << log;
    EXPECT_EQ(CountOf(log, Refused("127.0.0.3", "not in AllowedPeers")), 1) << log;
    EXPECT_EQ(CountOf(log, "Refused"), 2) << log;
    // Nothing of a refused peer reaches a handler.
    EXPECT_EQ(CountOf(log, "收到消息"), 1) << log;
}

TEST(NetworkAccess, ConnectionLimitsRefuseAtOnceAndServeTheOthers) {
    TServer server("MaxConnections=3\r\nMaxConnectionsPerPeer=2\r\nAllowedPeers=127.0.0.0/8\r\n");
    server.WaitListening();

    // A peer at its own limit is refused; the listener accepts in order, so the
    // idle connections are counted before the next one is checked.
    TIdleClient first("127.0.0.2", server.Port());
    TIdleClient second("127.0.0.2", server.Port());
    EXPECT_EQ(server.Ask("127.0.0.2"), std::nullopt);
    // All places taken: another peer is refused as well.
    TIdleClient third("127.0.0.3", server.Port());
    EXPECT_EQ(server.Ask("127.0.0.4"), std::nullopt);
    EXPECT_FALSE(first.ClosedByServer(0ms));

    // A place comes free: another peer is served while 127.0.0.2 is still at its limit.
    third.Close();
    EXPECT_TRUE(WaitFor([&] { return server.Served("127.0.0.4"); }));
    EXPECT_EQ(server.Ask("127.0.0.2"), std::nullopt);
    first.Close();
    EXPECT_TRUE(WaitFor([&] { return server.Served("127.0.0.2"); }));

    const std::string log = server.Log();
    EXPECT_EQ(CountOf(log, Refused("127.0.0.2", "MaxConnectionsPerPeer (2) reached for this address")), 1)
        << log;
    EXPECT_EQ(CountOf(log, Refused("127.0.0.4", "MaxConnections (3) reached")), 1) << log;
}

// With every descriptor in use the listener still accepts and closes each new
// connection through its reserve, logs the accept error once, does not spin, and
// serves again once descriptors are free: the window program and the service's.
TEST(NetworkAccess, DescriptorShortageRefusesWithoutSpinningAndRecovers) {
    for (const TKindSetup& kind : {DoorlockKind, DoorlockServiceKind}) {
        SCOPED_TRACE(kind.Program);
        TServer server("AllowedPeers=127.0.0.1\r\nMaxConnections=0\r\nMaxConnectionsPerPeer=0\r\n", kind, 40);
        server.WaitListening();
        ASSERT_TRUE(server.Served("127.0.0.1"));
        server.WaitSettled();

        std::vector<std::unique_ptr<TIdleClient>> idle;
        idle.reserve(48);
        for (int i = 0; i < 48; ++i) {
            idle.push_back(std::make_unique<TIdleClient>("127.0.0.1", server.Port()));
        }
        ASSERT_TRUE(WaitFor([&] {
            return server.Log().find("out of file descriptors") != std::string::npos;
        })) << server.Log();
        // The waiting connections are closed one after the other, at once.
        std::this_thread::sleep_for(200ms);
        int closed = 0;
        for (const auto& client : idle) {
            closed += client->ClosedByServer(0ms) ? 1 : 0;
        }
        EXPECT_GT(closed, 0);
        EXPECT_LT(closed, 48) << "the descriptors below the limit hold connections: " << server.Errors();

        // Refusals, not hangs, while short; the process sleeps meanwhile.
        const auto cpuBefore = CpuTime(server.Pid());
        const auto wallBefore = std::chrono::steady_clock::now();
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(server.Ask("127.0.0.1"), std::nullopt);
            std::this_thread::sleep_for(200ms);
        }
        const auto cpuUsed = CpuTime(server.Pid()) - cpuBefore;
        const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - wallBefore);
        // A listener that spins takes a core; waiting and five refusals take a few per cent.
        EXPECT_LT(cpuUsed * 4, wall) << cpuUsed.count() << " ms of CPU in " << wall.count()
                                     << " ms: spinning";

        idle.clear();
        EXPECT_TRUE(WaitFor([&] { return server.Served("127.0.0.1"); }));
        const std::string log = server.Log();
        EXPECT_EQ(CountOf(log, "Accepting a connection failed: Too many open files"), 1) << log;
        EXPECT_EQ(CountOf(log, Refused("127.0.0.1", "out of file descriptors")), 1) << log;
    }
}

// One HTTP request on a new connection to the API port: the whole answer, "" when the
// server closed without one. A hang fails the test.
std::string AskApi(int port) {
    const int fd = ConnectTcp("127.0.0.1", port, {}, 5000ms);
    if (fd < 0) {
        throw std::runtime_error(std::string("cannot connect to the API: ") + std::strerror(errno));
    }
    const std::string request = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 5000) != 1) {
            ::close(fd);
            throw std::runtime_error("the API neither answered nor closed within 5 s");
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// The API server of the service shares the listener's rule: with every descriptor in
// use a new connection is closed at once, one line is logged, and requests are
// served again once descriptors are free.
TEST(NetworkAccess, ApiDescriptorShortageRefusesAtOnceAndRecovers) {
    const int apiPort = FreeTcpPort();
    TServer server("AllowedPeers=127.0.0.1\r\n[ApiOption]\r\nEnabled=1\r\nPort=" + std::to_string(apiPort) +
                       "\r\n",
                   DoorlockServiceKind, 40);
    server.WaitListening();
    ASSERT_TRUE(WaitFor([&] { return Listening(apiPort); })) << server.Errors();
    ASSERT_EQ(AskApi(apiPort).rfind("HTTP/1.1 ", 0), 0u);
    server.WaitSettled();

    std::vector<int> idle;
    for (int i = 0; i < 48; ++i) {
        const int fd = ConnectTcp("127.0.0.1", apiPort, {}, 5000ms);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::send(fd, "GET /", 5, MSG_NOSIGNAL), 5);
        idle.push_back(fd);
    }
    const auto closeIdle = [&] {
        for (const int fd : idle) {
            ::close(fd);
        }
        idle.clear();
    };
    if (!WaitFor([&] { return server.Log().find("out of file descriptors") != std::string::npos; })) {
        closeIdle();
        FAIL() << server.Log() << server.Errors();
    }
    // Closed at once, without an answer, not left in the accept queue.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(AskApi(apiPort), "");
    }
    closeIdle();
    EXPECT_TRUE(WaitFor([&] { return AskApi(apiPort).rfind("HTTP/1.1 ", 0) == 0; }));
    const std::string log = server.Log();
    EXPECT_EQ(CountOf(log, "API: Accepting a connection failed: Too many open files"), 1) << log;
    EXPECT_EQ(CountOf(log, "API refused a connection from 127.0.0.1: out of file descriptors"), 1) << log;
}

TEST(NetworkAccess, RequestTimeoutClosesASlowSenderAndSparesAPromptOne) {
    TServer server("RequestTimeoutSeconds=1\r\nAllowedPeers=127.0.0.1\r\n");
    server.WaitListening();

    const auto start = std::chrono::steady_clock::now();
    const int slow = ConnectTcp("127.0.0.1", server.Port(), {}, 5000ms);
    ASSERT_GE(slow, 0);
    const int prompt = ConnectTcp("127.0.0.1", server.Port(), {}, 5000ms);
    ASSERT_GE(prompt, 0);
    // The prompt one completes its request within the time, after a pause of its own.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ExchangeOn(prompt, EraseRequest + std::string(1, '\0')), Erased);

    // The slow one sends a byte every 100 ms, for up to 5 s, and never completes its request.
    const std::string request = "<Request type=\"EraseCard\"" + std::string(23, ' ');
    bool closed = false;
    for (std::size_t i = 0; i < request.size() && !closed; ++i) {
        if (::send(slow, &request[i], 1, MSG_NOSIGNAL) != 1) {
            closed = true;
            break;
        }
        pollfd entry{slow, POLLIN, 0};
        if (::poll(&entry, 1, 100) == 1) {
            char byte = 0;
            closed = ::recv(slow, &byte, 1, 0) <= 0;
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ::close(slow);
    EXPECT_TRUE(closed) << "a slow sender is still served after " << request.size() * 100 << " ms";
    EXPECT_GE(elapsed, 900ms) << "closed before its time";
    EXPECT_EQ(CountOf(server.Log(), "收到消息"), 1);
}

// The Option.ini that Korvane's own tools write first lets this machine in and nobody else.
TEST(NetworkAccess, FirstOptionIniStartsClosed) {
    const std::string first = ReadFileText(SourceDir() + "/tools/first-Option.ini");
    const std::string header = "[SysOption]\r\n";
    ASSERT_EQ(first.rfind(header, 0), 0u) << first;
    EXPECT_NE(first.find("\r\n; "), std::string::npos) << "a comment line";
    EXPECT_NE(first.find("Add the PMS's address"), std::string::npos);
    TServer server(first.substr(header.size()));
    server.WaitListening();
    EXPECT_EQ(server.Ask("127.0.0.2"), std::nullopt);
    EXPECT_TRUE(server.Served("127.0.0.1"));
    EXPECT_EQ(server.Errors().find(OpenWarning), std::string::npos);
}

TEST(NetworkAccess, PoliceAndMemberKindsRefuseForeignPeers) {
    const struct {
        TKindSetup Kind;
        const char* Request;
        const char* AnswerStart;
    } cases[] = {
        {PoliceKind, "<Request type=\"Guest\"/>", "<PoliceResponse>"},
        {MemberKind, "<R type=\"ReadMemberCard\"><a/><b>1</b></R>", "<DoorResponse>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Kind.Program);
        TServer server("AllowedPeers=127.0.0.1\r\n", c.Kind);
        server.WaitListening();
        EXPECT_EQ(server.Ask("127.0.0.2", c.Request), std::nullopt);
        const std::optional<std::string> answer = server.Ask("127.0.0.1", c.Request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->rfind(c.AnswerStart, 0), 0u) << *answer;
        EXPECT_EQ(CountOf(server.Log(), Refused("127.0.0.2", "not in AllowedPeers")), 1) << server.Log();
        EXPECT_EQ(server.Errors().find(OpenWarning), std::string::npos);
    }
    // Open to anyone, the police kind says what is at stake.
    TServer open("", PoliceKind);
    open.WaitListening();
    EXPECT_TRUE(WaitFor([&] { return open.Errors().find(OpenWarning) != std::string::npos; }))
        << open.Errors();
    EXPECT_NE(open.Errors().find("guest's identity"), std::string::npos) << open.Errors();
}
