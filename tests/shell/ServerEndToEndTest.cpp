// SPDX-License-Identifier: Apache-2.0
// Korvane as a PMS sees it: the real program, headless, in a temporary data
// folder with the simulated encoder and a Client.mdb made from the schema. The
// program's clock is frozen with libfaketime so that log lines, card numbers
// and stored times are exact.

#include "encoder/CardLayoutUnit.h"
#include "tests/support/KorvaneProcess.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace testsupport;

const char* const StopLine = "接口监听服务器已经停止。";

// One log line as the program writes it at the frozen time.
std::string LogLine(const std::string& text) {
    return std::string(FrozenNow) + " " + text + "\r\n";
}

std::string DoorResponse(const std::string& code, const std::string& message, const std::string& cardNo) {
    return "<DoorResponse><RequestID></RequestID><ResultCode>" + code + "</ResultCode><ResultMessage>" +
           message + "</ResultMessage><CardNo>" + cardNo + "</CardNo></DoorResponse>";
}

std::string IssueRequest(const std::string& checkInDate, const std::string& checkInTime,
                         const std::string& copy, const std::string& type = "IssueCard",
                         const std::string& guest = "张三") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Request type=\"" + type +
           "\">\r\n  <RequestID>77</RequestID>\r\n  <RegisterId>R100</RegisterId>\r\n  "
           "<Building>00</Building>\r\n"
           "  <Floor>01</Floor>\r\n  <Room>01</Room>\r\n  <GuestName>" +
           guest + "</GuestName>\r\n  <InDate>" + checkInDate + "</InDate>\r\n  <InTime>" + checkInTime +
           "</InTime>\r\n  <OutDate>2008-07-16</OutDate>\r\n  <OutTime>12:00:00</OutTime>\r\n  <IsCopy>" +
           copy + "</IsCopy>\r\n</Request>";
}

const std::string ReadRequest = "<Request type=\"ReadCard\"/>";
const std::string EraseRequest = "<Request type=\" EraseCard \"></Request>";

// A raw PMS connection, for what Exchange cannot do: send in pieces, stay idle.
class TPmsClient {
public:
    explicit TPmsClient(int port) : FFd(ConnectLoopback(port)), FConnected(FFd >= 0) {}
    ~TPmsClient() {
        if (FFd >= 0) {
            ::close(FFd);
        }
    }
    TPmsClient(const TPmsClient&) = delete;
    TPmsClient& operator=(const TPmsClient&) = delete;

