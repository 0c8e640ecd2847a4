// SPDX-License-Identifier: Apache-2.0
// The FIAS key record handler in process, against a fake encoder: what each KR,
// KD and KZ does to the card and what its KA says, and the answers kept across a
// link drop.

#include "base/DateTimeUnit.h"
#include "fias/FiasMessageHandlerUnit.h"
#include "log/LogFileUnit.h"
#include "tests/support/KorvaneProcess.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace testsupport;

TDoorCardContents RoomCard(int building, int floor, int room) {
    TDoorCardContents card;
    card.CardNo = std::stoll(std::to_string(building * 10000 + floor * 100 + room) + "080715");
    card.Building = building;
    card.Floor = floor;
    card.Room = room;
    card.CheckInYear = 8, card.CheckInMonth = 7, card.CheckInDay = 15;
    card.CheckOutYear = 8, card.CheckOutMonth = 7, card.CheckOutDay = 17;
    return card;
}

TDoorCardContents BlankCard() {
    TDoorCardContents card;
    card.Blank = true;
    return card;
}

// An encoder with a card (or none) on it. Writes may be held at a gate until the test opens it.
class TFakeEncoder : public TBaseDoorlock {
public:
    bool WriteCard(const std::string&, const std::string& BuildingCode, const std::string& FloorCode,
                   const std::string& RoomCode, const std::string&, TDateTime, TDateTime, TDateTime,
                   TDateTime, bool IsCopy, std::int64_t& CardNo) override {
        {
            std::unique_lock lock(FMutex);
            FWriting = true;
            FChanged.notify_all();
            FChanged.wait_for(lock, std::chrono::seconds(10), [this] { return !FHeld; });
            FWriting = false;
        }
        Note(IsCopy ? "write copy" : "write");
        if (!Card) {
            FFailure = {TFailureKind::NoCard, {}};
            return false;
        }
        Card = RoomCard(std::stoi(BuildingCode), std::stoi(FloorCode), std::stoi(RoomCode));
        CardNo = Card->CardNo;
        return true;
    }
    bool ReadCardContents(TDoorCardContents& Contents) override {
        Note("read");
        if (!Card) {
            FFailure = {TFailureKind::NoCard, {}};
            return false;
        }
        Contents = *Card;
        return true;
    }
    bool WriteBlankCard() override {
        Note("blank");
        if (FailErase) {
            FFailure = {TFailureKind::Refused, "fake"};
            return false;
        }
        Card = BlankCard();
        return true;
    }
    TFailureReason LastFailure() const override { return FFailure; }

    // Writes wait at the gate from now on.
    void Hold() {
        const std::lock_guard lock(FMutex);
        FHeld = true;
    }
    void Open() {
        const std::lock_guard lock(FMutex);
        FHeld = false;
        FChanged.notify_all();
    }
    bool WaitWriting() {
        std::unique_lock lock(FMutex);
        return FChanged.wait_for(lock, std::chrono::seconds(10), [this] { return FWriting; });
    }

    std::vector<std::string> Calls() {
        const std::lock_guard lock(FMutex);
        return FCalls;
    }
    void ClearCalls() {
        const std::lock_guard lock(FMutex);
        FCalls.clear();
    }

    // Set by the test while the worker is idle.
    std::optional<TDoorCardContents> Card; // none: no card on the encoder
    bool FailErase = false;

private:
    void Note(const char* call) {
        const std::lock_guard lock(FMutex);
        FCalls.emplace_back(call);
    }

    std::vector<std::string> FCalls;
    TFailureReason FFailure;
    std::mutex FMutex;
    std::condition_variable FChanged;
    bool FHeld = false;
    bool FWriting = false;
};

