// SPDX-License-Identifier: Apache-2.0
// TKorvane when the encoder is stalled, claimed by another program or without a
// card: what it answers, what it logs and what the operator hears.

#include "base/OperatorAlarmUnit.h"
#include "encoder/KorvaneUnit.h"
#include "log/LogFileUnit.h"
#include "settings/OptionUnit.h"
#include "tests/support/TestSupport.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

class KorvaneFault : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("ICREADER_TIMEOUT_MS", "500", 1);
        FLog = std::make_unique<TLogFile>(FFolder.File("test.LOG"));
        // The global log points at this fixture's file and is cleared in TearDown before FLog is
        // destroyed.
        LogFile = FLog.get();
        // Alarm state is reset so a notice already reported in one test is not suppressed or
        // repeated in the next.
        ResetOperatorAlarmsForTesting();
        // Stderr is captured only to keep test output quiet; TearDown discards it.
        testing::internal::CaptureStderr();
        FAlarmId =
            SubscribeOperatorNotices([this](const std::string& line) { FAlarms.push_back(line.substr(20)); });
    }
    void TearDown() override {
        UnsubscribeOperatorNotices(FAlarmId);
        testing::internal::GetCapturedStderr();
        LogFile = nullptr;
        ::unsetenv("ICREADER_TIMEOUT_MS");
    }
    // Only the simulator's port path is used; the agent number, hotel number and password are
    // fixed values that pass the card checks.
    void UseSim(const TEncoderSim& sim) {
        TOptionValues values;
        values.PortName = sim.PortPath();
        values.AgentNum = "11";
        values.HotelNum = "12";
        values.Password = "80617";
        FSettings.SetValues(values);
    }
    std::vector<std::string> LogTexts() const {
        return testsupport::LogTexts(ReadFileText(FFolder.File("test.LOG")));
    }
    bool Write(std::int64_t& cardNo) {
        return FDevice.WriteCard("R1", "0", "1", "01", "Guest", EncodeDateTime(2008, 2, 5),
                                 EncodeDateTime(2008, 2, 5), EncodeDateTime(2008, 2, 6),
                                 EncodeDateTime(2008, 2, 6), false, cardNo);
    }

    TTempDataFolder FFolder;
    std::unique_ptr<TLogFile> FLog;
    // FSettings is declared before FDevice, which receives its address during construction.
    TOption FSettings{FFolder.File("Option.ini")};
    std::vector<std::string> FAlarms;
    int FAlarmId = 0;
    TKorvane FDevice{&FSettings};
};

// Here a stalled write is treated as neither success nor a plain failure: the log says its outcome
// is unknown, and the operator hears once when the encoder stops and once when it recovers.
TEST_F(KorvaneFault, AWriteWhoseOutcomeIsUnknownSaysSo) {
    // The encoder stalls on the write (the second command, after the beep).
    TEncoderSim sim(FFolder.Path(), "COM1", TEncoderSimOptions{.StallMs = 2500, .StallAfter = 1});
    UseSim(sim);
    std::int64_t cardNo = -1;
    EXPECT_FALSE(Write(cardNo));
    // A failed write leaves the card number untouched.
    EXPECT_EQ(cardNo, -1);
    EXPECT_EQ(LogTexts(),
              (std::vector<std::string>{"写卡结果未知: 编码器未及时应答，无法确认卡是否已写入", "写卡失败"}));
    // Once the encoder answers again, the next card is written and the warning ends.
    ASSERT_TRUE(WaitFor([&] { return Write(cardNo); }, 10000ms));
    EXPECT_EQ(cardNo, 101080205);
    EXPECT_EQ(LogTexts().back(), "写卡成功,卡号为:101080205");
    EXPECT_EQ(FAlarms, (std::vector<std::string>{"编码器没有及时应答: " + sim.PortPath(),
                                                 "编码器恢复应答: " + sim.PortPath()}));
}

TEST_F(KorvaneFault, APortClaimedByAnotherProgramFailsAtOnceAndIsReportedOnce) {
    TEncoderSim sim(FFolder.Path());
    UseSim(sim);
    // Another descriptor takes an exclusive lock on the simulator's port, standing in for another
    // program.
    const int other = ::open(sim.PortPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    std::int64_t cardNo = -1;
    EXPECT_FALSE(Write(cardNo));
    EXPECT_FALSE(FDevice.ReadCard(cardNo));
    EXPECT_EQ(cardNo, -1);
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"写卡失败", "读卡失败"}));
    // The simulator recorded no events, so the claimed port is detected before any command is
    // sent.
    EXPECT_TRUE(sim.Events().empty()); // nothing of ours reached the encoder
    ::close(other);
    // Once the lock is released the next read succeeds.
    ASSERT_TRUE(FDevice.ReadCard(cardNo));
    // Two failed operations raise only one notice, followed by one notice when the port is freed.
    EXPECT_EQ(FAlarms, (std::vector<std::string>{"编码器端口被其他程序占用，读写卡失败: " + sim.PortPath(),
                                                 "编码器端口已释放: " + sim.PortPath()}));
}

TEST_F(KorvaneFault, NoCardIsAPlainFailureWithoutWarning) {
    // The simulator runs without a blank card.
    TEncoderSim sim(FFolder.Path(), "COM1", TEncoderSimOptions{.BlankCard = false});
    UseSim(sim);
    std::int64_t cardNo = -1;
    EXPECT_FALSE(Write(cardNo));
    EXPECT_FALSE(FDevice.ReadCard(cardNo));
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"写卡失败", "读卡失败"}));
    // The failed write leaves no card file behind.
    EXPECT_FALSE(FileExists(sim.CardFile()));
    // A missing card raises no operator notice.
    EXPECT_TRUE(FAlarms.empty());
}

} // namespace
