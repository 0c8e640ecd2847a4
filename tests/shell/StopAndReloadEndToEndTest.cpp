// SPDX-License-Identifier: Apache-2.0
// Korvane stopped and reloaded by its service manager, as a PMS sees it: a stop
// never cuts a card nor loses an answer, and SIGHUP reads the settings again
// instead of ending the service. Beside them, a PMS that gives up before its
// encoder's turn gets no card, and a dead encoder is answered within the limit.

#include "tests/support/KorvaneProcess.h"

#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace testsupport;

const char* const Received = "收到消息";
const char* const Reloaded = "重新读取设置: Option.ini已重新读取";
const std::string Failed = "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>"
                           "发卡失败</ResultMessage><CardNo>0</CardNo></DoorResponse>";

// An IssueCard for room 01<room> of the example stay, with its own register id.
std::string IssueRequest(const std::string& room) {
    return "<Request type=\"IssueCard\"><RequestID>1</RequestID><RegisterId>R" + room +
           "</RegisterId><Building>00</Building><Floor>01</Floor><Room>" + room +
           "</Room><GuestName>Guest</GuestName><InDate>2008-07-15</InDate><InTime>14:00:00</InTime>"
           "<OutDate>2008-07-16</OutDate><OutTime>12:00:00</OutTime><IsCopy>0</IsCopy></Request>";
}

// One PMS connection whose request was sent; the answer is read later.
class TWaitingPms {
public:
    TWaitingPms(int port, const std::string& request) : FFd(ConnectLoopback(port, 30000ms)) {
        const std::string bytes = Nul(request);
        FSent = FFd >= 0 &&
                ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    ~TWaitingPms() {
        if (FFd >= 0) {
            ::close(FFd);
        }
    }
    TWaitingPms(const TWaitingPms&) = delete;
    TWaitingPms& operator=(const TWaitingPms&) = delete;

    bool Sent() const { return FSent; }
    // Up to the NUL; nothing when the connection closed without an answer.
    std::optional<std::string> Answer() const { return ReceiveAnswer(FFd); }

private:
    int FFd;
    bool FSent = false;
};

std::string CardNoOf(const std::string& answer) {
    const auto from = answer.find("<CardNo>") + 8;
    return answer.substr(from, answer.find("</CardNo>") - from);
}

bool HasEvent(const TEncoderSim& sim, const std::string& event) {
    for (const std::string& line : sim.Events()) {
        if (line == event) {
            return true;
        }
    }
    return false;
}

} // namespace

// 20 IssueCards wait for an encoder that takes 1 s per command. SIGTERM: the card
// being written is finished, stored and answered; every other request is answered
// with the failure answer at once; Korvane ends with 0 well within systemd's time.
TEST(StopEndToEnd, QueuedRequestsAreAnsweredAndOnlyTheCardInProgressIsWritten) {
    TServerOptions options;
    options.Sim.LatencyMs = 1000;
    TKorvaneServer server(options);
    server.WaitListening();

    std::vector<std::unique_ptr<TWaitingPms>> clients;
    for (int i = 1; i <= 20; ++i) {
        char room[8];
        std::snprintf(room, sizeof room, "%02d", i);
        clients.push_back(std::make_unique<TWaitingPms>(server.Port(), IssueRequest(room)));
        ASSERT_TRUE(clients.back()->Sent());
    }
    // Every request is read and waits for the encoder; the first one's card operation has begun.
    ASSERT_TRUE(WaitFor([&] { return CountOf(server.Log(), Received) == 20; }, 20000ms)) << server.Log();
    ASSERT_TRUE(WaitFor([&] { return HasEvent(server.Sim(), "beep"); }, 20000ms));
    const std::size_t writtenBefore = Writes(server.Sim()).size();

    EXPECT_EQ(server.Process().Stop(SIGTERM, 10000ms), 0)
        << "not ended with 0 within 10 s: " << server.Output();

    std::map<std::string, std::string> issued; // card number -> its answer
    int failed = 0;
    for (const auto& client : clients) {
        const std::optional<std::string> answer = client->Answer();
        ASSERT_TRUE(answer.has_value()) << "a PMS connection closed without its answer";
        if (*answer == Failed) {
            ++failed;
        } else {
            ASSERT_NE(answer->find("<ResultCode>200</ResultCode>"), std::string::npos) << *answer;
            issued.emplace(CardNoOf(*answer), *answer);
        }
    }
    const std::size_t written = Writes(server.Sim()).size();
    EXPECT_LE(written, writtenBefore + 1) << "at most the card in progress is written after the signal";
    EXPECT_GE(issued.size(), 1u) << "the card in progress was finished";
    EXPECT_EQ(issued.size(), written);
    EXPECT_EQ(failed + static_cast<int>(issued.size()), 20);
    // Every card answered 200 has its record, and no other card has one.
    const auto records = QueryDb(server.Db(), "select CardNo from T_IssueCardRecord");
    EXPECT_EQ(records.size(), issued.size());
    for (const auto& record : records) {
        EXPECT_EQ(issued.count(record.at(0)), 1u) << record.at(0);
    }
    const std::string log = server.Log();
    EXPECT_EQ(CountOf(log, "失败原因: 程序正在停止，未制卡"), failed) << log;
}