// The links: which are open, and every answer handed over on one of them.
class TAnswers {
public:
    bool Take(const TFiasRecord& answer, std::uint64_t linkId) {
        const std::lock_guard lock(FMutex);
        if (FOpen.count(linkId) == 0) {
            return false;
        }
        FSent.push_back(std::to_string(linkId) + " " + FiasRecordText(answer));
        FChanged.notify_all();
        return true;
    }
    void Open(std::uint64_t linkId) {
        const std::lock_guard lock(FMutex);
        FOpen.insert(linkId);
    }
    void Close(std::uint64_t linkId) {
        const std::lock_guard lock(FMutex);
        FOpen.erase(linkId);
    }
    std::size_t Count() {
        const std::lock_guard lock(FMutex);
        return FSent.size();
    }
    // The answers once there are count of them (or after 10 s).
    std::vector<std::string> Wait(std::size_t count) {
        std::unique_lock lock(FMutex);
        FChanged.wait_for(lock, std::chrono::seconds(10), [&] { return FSent.size() >= count; });
        return FSent;
    }

private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::set<std::uint64_t> FOpen;
    std::vector<std::string> FSent;
};

class FiasHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetClockForTesting([this] { return FNow.load(); });
        LogFile = &FLog;
        FAnswers.Open(1);
        TFiasOptionValues settings;
        settings.BusySeconds = 20;
        settings.CheckOutTime = "12:00";
        settings.DefaultBuilding = "00";
        settings.Encoders = {{"1", "fake"}};
        std::vector<std::string> problems;
        FEncoders = std::make_unique<TEncoderRegistry>(
            nullptr,
            [this](const std::string&) {
                auto device = std::make_unique<TFakeEncoder>();
                FEncoder = device.get();
                return device;
            },
            &settings);
        FHandler = std::make_unique<TFiasMessageHandler>(
            settings, FOperations, *FEncoders,
            [this](const TFiasRecord& answer, std::uint64_t linkId) { return FAnswers.Take(answer, linkId); },
            problems);
        EXPECT_TRUE(problems.empty());
        ASSERT_NE(FEncoder, nullptr);
    }
    void TearDown() override {
        FHandler.reset();
        LogFile = nullptr;
        SetClockForTesting({});
    }

    void Handle(const std::string& text, std::uint64_t linkId = 1) {
        const TFiasParse parse = ParseFiasRecord(text);
        ASSERT_TRUE(parse.Record) << parse.Error;
        FHandler->HandleKeyRecord(*parse.Record, linkId);
    }

    std::atomic<TDateTime> FNow{EncodeDateTime(2008, 7, 15, 10, 0, 0)};
    TTempDataFolder FFolder;
    TLogFile FLog{FFolder.File("fias.LOG")};
    TAnswers FAnswers;
    // Default settings, no store; the encoder of port "fake" is made when the handler starts.
    TCardOperations FOperations{nullptr, nullptr};
    TFakeEncoder* FEncoder = nullptr; // owned by FEncoders
    std::unique_ptr<TEncoderRegistry> FEncoders;
    std::unique_ptr<TFiasMessageHandler> FHandler;
};

