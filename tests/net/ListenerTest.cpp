// SPDX-License-Identifier: Apache-2.0
// The request listener in-process, with a handler that answers what it got.

#include "net/ListenerUnit.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace testsupport;

// Answers "got:" + the request; "throw" makes it fail before answering; "slow"
// keeps it busy until released.
struct TProbe {
    std::mutex Lock;
    std::vector<std::string> Requests;
    std::set<pid_t> HandlerThreads; // kernel thread ids, never reused while the test runs
    std::atomic<bool> SlowStarted{false};
    std::atomic<bool> SlowFinished{false};
};

class TProbeHandler : public TMessageHandler {
public:
    explicit TProbeHandler(TProbe& probe) : TMessageHandler(nullptr), FProbe(probe) {}
    void HandleMessage(TConnection& connection, const std::string& request) override {
        {
            std::lock_guard lock(FProbe.Lock);
            FProbe.Requests.push_back(request);
            FProbe.HandlerThreads.insert(::gettid());
        }
        if (request == "throw") {
            throw std::runtime_error("handler failed");
        }
        if (request == "slow") {
            FProbe.SlowStarted = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            FProbe.SlowFinished = true;
        }
        connection.Write("got:" + request + std::string(1, '\0'));
    }

private:
    TProbe& FProbe;
};

class ListenerTest : public ::testing::Test {
protected:
    ListenerTest() : FServer([this] { return std::make_unique<TProbeHandler>(FProbe); }) { FServer.Start(0); }

    std::string Nul(const std::string& text) { return text + std::string(1, '\0'); }
    std::vector<std::string> Requests() {
        std::lock_guard lock(FProbe.Lock);
        return FProbe.Requests;
    }

    TProbe FProbe;
    TTcpServer FServer;
};

int Connect(int port) {
    return ConnectLoopback(port);
}

// Whatever arrives until the peer closes; nothing when the connection was reset.
std::optional<std::string> ReadToClose(int fd) {
    std::string received;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            return received;
        }
        if (n < 0) {
            return received.empty() ? std::nullopt : std::optional<std::string>(received);
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

TEST_F(ListenerTest, HandsTheStrictlyDecodedBytesBeforeTheNulToTheHandler) {
    struct TCase {
        const char* Name;
        std::string Sent;
        std::optional<std::string> Answer;
    };
    const TCase cases[] = {
        {"plain", Nul("<a/>"), std::string("got:<a/>")},
        {"bytes after the NUL", Nul("first") + "second" + Nul("third"), std::string("got:first")},
        {"empty request", Nul(""), std::string("got:")},
        {"invalid UTF-8 gives the empty request", Nul("ab\xC0\xAF"), std::string("got:")},
        {"UTF-8 text", Nul("房间"), std::string("got:房间")},
        {"16384 bytes", Nul(std::string(16384, 'a')), "got:" + std::string(16384, 'a')},
        {"16385 bytes", Nul(std::string(16385, 'a')), std::nullopt},
        {"handler fails", Nul("throw"), std::nullopt},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(Exchange(FServer.Port(), c.Sent), c.Answer) << c.Name;
    }
    EXPECT_EQ(Requests().size(), std::size(cases) - 1) << "the over-long request reaches no handler";
}

TEST_F(ListenerTest, IdleConnectionsCostNoThread) {
    // No connection yet: the test's own threads and the listener's I/O thread.
    const std::size_t baseline = ThreadCount();
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = Connect(FServer.Port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, "<", 1, MSG_NOSIGNAL), 1);
        idle.push_back(fd);
    }
    // Served while all of them wait: the listener is not blocked by them.
    EXPECT_EQ(Exchange(FServer.Port(), Nul("busy")), "got:busy");
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == baseline; })) << ThreadCount() << " vs " << baseline;
    for (const int fd : idle) {
        ::close(fd);
    }
}

TEST_F(ListenerTest, AHandlerThreadThatAnsweredServesTheRequestsThatFollow) {
    const std::size_t baseline = ThreadCount();
    constexpr int Requests = 10;
    for (int i = 0; i < Requests; ++i) {
        const std::string request = std::to_string(i);
        ASSERT_EQ(Exchange(FServer.Port(), Nul(request)), "got:" + request);
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the thread is waiting again by now
    }
    {
        std::lock_guard lock(FProbe.Lock);
        // One thread per request would be ten; a late waiter may cost a second one now and then.
        EXPECT_LT(FProbe.HandlerThreads.size(), static_cast<std::size_t>(Requests) / 2);
    }
    // A waiting thread is no running request: Stop ends it, and it ends by itself before long.
    EXPECT_GT(ThreadCount(), baseline);
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == baseline; })) << ThreadCount() << " vs " << baseline;
    EXPECT_EQ(Exchange(FServer.Port(), Nul("again")), "got:again");
    FServer.Stop();
    // The I/O thread ended too.
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == baseline - 1; }))
        << ThreadCount() << " vs " << baseline;
}

TEST_F(ListenerTest, StopClosesIdleConnectionsAndLetsRunningHandlersAnswer) {
    const int idle = Connect(FServer.Port());
    ASSERT_GE(idle, 0);
    ASSERT_EQ(::send(idle, "<Req", 4, MSG_NOSIGNAL), 4);
    const int busy = Connect(FServer.Port());
    ASSERT_GE(busy, 0);
    ASSERT_EQ(::send(busy, "slow", 5, MSG_NOSIGNAL), 5);
    ASSERT_TRUE(WaitFor([&] { return FProbe.SlowStarted.load(); }));

    FServer.Stop();
    EXPECT_TRUE(FProbe.SlowFinished);
    EXPECT_FALSE(FServer.Active());
    EXPECT_EQ(ReadToClose(idle).value_or(""), "");
    EXPECT_EQ(ReadToClose(busy), Nul("got:slow")) << "the running request's answer goes out before the close";
    EXPECT_LT(Connect(FServer.Port()), 0);
    ::close(idle);
    ::close(busy);
}

TEST_F(ListenerTest, PortInUseFailsToStartAndLeavesTheServerInactive) {
    TTcpServer second([this] { return std::make_unique<TProbeHandler>(FProbe); });
    try {
        second.Start(FServer.Port());
        FAIL() << "bound a port already listened on";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::address_in_use);
        EXPECT_NE(std::string(error.what()).find(std::to_string(FServer.Port())), std::string::npos);
    }
    EXPECT_FALSE(second.Active());
    EXPECT_EQ(Exchange(FServer.Port(), Nul("still")), "got:still");
}