// SIGTERM while the one card is written (3 s per encoder command): the write ends,
// its record is stored and its 200 goes out before the connection closes.
TEST(StopEndToEnd, TheCardBeingWrittenIsAnsweredBeforeTheClose) {
    TServerOptions options;
    options.Sim.LatencyMs = 3000;
    TKorvaneServer server(options);
    server.WaitListening();

    TWaitingPms client(server.Port(), IssueRequest("01"));
    ASSERT_TRUE(client.Sent());
    // The beep has been answered: the write is on its way to the encoder.
    ASSERT_TRUE(WaitFor([&] { return HasEvent(server.Sim(), "beep"); }, 20000ms));
    ASSERT_TRUE(Writes(server.Sim()).empty());

    EXPECT_EQ(server.Process().Stop(SIGTERM, 10000ms), 0) << server.Output();
    const std::optional<std::string> answer = client.Answer();
    ASSERT_TRUE(answer.has_value()) << "closed without the answer";
    EXPECT_NE(answer->find("<ResultCode>200</ResultCode>"), std::string::npos) << *answer;
    EXPECT_EQ(Writes(server.Sim()).size(), 1u);
    const auto records = QueryDb(server.Db(), "select CardNo from T_IssueCardRecord");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at(0), CardNoOf(*answer));
}

// The first PMS's card is being written (1.5 s per encoder command) when a second one
// sends its IssueCard and closes: when the encoder's turn comes, that request writes
// nothing and stores nothing, and its failure says why.
TEST(GivenUpEndToEnd, AClientThatClosesBeforeItsTurnGetsNoCard) {
    TServerOptions options;
    options.Sim.LatencyMs = 1500;
    TKorvaneServer server(options);
    server.WaitListening();

    TWaitingPms first(server.Port(), IssueRequest("01"));
    ASSERT_TRUE(first.Sent());
    ASSERT_TRUE(WaitFor([&] { return HasEvent(server.Sim(), "beep"); }, 20000ms));
    {
        const TWaitingPms gaveUp(server.Port(), IssueRequest("02"));
        ASSERT_TRUE(gaveUp.Sent());
        ASSERT_TRUE(WaitFor([&] { return CountOf(server.Log(), Received) == 2; }, 20000ms)) << server.Log();
    } // closed while the first card is still being written

    const std::optional<std::string> answer = first.Answer();
    ASSERT_TRUE(answer.has_value());
    ASSERT_NE(answer->find("<ResultCode>200</ResultCode>"), std::string::npos) << *answer;
    ASSERT_TRUE(WaitFor([&] { return CountOf(server.Log(), "失败原因: PMS已断开，未制卡") == 1; }, 20000ms))
        << server.Log();
    // The encoder is free again for a PMS that stays.
    EXPECT_NE(server.Serve(IssueRequest("03")).value_or("").find("<ResultCode>200</ResultCode>"),
              std::string::npos);

    EXPECT_EQ(Writes(server.Sim()).size(), 2u);
    const auto records = QueryDb(server.Db(), "select RoomNo from T_IssueCardRecord order by RoomNo");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at(0), "000101");
    EXPECT_EQ(records[1].at(0), "000103");
    const std::string log = server.Log();
    EXPECT_EQ(CountOf(log, "房间(02)发卡失败"), 1) << log;
}