TEST_F(FiasHandlerTest, EachKeyRequestDoesWhatItsAnswerSays) {
    struct TCase {
        const char* Name;
        std::optional<TDoorCardContents> Card; // on the encoder before the request
        bool FailErase;
        std::string Request;
        std::string Answer;
        std::vector<std::string> Calls;
        std::optional<TDoorCardContents> CardAfter;
        std::string LogLine; // a line the request writes
    };
    const std::string stay = "|GA080715|GD080716|";
    const TCase cases[] = {
        {"KR new",
         BlankCard(),
         false,
         "KR|KC1|WS1|RN2781|KTN" + stay,
         "KA|ASOK|CTkey written, card no 2781080715|KC1|WS1|RN2781|",
         {"write"},
         RoomCard(0, 27, 81),
         "房间(2781)发卡成功"},
        {"KR duplicate",
         RoomCard(0, 27, 81),
         false,
         "KR|KC1|WS1|RN2781|KTD" + stay,
         "KA|ASOK|CTkey written, card no 2781080715|KC1|WS1|RN2781|",
         {"write copy"},
         RoomCard(0, 27, 81),
         "房间(2781)发卡成功"},
        {"KR without a card to write on",
         std::nullopt,
         false,
         "KR|KC1|WS1|RN2781|KTN" + stay,
         "KA|ASNG|CTcard write failed on encoder 1|KC1|WS1|RN2781|",
         {"write"},
         std::nullopt,
         "失败原因: 编码器上没有卡或卡无法读取"},
        {"KR with a past departure",
         BlankCard(),
         false,
         "KR|KC1|WS1|RN2781|KTN|GA080713|GD080715|DT0930|",
         "KA|ASUR|CTGD: departure 080715 0930 is past|KC1|WS1|RN2781|",
         {},
         BlankCard(),
         "执行操作->"},
        {"KR with a date no card holds",
         BlankCard(),
         false,
         "KR|KC1|WS1|RN2781|KTN|GA080715|GD640101|",
         "KA|ASUR|CTGD: departure 640101 is beyond what a card can hold|KC1|WS1|RN2781|",
         {},
         BlankCard(),
         "执行操作->"},
        {"KD with the room's card",
         RoomCard(0, 27, 81),
         false,
         "KD|KC1|WS1|RN2781|",
         "KA|ASOK|CTkey erased|KC1|WS1|RN2781|",
         {"read", "blank"},
         BlankCard(),
         "注销卡成功"},
        {"KD with another room's card",
         RoomCard(0, 27, 82),
         false,
         "KD|KC1|WS1|RN2781|",
         "KA|ASOK|CTno key of room 2781 on encoder 1 (the card of room 2782), nothing erased|KC1|WS1|RN2781|",
         {"read"},
         RoomCard(0, 27, 82),
         "编码器上是其他房间的卡(room 2782), 未注销房间(2781)的卡"},
        {"KD with a blank card",
         BlankCard(),
         false,
         "KD|KC1|WS1|RN2781|",
         "KA|ASOK|CTno key of room 2781 on encoder 1 (a blank card), nothing erased|KC1|WS1|RN2781|",
         {"read"},
         BlankCard(),
         "编码器上是空白卡, 未注销房间(2781)的卡"},
        {"KD without a card",
         std::nullopt,
         false,
         "KD|KC1|WS1|RN2781|",
         "KA|ASOK|CTno key of room 2781 on encoder 1 (no card), nothing erased|KC1|WS1|RN2781|",
         {"read"},
         std::nullopt,
         "编码器上没有卡, 未注销房间(2781)的卡"},
        {"KD whose erase fails",
         RoomCard(0, 27, 81),
         true,
         "KD|KC1|WS1|RN2781|",
         "KA|ASNG|CTcard erase failed on encoder 1|KC1|WS1|RN2781|",
         {"read", "blank"},
         RoomCard(0, 27, 81),
         "失败原因: 编码器拒绝了写卡或读卡 (fake)"},
        {"KD without a room",
         RoomCard(0, 27, 81),
         false,
         "KD|KC1|WS1|",
         "KA|ASUR|CTRN missing|KC1|WS1|",
         {},
         RoomCard(0, 27, 81),
         "执行操作->"},
        {"KZ with a card",
         RoomCard(0, 27, 81),
         false,
         "KZ|KC1|WS1|",
         "KA|ASOK|CTcard no 2781080715|KC1|WS1|RN2781|GA080715|GD080717|",
         {"read"},
         RoomCard(0, 27, 81),
         "读卡成功，卡号为：2781080715"},
        {"KZ with a blank card",
         BlankCard(),
         false,
         "KZ|KC1|WS1|",
         "KA|ASNG|CTblank card|KC1|WS1|",
         {"read"},
         BlankCard(),
         "读卡成功，空白卡"},
        {"KZ without a card",
         std::nullopt,
         false,
         "KZ|KC1|WS1|",
         "KA|ASNG|CTno card read on encoder 1|KC1|WS1|",
         {"read"},
         std::nullopt,
         "失败原因: 编码器上没有卡或卡无法读取"},
    };
    std::size_t answered = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::remove(FLog.FileName().c_str());
        FEncoder->Card = c.Card;
        FEncoder->FailErase = c.FailErase;
        FEncoder->ClearCalls();
        Handle(c.Request);
        const std::vector<std::string> answers = FAnswers.Wait(++answered);
        ASSERT_EQ(answers.size(), answered);
        EXPECT_EQ(answers.back(), "1 " + c.Answer);
        // The worker's last line comes after the answer.
        ASSERT_TRUE(WaitFor([&] { return CountOf(ReadFileText(FLog.FileName()), "完成一次操作") == 1; }));
        EXPECT_EQ(FEncoder->Calls(), c.Calls);
        EXPECT_EQ(FEncoder->Card.has_value(), c.CardAfter.has_value());
        if (FEncoder->Card && c.CardAfter) {
            EXPECT_EQ(FEncoder->Card->Blank, c.CardAfter->Blank);
            EXPECT_EQ(FEncoder->Card->Room, c.CardAfter->Room);
        }
        EXPECT_NE(ReadFileText(FLog.FileName()).find(c.LogLine), std::string::npos)
            << ReadFileText(FLog.FileName());
    }
}

