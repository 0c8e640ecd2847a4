// SPDX-License-Identifier: Apache-2.0
// Korvane stopped and reloaded by its service manager, as a PMS sees it: a stop
// never cuts a card nor loses an answer, and SIGHUP reads the settings again
// instead of ending the service.

#include "tests/support/KorvaneProcess.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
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
