// SPDX-License-Identifier: Apache-2.0
// A primary with a streaming standby made by pg_basebackup, as a hotel group runs it: a
// desk on a standby spools and alarms; with several hosts and target_session_attrs=
// read-write a desk rides out the primary's stop and the standby's promotion. A commit
// whose answer is lost with its connection is stored once.

#include "base/OperatorAlarmUnit.h"
#include "log/LogFileUnit.h"
#include "records/CheckInTimeRuleUnit.h"
#include "records/DbConnectionUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/SysOptionUnit.h"
#include "tests/support/PgTestServer.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

using TRows = std::vector<std::vector<std::string>>;

// The database's URI on another server of the same cluster: host:port replaced by hosts.
std::string OnHosts(const TPgTestDatabase& db, const TPgTestServer& primary, const std::string& hosts) {
    const std::string& uri = db.Uri();
    const std::string primaryHost = "@127.0.0.1:" + primary.Port() + "/";
    const std::size_t at = uri.find(primaryHost);
    return uri.substr(0, at) + "@" + hosts + "/" + uri.substr(at + primaryHost.size());
}

// Waits up to a minute for done; false when it never came.
bool Eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// A TCP proxy between desks and a server that, once armed, loses the commit of the next
// transaction that stores a record: before the server has it (it never commits), or
// after the server answered it (it committed; the desk never hears so).
class TCommitLosingProxy {
public:
    enum class TLoss { BeforeServer, AnswerOnly };

    explicit TCommitLosingProxy(int serverPort) : FServerPort(serverPort) {
        FListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(FListen, 16) != 0 ||
            ::getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("the proxy cannot listen");
        }
        FPort = ntohs(address.sin_port);
        FAcceptor = std::thread([this] { Accept(); });
    }
    ~TCommitLosingProxy() {
        FStop = true;
        FAcceptor.join();
        for (std::thread& pump : FPumps) {
            pump.join();
        }
        ::close(FListen);
    }
    TCommitLosingProxy(const TCommitLosingProxy&) = delete;
    TCommitLosingProxy& operator=(const TCommitLosingProxy&) = delete;

    int Port() const { return FPort; }
    void Arm(TLoss loss) {
        const std::lock_guard lock(FMutex);
        FArmed = loss;
    }
    bool Lost() const { return FLost; }