// An answer that could not go out is kept for the next link; an identical request
// on a later link (its DA and TI aside) is answered with it and writes nothing, and
// gets no second KA when the kept one went out on that link; nothing else is
// answered from memory.
TEST_F(FiasHandlerTest, AnswersKeptAcrossALinkDropAndOnlyThose) {
    const std::string request = "KR|KC1|WS1|RN2781|KTN|GA080715|GD080716|";
    const auto sentAt = [&request](const std::string& time) { return request + "DA080715|TI" + time + "|"; };
    const std::string answer = "KA|ASOK|CTkey written, card no 2781080715|KC1|WS1|RN2781|";
    const auto completed = [this] { return CountOf(ReadFileText(FLog.FileName()), "完成一次操作"); };
    FEncoder->Card = BlankCard();

    // Healthy link: two identical requests make two cards.
    Handle(request);
    Handle(request);
    EXPECT_EQ(FAnswers.Wait(2), (std::vector<std::string>{"1 " + answer, "1 " + answer}));

    // Link 1 drops while a key is written; the repeat on link 2, sent anew with another
    // TI, waits for that write; one KA answers both on link 2.
    FEncoder->Hold();
    Handle(sentAt("100000"));
    ASSERT_TRUE(FEncoder->WaitWriting());
    FAnswers.Close(1);
    FHandler->LinkLost(1);
    FAnswers.Open(2);
    FHandler->LinkStarted(2);
    Handle(sentAt("100130"), 2);
    FEncoder->Open();
    EXPECT_EQ(FAnswers.Wait(3), (std::vector<std::string>{"1 " + answer, "1 " + answer, "2 " + answer}));
    ASSERT_TRUE(WaitFor([&] { return completed() == 4; }));
    EXPECT_EQ(FAnswers.Count(), 3u) << "one KA for the request and its repeat";

    // Link 2 drops while a key is written, which ends before link 3 starts: its
    // answer goes out right after that start, and answers the repeat too.
    FEncoder->Hold();
    Handle(request, 2);
    ASSERT_TRUE(FEncoder->WaitWriting());
    FAnswers.Close(2);
    FHandler->LinkLost(2);
    FEncoder->Open();
    ASSERT_TRUE(WaitFor([&] { return completed() == 5; }));
    EXPECT_EQ(FAnswers.Count(), 3u) << "no link to answer on";
    FAnswers.Open(3);
    FHandler->LinkStarted(3);
    EXPECT_EQ(FAnswers.Wait(4).back(), "3 " + answer);
    Handle(sentAt("100500"), 3);
    ASSERT_TRUE(WaitFor([&] { return completed() == 6; }));
    EXPECT_EQ(FAnswers.Count(), 4u) << "the KA sent at the link's start answers the repeat";
    // Used once: the next identical request is a new one.
    Handle(request, 3);
    EXPECT_EQ(FAnswers.Wait(5).back(), "3 " + answer);
    ASSERT_TRUE(WaitFor([&] { return completed() == 7; }));
    EXPECT_EQ(FAnswers.Count(), 5u);
    const std::vector<std::string> calls = FEncoder->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "write"), 5)
        << "two on link 1, one each that dropped, and the last";
    EXPECT_EQ(CountOf(ReadFileText(FLog.FileName()), "FIAS重复请求(链路断开前已收到), 不再执行: "), 2);
}