    bool Connected() const { return FConnected; }
    void Send(const std::string& bytes) {
        ASSERT_EQ(::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void StopSending() { ::shutdown(FFd, SHUT_WR); }
    // The answer up to its NUL; nothing when the server closed without one.
    std::optional<std::string> Answer() { return ReceiveAnswer(FFd); }

private:
    int FFd;
    bool FConnected = false;
};

using TRows = std::vector<std::vector<std::string>>;

const char* const IssueRecordQuery = "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
                                     "CheckInTime, CheckOutTime, IsCopy, GuestName, "
                                     "OpratingTime from T_IssueCardRecord order by Id";

} // namespace

// The example stay: check-in 2008-07-15 14:00, check-out 2008-07-16 12:00, DelayMinutes 30,
// DelayMinutes2 60, both store switches on, the clock at 2008-07-15 10:00.
TEST(ServerEndToEnd, IssuesNewCardAndCopyUnderTheCheckInRule) {
    TKorvaneServer server;
    server.WaitListening();

    const std::string newCard = IssueRequest("2008-07-15", "14:00:00", "0");
    EXPECT_EQ(server.Serve(newCard), DoorResponse("200", "发卡成功", "101080715"));
    // The copy asks for another check-in but gets the room's stored one.
    const std::string copyCard = IssueRequest("2008-7-20", "8:00", "TRUE");
    EXPECT_EQ(server.Serve(copyCard), DoorResponse("200", "发卡成功", "101080715"));

    EXPECT_EQ(server.Log(), LogLine("收到消息: \r\n" + newCard) + LogLine("执行操作->") +
                                LogLine("写卡成功,卡号为:101080715") + LogLine("新建房间000101") +
                                LogLine("房间(01)发卡成功") + LogLine("完成一次操作") +
                                LogLine("收到消息: \r\n" + copyCard) + LogLine("执行操作->") +
                                LogLine("写卡成功,卡号为:101080715") + LogLine("房间(01)发卡成功") +
                                LogLine("完成一次操作"));

    // New card: the clock minus DelayMinutes; the request's times shifted by both delays.
    EXPECT_EQ(QueryDb(server.Db(), "select RoomNo, LastCheckInTime from T_Room"),
              (TRows{{"000101", "2008-07-15 09:30:00"}}));
    EXPECT_EQ(QueryDb(server.Db(), IssueRecordQuery),
              (TRows{{"R100", "101080715", "000101", "1", "2008-07-15 09:30:00", "2008-07-15 13:30:00",
                      "2008-07-16 13:00:00", "0", "张三", "2008-07-15 10:00:00"},
                     {"R100", "101080715", "000101", "1", "2008-07-15 09:30:00", "2008-07-20 07:30:00",
                      "2008-07-16 13:00:00", "1", "张三", "2008-07-15 10:00:00"}}));
    EXPECT_EQ(Writes(server.Sim()).size(), 2u);
}

// A stay that is over: the check-out time, even moved DelayMinutes2 (60) later, is before
// the clock (10:00). The answer of a failed write; no encoder command, no store row.
TEST(ServerEndToEnd, AStayThatIsOverGetsNoCard) {
    TKorvaneServer server;
    server.WaitListening();
    std::string request = IssueRequest("2008-07-14", "14:00:00", "0");
    const std::string out = "<OutDate>2008-07-16</OutDate>\r\n  <OutTime>12:00:00</OutTime>";
    ASSERT_NE(request.find(out), std::string::npos);
    request.replace(request.find(out), out.size(),
                    "<OutDate>2008-07-15</OutDate>\r\n  <OutTime>08:59:59</OutTime>");

    EXPECT_EQ(server.Serve(request), DoorResponse("500", "发卡失败", "0"));
    EXPECT_EQ(server.Log(), LogLine("收到消息: \r\n" + request) + LogLine("执行操作->") +
                                LogLine("退房时间已过，不制卡 (2008-07-15 09:59:59)") +
                                LogLine("房间(01)发卡失败") + LogLine("完成一次操作"));
    EXPECT_TRUE(server.Sim().Events().empty());
    EXPECT_EQ(QueryDb(server.Db(), "select * from T_Room"), TRows{});
    EXPECT_EQ(QueryDb(server.Db(), IssueRecordQuery), TRows{});
}

// Without the room table the card carries the request's check-in moved 30 minutes earlier.
TEST(ServerEndToEnd, IssueShiftsTheRequestTimesByTheDelays) {
    TServerOptions options;
    options.Ini = std::string(EncoderIni) + "DelayMinutes=30\r\nDelayMinutes2=60\r\nSaveDoorlockRecord=1\r\n";
    TKorvaneServer server(options);
    server.WaitListening();

    EXPECT_EQ(server.Send(Nul(IssueRequest("2008-07-15", "14:00:00", "0"))),
              DoorResponse("200", "发卡成功", "101080715"));
    EXPECT_EQ(QueryDb(server.Db(), "select * from T_Room"), TRows{});
    EXPECT_EQ(QueryDb(server.Db(), IssueRecordQuery),
              (TRows{{"R100", "101080715", "000101", "1", "2008-07-15 13:30:00", "2008-07-15 13:30:00",
                      "2008-07-16 13:00:00", "0", "张三", "2008-07-15 10:00:00"}}));
    EXPECT_EQ(CountOf(server.Log(), "新建房间"), 0);
}

TEST(ServerEndToEnd, ReadsTheCardPresentOrAbsentAndErases) {
    TKorvaneServer server;
    server.WaitListening();

    server.Sim().RemoveCard();
    EXPECT_EQ(server.Serve(ReadRequest), DoorResponse("500", "读卡失败", "0"));

    // Building 8, floor 12, room 1, checked in 2008-02-05: read back as 8121080205.
    const std::string card = "30220601208AE780208C" + std::string(44, '0');
    server.Sim().LayCard(card);
    ASSERT_EQ(ReadCardNo(card), 8121080205);
    EXPECT_EQ(server.Serve(ReadRequest), DoorResponse("200", "读卡成功", "8121080205"));

    EXPECT_EQ(server.Serve(EraseRequest), DoorResponse("200", "注销卡成功 ", "0"));
    EXPECT_EQ(server.Sim().Card(), card);

    EXPECT_EQ(server.Log(),
              LogLine("收到消息: \r\n" + ReadRequest) + LogLine("执行操作->") + LogLine("读卡失败") +
                  LogLine("读卡失败") + LogLine("失败原因: 编码器上没有卡或卡无法读取") +
                  LogLine("完成一次操作") + LogLine("收到消息: \r\n" + ReadRequest) + LogLine("执行操作->") +
                  LogLine("读卡成功,卡号为:8121080205") + LogLine("读卡成功，卡号为：8121080205") +
                  LogLine("完成一次操作") + LogLine("收到消息: \r\n" + EraseRequest) + LogLine("执行操作->") +
                  LogLine("注销卡成功") + LogLine("完成一次操作"));
}

TEST(ServerEndToEnd, ReadsUpToTheFirstNulAndAtMost16384Bytes) {
    TKorvaneServer server;
    server.WaitListening();

    // An erase request padded with a comment to an exact length.
    const auto padded = [](std::size_t length) {
        const std::string head = "<R type=\"EraseCard\"><!--";
        const std::string tail = "--></R>";
        return head + std::string(length - head.size() - tail.size(), 'x') + tail;
    };
    const std::string longest = padded(16384);
    ASSERT_EQ(longest.size(), 16384u);
    EXPECT_EQ(server.Serve(longest), DoorResponse("200", "注销卡成功 ", "0"));
    EXPECT_EQ(server.Send(Nul(padded(16385))), std::nullopt);
    // Over the limit without any NUL at all.
    EXPECT_EQ(server.Send(std::string(40000, 'x')), std::nullopt);

    // What follows the NUL is never read: the issue request behind it writes no card.
    EXPECT_EQ(server.Send(Nul(EraseRequest) + Nul(IssueRequest("2008-07-15", "14:00:00", "0"))),
              DoorResponse("200", "注销卡成功 ", "0"));

    const std::string log = server.Log();
    EXPECT_EQ(CountOf(log, "收到消息"), 2);
    EXPECT_NE(log.find(LogLine("收到消息: \r\n" + longest)), std::string::npos);
    EXPECT_EQ(Writes(server.Sim()), std::vector<std::string>{});
}

TEST(ServerEndToEnd, RequestsThatCannotBeServedGetNoAnswerAndChangeNothing) {
    TKorvaneServer server;
    server.WaitListening();

    struct TCase {
        const char* Name;
        std::string Bytes;
    };
    const std::string tenChildren =
        "<Request type=\"IssueCard\"><a>77</a><a>R100</a><a>00</a><a>01</a><a>01</a>"
        "<a>Guest</a><a>2008-07-15</a><a>14:00:00</a><a>2008-07-16</a><a>12:00:00</a>"
        "</Request>";
    const TCase cases[] = {
        {"invalid UTF-8", Nul(IssueRequest("2008-07-15", "14:00:00", "0", "IssueCard", "\xC3\x28"))},
        {"not XML", Nul("IssueCard 00 01 01 2008-07-15 14:00:00")},
        {"unknown type", Nul(IssueRequest("2008-07-15", "14:00:00", "0", "Issue"))},
        {"lower-case type", Nul(IssueRequest("2008-07-15", "14:00:00", "0", "issuecard"))},
        {"ten children", Nul(tenChildren)},
        {"unreadable date", Nul(IssueRequest("2008-07-32", "14:00:00", "0"))},
    };
    for (const TCase& refused : cases) {
        EXPECT_EQ(server.Send(refused.Bytes), std::nullopt) << refused.Name;
    }
    // A peer that gives up before the NUL.
    TPmsClient gone(server.Port());
    gone.Send(IssueRequest("2008-07-15", "14:00:00", "0"));
    gone.StopSending();
    EXPECT_EQ(gone.Answer(), std::nullopt);

    EXPECT_EQ(server.Sim().Events(), std::vector<std::string>{});
    EXPECT_EQ(QueryDb(server.Db(), "select * from T_Room"), TRows{});
    EXPECT_EQ(QueryDb(server.Db(), "select * from T_IssueCardRecord"), TRows{});

    // The same server does serve the well-formed request.
    EXPECT_EQ(server.Send(Nul(IssueRequest("2008-07-15", "14:00:00", "0"))),
              DoorResponse("200", "发卡成功", "101080715"));
}

TEST(ServerEndToEnd, ServesTwoClientsAtTheSameTime) {
    TKorvaneServer server;
    server.WaitListening();
    const std::string card = "30220601208AE780208C" + std::string(44, '0');
    server.Sim().LayCard(card);

    // The first client stalls halfway through its request; the second is served meanwhile.
    TPmsClient first(server.Port());
    ASSERT_TRUE(first.Connected());
    first.Send(ReadRequest.substr(0, 10));
    TPmsClient second(server.Port());
    ASSERT_TRUE(second.Connected());
    second.Send(Nul(EraseRequest));
    EXPECT_EQ(second.Answer(), DoorResponse("200", "注销卡成功 ", "0"));

    first.Send(Nul(ReadRequest.substr(10)));
    EXPECT_EQ(first.Answer(), DoorResponse("200", "读卡成功", "8121080205"));
}

// SIGTERM and SIGINT close the window without the password: the listener stops,
// open connections are closed, the shutdown runs and the exit code is 0. Started
// without Client.mdb, the log holds the store's one error line and the window opens anyway.
TEST(ServerEndToEnd, TerminationSignalStopsTheServerInOrder) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        TServerOptions options;
        options.CreateDb = false;
        TKorvaneServer server(options);
        server.WaitListening();