// An encoder that does not answer for 6 s, with CardOperationTimeout=1: the PMS gets
// the failure answer well before its own 30 s; the card the encoder writes once it
// answers again still gets its record.
TEST(LimitEndToEnd, ADeadEncoderIsAnsweredWithTheFailureWithinTheLimit) {
    TServerOptions options;
    options.Ini += "CardOperationTimeout=1\r\n"; // in [DoorlockOption]
    options.Sim.StallMs = 6000;
    options.Sim.StallAfter = 0;
    TKorvaneServer server(options);
    server.WaitListening();

    const TWaitingPms client(server.Port(), IssueRequest("01"));
    ASSERT_TRUE(client.Sent());
    EXPECT_EQ(client.Answer(), Failed);
    // The card write had begun (its beep): whether the card exists is not known yet.
    EXPECT_EQ(CountOf(server.Log(), "失败原因: 编码器操作超过时限 (1 s, 写卡结果未知)"), 1) << server.Log();

    ASSERT_TRUE(WaitFor([&] { return !QueryDb(server.Db(), "select CardNo from T_IssueCardRecord").empty(); },
                        30000ms))
        << server.Log();
    EXPECT_EQ(Writes(server.Sim()).size(), 1u);
}

// SIGTERM while the encoder's driver is stuck in a card write past CardOperationTimeout:
// the stop does not wait for the driver's own limit (30 s), and the next start records
// the card whose write was sent as outcome unknown.
TEST(LimitEndToEnd, AStopDoesNotWaitForAStuckEncoder) {
    TServerOptions options;
    options.Ini += "CardOperationTimeout=1\r\n"; // in [DoorlockOption]
    options.Sim.StallMs = 40000;
    options.Sim.StallAfter = 0;
    TKorvaneServer server(options);
    server.WaitListening();
    {
        const TWaitingPms client(server.Port(), IssueRequest("01"));
        ASSERT_TRUE(client.Sent());
        EXPECT_EQ(client.Answer(), Failed);
    }
    EXPECT_EQ(server.Process().Stop(SIGTERM, 20000ms), 0) << server.Output();
    EXPECT_NE(server.Output().find("An encoder call still runs past CardOperationTimeout"), std::string::npos)
        << server.Output();
    EXPECT_TRUE(FileExists(server.Folder().File("CardIntents.txt")));

    StartKorvaneProcess(server.Process(), server.Folder(), server.Sim().PortFolder(), FrozenNow);
    EXPECT_TRUE(
        WaitFor([&] { return CountOf(server.Log(), "写卡结果未知: 程序在写卡时中止") == 1; }, 10000ms))
        << server.Log();
    const auto records = QueryDb(server.Db(), "select RoomNo from T_IssueCardRecord");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at(0), "000101");
}

// SIGHUP reads Option.ini again: a peer added to AllowedPeers is served from then on,
// the process keeps running, and a changed port is named as needing a restart.
TEST(ReloadEndToEnd, HangupAppliesTheNewAccessListAndKeepsRunning) {
    TServerOptions options;
    options.Ini = "AllowedPeers=127.0.0.1\r\n" + options.Ini; // in [SysOption]
    TKorvaneServer server(options);
    server.WaitListening();
    const auto servedFrom = [&](const std::string& from) {
        const int fd = ConnectTcp("127.0.0.1", server.Port(), from, 5000ms);
        return fd >= 0 && ExchangeOn(fd, Nul("<Request type=\"ReadCard\"/>")).has_value();
    };
    ASSERT_TRUE(servedFrom("127.0.0.1"));
    ASSERT_FALSE(servedFrom("127.0.0.2"));

    const std::string ini = ReadFileText(server.Folder().File("Option.ini"));
    std::string changed = ini;
    changed.replace(changed.find("AllowedPeers=127.0.0.1"), 22, "AllowedPeers=127.0.0.1,127.0.0.2");
    changed.replace(changed.find("DoorlockPortNo="), 15, "DoorlockPortNo=1");
    WriteFileText(server.Folder().File("Option.ini"), changed);
    ASSERT_EQ(::kill(server.Process().Pid(), SIGHUP), 0);

    ASSERT_TRUE(WaitFor([&] { return server.Output().find(Reloaded) != std::string::npos; }, 10000ms))
        << server.Output();
    EXPECT_TRUE(WaitFor([&] { return servedFrom("127.0.0.2"); }, 5000ms)) << server.Log();
    EXPECT_TRUE(server.Process().Running());
    EXPECT_NE(server.Output().find("the listening port 已改变, 需要重新启动Korvane才生效"), std::string::npos)
        << server.Output();
    // The port in use stays until the restart.
    EXPECT_TRUE(servedFrom("127.0.0.1"));
}