private:
    static bool Readable(int socket, int milliseconds) {
        pollfd wait{socket, POLLIN, 0};
        return ::poll(&wait, 1, milliseconds) > 0;
    }

    void Accept() {
        while (!FStop) {
            if (!Readable(FListen, 100)) {
                continue;
            }
            const int client = ::accept(FListen, nullptr, nullptr);
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(FServerPort));
            if (client < 0 || server < 0 ||
                ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            FPumps.emplace_back([this, client, server] {
                Pump(client, server);
                ::close(client);
                ::close(server);
            });
        }
    }

    // Takes the armed loss.
    std::optional<TLoss> TakeLoss() {
        const std::lock_guard lock(FMutex);
        return std::exchange(FArmed, std::nullopt);
    }

    void Pump(int client, int server) {
        bool recordStored = false; // the open transaction stored a record
        char buffer[65536];
        while (!FStop) {
            pollfd sockets[2]{{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(sockets, 2, 100) <= 0) {
                continue;
            }
            for (int side = 0; side < 2; ++side) {
                if ((sockets[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                const ssize_t got = ::read(sockets[side].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    return;
                }
                const std::string_view data(buffer, static_cast<std::size_t>(got));
                if (side == 0) {
                    static constexpr std::string_view Commit("commit\0", 7);
                    recordStored =
                        recordStored || data.find("insert into T_IssueCardRecord") != std::string_view::npos;
                    if (data.find(Commit) != std::string_view::npos) {
                        if (const std::optional<TLoss> loss = recordStored ? TakeLoss() : std::nullopt) {
                            // The server's answer (it committed) is read and dropped.
                            if (*loss == TLoss::AnswerOnly &&
                                (::write(server, buffer, data.size()) != got || !Readable(server, 10000) ||
                                 ::read(server, buffer, sizeof buffer) <= 0)) {
                                return;
                            }
                            FLost = true;
                            return;
                        }
                        recordStored = false;
                    }
                }
                if (::write(sockets[1 - side].fd, buffer, data.size()) != got) {
                    return;
                }
            }
        }
    }

    int FServerPort;
    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FLost{false};
    std::mutex FMutex;
    std::optional<TLoss> FArmed;
    std::vector<std::thread> FPumps; // the acceptor's only, until it has ended
    std::thread FAcceptor;           // last: starts after the fields above exist
};

// The database's URI through a proxy on port.
std::string ThroughPort(const std::string& uri, int port) {
    const std::size_t host = uri.find("@127.0.0.1:") + 11;
    return uri.substr(0, host) + std::to_string(port) + uri.substr(uri.find('/', host));
}

int ServerPort(const std::string& uri) {
    const std::size_t host = uri.find("@127.0.0.1:") + 11;
    return std::stoi(uri.substr(host, uri.find('/', host) - host));
}

class StoreFailoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogFile = &FLog;
        ResetOperatorAlarmsForTesting();
        FSettings.UseNativeDoorlockDb = true;
        FSettings.SaveDoorlockRecord = true;
        FSettings.RoomLockTimeout = 10;
    }
    void TearDown() override {
        FStore.reset();
        ResetOperatorAlarmsForTesting();
        LogFile = nullptr;
    }

    void Start(const std::string& connection) {
        FStore = StartDoorlockRecordManager(FFolder.Path(), TStoreConnection{connection, 2, 2, 1});
    }

    TCheckInRuleResult Issue(const std::string& roomNo, bool isCopy, std::int64_t cardNo) {
        TCheckInRuleInput input;
        input.RoomNo = roomNo;
        input.IsCopy = isCopy;
        input.CheckOutTime = DbTextToDateTime("2030-07-16 12:00:00");
        input.RegisterId = "R-" + std::to_string(cardNo);
        return ApplyCheckInTimeRule(input, FSettings, FStore.get(),
                                    [cardNo](TDateTime, std::int64_t& written) {
                                        written = cardNo;
                                        return true;
                                    });
    }

    TTempDataFolder FFolder;
    TLogFile FLog{FFolder.File("test.LOG")};
    TSysOptionValues FSettings;
    std::unique_ptr<TDoorlockRecordManager> FStore;
};

TEST_F(StoreFailoverTest, ADeskOnAStandbySpoolsAndAlarmsUntilItIsPromoted) {
    TPgTestServer primary;
    TPgTestDatabase db(primary.AdminUri());
    TPgTestServer standby(primary);
    const std::string onStandby = OnHosts(db, primary, "127.0.0.1:" + standby.Port());
    Start(onStandby);

    const TCheckInRuleResult result = Issue("2781", false, 4711);
    EXPECT_TRUE(result.Written); // the card, whatever the store
    EXPECT_NE(result.StoreError.find("read-only"), std::string::npos) << result.StoreError;
    EXPECT_EQ(FStore->SpooledCount(), 2u); // the room's time and the record
    EXPECT_TRUE(OperatorAlarmRaised("room-store"));
    EXPECT_EQ(PgQuery(onStandby, "select count(*) from T_IssueCardRecord"), (TRows{{"0"}}));

    standby.Promote();
    ASSERT_TRUE(Eventually([&] { return FStore->SpooledCount() == 0; }));
    EXPECT_FALSE(OperatorAlarmRaised("room-store"));
    EXPECT_EQ(PgQuery(onStandby, "select CardNo from T_IssueCardRecord"), (TRows{{"4711"}}));
    EXPECT_EQ(PgQuery(onStandby, "select count(*) from T_Room where RoomNo = '2781'"), (TRows{{"1"}}));
}

TEST_F(StoreFailoverTest, PrimaryStoppedAndStandbyPromotedMidStreamLosesNothingAndWritesNothingTwice) {
    TPgTestServer primary;
    TPgTestDatabase db(primary.AdminUri());
    TPgTestServer standby(primary);
    // Both hosts; libpq takes the one that takes writes.
    Start(OnHosts(db, primary, "127.0.0.1:" + primary.Port() + ",127.0.0.1:" + standby.Port()) +
          "?target_session_attrs=read-write");
    const std::string onStandby = OnHosts(db, primary, "127.0.0.1:" + standby.Port());

    // Rooms with a hot spot, new keys and copies, one desk's stream.
    constexpr int Issues = 30;
    std::atomic<int> issued{0};
    std::size_t mostSpooled = 0;
    std::vector<std::int64_t> answered; // cards whose key was answered (a 200)
    std::thread desk([&] {
        for (int i = 0; i < Issues; ++i) {
            const std::string room = i % 3 == 0 ? "2781" : "27" + std::to_string(80 + i % 5);
            if (Issue(room, i % 4 == 3, 5000 + i).Written) {
                answered.push_back(5000 + i);
            }
            mostSpooled = std::max(mostSpooled, FStore->SpooledCount());
            ++issued;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const bool stopped = Eventually([&] { return issued >= 8; });
    if (stopped) {
        primary.Halt();
    }
    const bool promoted = stopped && Eventually([&] { return issued >= 16; });
    if (promoted) {
        standby.Promote();
    }
    desk.join();
    ASSERT_TRUE(promoted);
    ASSERT_TRUE(Eventually([&] { return FStore->SpooledCount() == 0; }));

    EXPECT_GT(mostSpooled, 0u); // the outage was met
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(Issues));
    std::map<std::int64_t, int> stored; // card number: its records
    for (const auto& row :
         PgQuery(onStandby, "select CardNo, count(*) from T_IssueCardRecord group by CardNo")) {
        stored[std::stoll(row[0])] = std::stoi(row[1]);
    }
    std::map<std::int64_t, int> once;
    for (const std::int64_t card : answered) {
        once[card] = 1;
    }
    EXPECT_EQ(stored, once);
}

TEST_F(StoreFailoverTest, ACommitWhoseAnswerIsLostIsStoredOnce) {
    using TLoss = TCommitLosingProxy::TLoss;
    struct TCase {
        TLoss Loss;
        bool Pooled;         // through PgBouncer in transaction mode
        std::size_t Spooled; // right after the issue
    };
    // Committed but unheard: the desk asks the server and spools nothing. Never committed:
    // the room's time, the room and the record are spooled and replayed.
    for (const TCase& test : {TCase{TLoss::AnswerOnly, false, 0}, TCase{TLoss::AnswerOnly, true, 0},
                              TCase{TLoss::BeforeServer, false, 3}}) {
        SCOPED_TRACE(std::string(test.Loss == TLoss::AnswerOnly ? "answer lost" : "commit lost") +
                     (test.Pooled ? ", pooled" : ""));
        TPgTestDatabase db;
        std::optional<TPgPooler> pooler;
        if (test.Pooled) {
            pooler.emplace(PgTestServerUri(), 2);
        }
        const std::string uri = pooler ? pooler->Through(db.Uri()) : db.Uri();
        TCommitLosingProxy proxy(ServerPort(uri));
        Start(ThroughPort(uri, proxy.Port()));
        ASSERT_TRUE(Issue("2780", false, 4710).Written); // connected, nothing lost
        proxy.Arm(test.Loss);

        EXPECT_TRUE(Issue("2781", false, 4711).Written);
        EXPECT_TRUE(proxy.Lost());
        EXPECT_EQ(FStore->SpooledCount(), test.Spooled);
        ASSERT_TRUE(Eventually([&] { return FStore->SpooledCount() == 0; }));
        EXPECT_EQ(db.Query("select CardNo, count(*) from T_IssueCardRecord group by CardNo order by CardNo"),
                  (TRows{{"4710", "1"}, {"4711", "1"}}));
        EXPECT_EQ(db.Query("select count(*) from T_Room where RoomNo = '2781'"), (TRows{{"1"}}));
        FStore.reset();
    }
}

} // namespace