        const std::string log = server.Log();
        EXPECT_EQ(CountOf(log, "\r\n"), 1) << log;
        EXPECT_EQ(log.rfind(LogLine("").substr(0, 20), 0), 0u) << log;
        EXPECT_GT(log.size(), LogLine("").size()) << "the line holds the error message";

        TPmsClient idle(server.Port());
        ASSERT_TRUE(idle.Connected());
        idle.Send("<Request type=");

        EXPECT_EQ(server.Process().Stop(signal), 0);
        EXPECT_EQ(idle.Answer(), std::nullopt);
        const std::string output = server.Output();
        const auto start = output.find(StartLine);
        const auto stop = output.find(StopLine);
        EXPECT_NE(stop, std::string::npos) << output;
        EXPECT_LT(start, stop) << output;
        EXPECT_FALSE(TPmsClient(server.Port()).Connected());
        EXPECT_EQ(server.Log(), log);
    }
}

// The second one, headless, where nobody could click its bind error box away: the
// error goes to standard error and the run ends with exit code 1 after an orderly
// shutdown, so that a service manager sees the failure; it never said its listener
// started.
TEST(ServerEndToEnd, SecondServerOnTheSamePortReportsTheBindErrorAndEnds) {
    TKorvaneServer first;
    first.WaitListening();

    TServerOptions options;
    options.Port = first.Port();
    options.MayEnd = true;
    TKorvaneServer second(options);
    EXPECT_EQ(second.Process().Wait(10000ms), 1) << second.Output();
    const std::string port = std::to_string(first.Port());
    EXPECT_NE(second.Output().find("Address already in use"), std::string::npos) << second.Output();
    EXPECT_NE(second.Output().find(port), std::string::npos) << second.Output();
    EXPECT_NE(second.Output().find(StopLine), std::string::npos) << second.Output();
    EXPECT_EQ(second.Output().find(StartLine), std::string::npos) << second.Output();

    EXPECT_EQ(first.Serve(EraseRequest), DoorResponse("200", "注销卡成功 ", "0"));
    EXPECT_EQ(CountOf(first.Log(), "收到消息"), 1);
    EXPECT_EQ(second.Log(), "");
}