namespace {

// A SIGHUP with a settings file that cannot be taken keeps every running setting: one
// warning line on standard error and in the daily log, AllowedPeers still closed to
// others, and cards and their records still made as before.
TEST(ReloadEndToEnd, AFileThatCannotBeTakenKeepsTheRunningSettings) {
    TServerOptions options;
    options.Ini = "AllowedPeers=127.0.0.1\r\n" + options.Ini; // in [SysOption]
    TKorvaneServer server(options);
    server.WaitListening();
    const auto servedFrom = [&](const std::string& from) {
        const int fd = ConnectTcp("127.0.0.1", server.Port(), from, 5000ms);
        return fd >= 0 && ExchangeOn(fd, Nul("<Request type=\"ReadCard\"/>")).has_value();
    };
    const std::string file = server.Folder().File("Option.ini");
    const std::string ini = ReadFileText(file);
    const struct {
        const char* Name;
        std::function<void()> Spoil;
        std::string Why;
    } cases[] = {
        {"emptied", [&] { WriteFileText(file, ""); }, "empty"},
        {"only a comment left", [&] { WriteFileText(file, "; AllowedPeers=127.0.0.1\r\n"); }, "empty"},
        {"deleted", [&] { std::remove(file.c_str()); }, "missing"},
        {"a folder in its place",
         [&] {
             std::remove(file.c_str());
             ::mkdir(file.c_str(), 0755);
         },
         "unreadable: not a regular file"},
        {"a number of the API", [&] { WriteFileText(file, ini + "[ApiOption]\r\nMaxBodyBytes=64k\r\n"); },
         "[ApiOption] MaxBodyBytes=64k: not a whole number"},
        {"a connection limit", [&] { WriteFileText(file, "[SysOption]\r\nMaxConnections=4k\r\n" + ini); },
         "[SysOption] MaxConnections=4k: not a whole number"},
        {"a room map line", [&] { WriteFileText(file, ini + "[FiasRoomMap]\r\n502=12\r\n"); },
         "[FiasRoomMap] 502=12: not BBFFRR (six digits)"},
        {"an encoder line", [&] { WriteFileText(file, ini + "[FiasEncoders]\r\n1=COM1\r\n2=\r\n"); },
         "[FiasEncoders] 2=: no port"},
        // Taken at the next start only, yet refused now: that start would fail.
        {"the listening address",
         [&] { WriteFileText(file, "[SysOption]\r\nListenAddress=127.0.0.256\r\n" + ini); },
         "ListenAddress \"127.0.0.256\" is not an IPv4 or IPv6 address"},
        {"an allowed peer",
         [&] { WriteFileText(file, "[SysOption]\r\nAllowedPeers=127.0.0.2, 127.0.0.0/33\r\n" + ini); },
         "AllowedPeers entry \"127.0.0.0/33\": the prefix length of an IPv4 range is 0 to 32"},
    };
    int issued = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Spoil();
        ASSERT_EQ(::kill(server.Process().Pid(), SIGHUP), 0);
        const std::string line = "重新读取设置失败, 当前设置不变: Option.ini " + c.Why;
        ASSERT_TRUE(WaitFor([&] { return CountOf(server.Log(), line) >= 1; }, 10000ms)) << server.Log();
        EXPECT_TRUE(WaitFor([&] { return CountOf(server.Output(), line) >= 1; }, 10000ms)) << server.Output();
        EXPECT_FALSE(servedFrom("127.0.0.2"));
        const std::optional<std::string> answer = server.Serve(IssueRequest(std::to_string(10 + issued)));
        ASSERT_TRUE(answer.has_value());
        EXPECT_NE(answer->find("<ResultCode>200</ResultCode>"), std::string::npos) << *answer;
        ++issued;
        EXPECT_EQ(QueryDb(server.Db(), "select count(*) from T_IssueCardRecord"),
                  (std::vector<std::vector<std::string>>{{std::to_string(issued)}}));
        ::rmdir(file.c_str());
        WriteFileText(file, ini);
    }
    EXPECT_EQ(CountOf(server.Log(), "重新读取设置失败"), static_cast<int>(std::size(cases))) << server.Log();
    EXPECT_EQ(CountOf(server.Log(), Reloaded), 0) << server.Log();
    EXPECT_EQ(CountOf(server.Output(), "is empty now"), 0) << server.Output();
    EXPECT_TRUE(server.Process().Running());
}