// A departure that passes while its request waits for the encoder: no card, UR as on arrival.
TEST_F(FiasHandlerTest, ADepartureThatPassesWhileWaitingGetsNoCard) {
    FEncoder->Card = BlankCard();
    FEncoder->Hold();
    Handle("KR|KC1|WS1|RN2781|KTN|GA080715|GD080716|");
    ASSERT_TRUE(FEncoder->WaitWriting());
    Handle("KR|KC1|WS2|RN2782|KTN|GA080715|GD080715|DT1001|");
    FNow = EncodeDateTime(2008, 7, 15, 10, 2, 0);
    FEncoder->Open();
    EXPECT_EQ(FAnswers.Wait(2),
              (std::vector<std::string>{"1 KA|ASOK|CTkey written, card no 2781080715|KC1|WS1|RN2781|",
                                        "1 KA|ASUR|CTGD: departure 080715 is past|KC1|WS2|RN2782|"}));
    ASSERT_TRUE(WaitFor([&] { return CountOf(ReadFileText(FLog.FileName()), "完成一次操作") == 2; }));
    EXPECT_EQ(FEncoder->Calls(), std::vector<std::string>{"write"});
    EXPECT_NE(ReadFileText(FLog.FileName()).find("退房时间已过，不制卡 (2008-07-15 10:01:00)"),
              std::string::npos);
}

// A stop: a request that has not begun is answered NG at once, whether it waits in
// the encoder's queue or reaches its card operation after card operations closed;
// the write in progress finishes and is answered.
TEST_F(FiasHandlerTest, AStopAnswersWhatHasNotBegunAndFinishesTheWriteInProgress) {
    const std::string stopping = "|ASNG|CTKorvane is stopping, nothing done|KC1|";
    FEncoder->Card = BlankCard();
    FOperations.Close();
    Handle("KR|KC1|WS1|RN2781|KTN|GA080715|GD080716|");
    EXPECT_EQ(FAnswers.Wait(1), std::vector<std::string>{"1 KA" + stopping + "WS1|RN2781|"});
    ASSERT_TRUE(WaitFor([&] { return CountOf(ReadFileText(FLog.FileName()), "完成一次操作") == 1; }));
    EXPECT_NE(ReadFileText(FLog.FileName()).find("失败原因: 程序正在停止，未制卡"), std::string::npos);
    FOperations.Open();

    FEncoder->Hold();
    Handle("KR|KC1|WS2|RN2782|KTN|GA080715|GD080716|");
    ASSERT_TRUE(FEncoder->WaitWriting());
    Handle("KR|KC1|WS3|RN2783|KTN|GA080715|GD080716|");
    Handle("KZ|KC1|WS4|");
    FOperations.Close();
    auto stop = std::async(std::launch::async, [this] { FHandler->Stop(); });
    // While the card of WS2 is still being written.
    EXPECT_EQ(FAnswers.Wait(3),
              (std::vector<std::string>{"1 KA" + stopping + "WS1|RN2781|", "1 KA" + stopping + "WS3|RN2783|",
                                        "1 KA" + stopping + "WS4|"}));
    FEncoder->Open();
    stop.get();
    EXPECT_EQ(FAnswers.Wait(4).back(), "1 KA|ASOK|CTkey written, card no 2782080715|KC1|WS2|RN2782|");
    EXPECT_EQ(FEncoder->Calls(), std::vector<std::string>{"write"});
}

} // namespace