// A value that cannot be used: in a key of this project's own, a start-up error naming
// section, key and value (exit code 1, nothing served); in an original key, its default,
// told once on standard error and in the daily log.
TEST(SettingsEndToEnd, AValueThatCannotBeUsedEndsTheStartOrIsToldWithItsDefault) {
    const struct {
        const char* Name;
        std::string Ini; // at the start of Option.ini's [SysOption], after the port
        std::string Told;
        bool Starts;
    } cases[] = {
        {"a number of the API", "[ApiOption]\r\nEnabled=1\r\nPort=abc\r\n",
         "[ApiOption] Port=abc: not a whole number", false},
        {"a switch of the FIAS link", "[FiasOption]\r\nEnabled=yes\r\n",
         "[FiasOption] Enabled=yes: not a whole number", false},
        {"the request time limit", "RequestTimeoutSeconds=30s\r\n",
         "[SysOption] RequestTimeoutSeconds=30s: not a whole number", false},
        {"a connection limit", "MaxConnectionsPerPeer=64k\r\n",
         "[SysOption] MaxConnectionsPerPeer=64k: not a whole number", false},
        {"a store time limit", "[DoorlockOption]\r\nDbStatementTimeout=5s\r\n",
         "[DoorlockOption] DbStatementTimeout=5s: not a whole number", false},
        {"a room map line", "[FiasRoomMap]\r\n502=12\r\n", "[FiasRoomMap] 502=12: not BBFFRR (six digits)",
         false},
        {"an encoder line", "[FiasEncoders]\r\n2=\r\n", "[FiasEncoders] 2=: no port", false},
        {"the listening address", "ListenAddress=127.0.0.256\r\n",
         "ListenAddress \"127.0.0.256\" is not an IPv4 or IPv6 address", false},
        {"an original number", "[DoorlockOption]\r\nDelayMinutes=half\r\n",
         "Option.ini: [DoorlockOption] DelayMinutes=half: not a whole number; the default 0 is used", true},
        {"an original switch", "[DoorlockOption]\r\nSaveDoorlockRecord=yes\r\n",
         "Option.ini: [DoorlockOption] SaveDoorlockRecord=yes: not a whole number; the default 0 is used",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TServerOptions options;
        options.Ini = c.Ini + options.Ini;
        options.MayEnd = true;
        TKorvaneServer server(options);
        if (c.Starts) {
            server.WaitListening();
            EXPECT_EQ(CountOf(server.Output(), c.Told), 1) << server.Output();
            EXPECT_EQ(CountOf(server.Log(), c.Told), 1) << server.Log();
            continue;
        }
        EXPECT_EQ(server.Process().Wait(10000ms), 1) << server.Output();
        EXPECT_NE(server.Output().find(c.Told), std::string::npos) << server.Output();
        EXPECT_EQ(server.Output().find(StartLine), std::string::npos) << server.Output();
    }
}

} // namespace
