// SPDX-License-Identifier: Apache-2.0
// TKorvane against encoder-sim: what it composes, writes, reads and logs.

#include "encoder/KorvaneUnit.h"
#include "log/LogFileUnit.h"
#include "settings/OptionUnit.h"
#include "tests/support/TestSupport.h"

#include <cstdint>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

// A negative value unlike any card number here, so finding cardNo still equal to it shows that a
// failing or throwing call left its out parameter alone.
constexpr std::int64_t Untouched = -7;

class KorvaneDevice : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a fresh test.LOG in its own folder. LogFile is only pointed at the log,
        // while FLog keeps ownership and keeps it alive.
        FLog = std::make_unique<TLogFile>(FFolder.File("test.LOG"));
        LogFile = FLog.get();
        // Points the settings at the fixture's simulator with LLock off. Tests that swap the
        // simulator or LLock call UseSim again.
        UseSim(*FSim, false);
    }
    // FLog is destroyed with the fixture after TearDown, so the raw LogFile pointer is cleared
    // first and never points at a freed log.
    void TearDown() override { LogFile = nullptr; }

    // Rewrites every setting the driver uses. Switching simulator or LLock between operations
    // works because the driver reads these values at each operation.
    void UseSim(const TEncoderSim& sim, bool lLock) {
        TOptionValues values;
        values.PortName = sim.PortPath();
        values.AgentNum = "11";
        values.HotelNum = "12";
        values.Password = "80617";
        values.LLock = lLock;
        FSettings.SetValues(values);
    }

    std::vector<std::string> LogTexts() const {
        // Reads the log from the file, so it sees every line written by the time of the call.
        return testsupport::LogTexts(ReadFileText(FFolder.File("test.LOG")));
    }

    // The card text of the last write the encoder received.
    std::string WrittenCard() const {
        const auto events = FSim->Events();
        // Only a last event that starts with "write " yields its remainder. Anything else gives an
        // empty string, which tests read as "no card written".
        return !events.empty() && events.back().rfind("write ", 0) == 0 ? events.back().substr(6)
                                                                        : std::string();
    }

    bool Write(const std::string& building, const std::string& floor, const std::string& room, TDateTime in,
               TDateTime out, std::int64_t& cardNo) {
        // Passes a fixed reservation "R001" and guest "Guest". The two further dates are one day
        // before check-in and one day after check-out, since TDateTime counts in days.
        return FDevice.WriteCard("R001", building, floor, room, "Guest", in, in - 1, out, out + 1, true,
                                 cardNo);
    }

    TTempDataFolder FFolder;
    // Member order matters. The folder exists before the simulator and the settings file are made
    // in it, and FSettings is built before FDevice takes its address and is destroyed after it.
    std::unique_ptr<TEncoderSim> FSim = std::make_unique<TEncoderSim>(FFolder.Path());
    std::unique_ptr<TLogFile> FLog;
    TOption FSettings{FFolder.File("Option.ini")};
    TKorvane FDevice{&FSettings};
};

TEST_F(KorvaneDevice, WriteComposesTheThirteenValuesInOrder) {
    const struct {
        TDateTime In, Out;
        bool LLock;
        int Days;
    } cases[] = {
        {EncodeDateTime(2008, 2, 5, 14), EncodeDateTime(2008, 2, 6, 12), true, 1},
        {EncodeDateTime(2008, 2, 5, 10), EncodeDateTime(2008, 2, 6, 12), false, 2},
        {EncodeDateTime(2008, 2, 5, 10), EncodeDateTime(2008, 2, 5, 10), false, 1},
        {EncodeDateTime(2008, 2, 5, 12), EncodeDateTime(2008, 2, 4, 0), true, 2}, // check-out 1.5 days before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Days) + (c.LLock ? " days, LLock on" : " days, LLock off"));
        UseSim(*FSim, c.LLock);
        // Checks the support helper's day count first, so a wrong expectation is told apart from a
        // wrong card.
        EXPECT_EQ(DaysOfStay(c.In, c.Out), c.Days);
        std::int64_t cardNo = Untouched;
        ASSERT_TRUE(Write("08", "12", "01", c.In, c.Out, cardNo));
        // Every case gives the same number because it comes from the room and the check-in date
        // only. "08", "12", "01" and 2008-02-05 as "080205" make 081201080205, whose leading zero
        // is lost as an integer.
        EXPECT_EQ(cardNo, 81201080205);
        const std::string card = WrittenCard();
        ASSERT_EQ(card.size(), 64u);
        EXPECT_EQ(CardType(card), 3);           // 1: card type "3"
        // Bits 0x0C of byte 0 must both be clear, one for each value written as "0".
        EXPECT_EQ(CardByte(card, 0) & 0x0C, 0); // 2, 3: deadlock permission and alarm "0"
        EXPECT_EQ(CardLost(card), c.LLock);     // 4: LLock
        EXPECT_EQ(CardArea(card), 1);           // 5: area "1"
        EXPECT_EQ(CardBuilding(card), 8);       // 6-8: the room as passed
        EXPECT_EQ(CardFloor(card), 12);
        EXPECT_EQ(CardRoom(card), 1);
        // Two-byte values are stored high byte first, so byte 10 times 256 plus byte 11 is the day
        // count.
        EXPECT_EQ(CardByte(card, 10) * 256 + CardByte(card, 11), c.Days); // 9: days of stay
        EXPECT_EQ(CardByte(card, 12) * 256 + CardByte(card, 13), 11);     // 10: AgentNum
        EXPECT_EQ(CardByte(card, 14) * 256 + CardByte(card, 15), 12);     // 11: HotelNum
        EXPECT_EQ(CardIssueCount(card), 1);                               // 12: issue count "1"
        std::int64_t password = 0;
        // The password spans bytes 20 to 24, read high byte first. 80617 fits in three bytes, so
        // the first two must be zero.
        for (int k = 20; k < 25; ++k) {
            password = password * 256 + CardByte(card, k);
        }
        EXPECT_EQ(password, 80617); // 13: Password
    }
    // One success line per case, all four with the same number.
    EXPECT_EQ(LogTexts(), std::vector<std::string>(4, "写卡成功,卡号为:81201080205"));
}

TEST_F(KorvaneDevice, WriteBeepsFirstAndReportsTheIssueSideNumber) {
    std::int64_t cardNo = Untouched;
    ASSERT_TRUE(
        Write("0", "1", "01", EncodeDateTime(2008, 2, 5, 14, 30), EncodeDateTime(2008, 2, 7, 12), cardNo));
    // Building "0", floor "1" and room "01" with 080205 give 0101080205, that is 101080205. The
    // 14:30 time of day plays no part.
    EXPECT_EQ(cardNo, 101080205);
    const auto events = FSim->Events();
    // Exactly a beep and one write, with nothing in between.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "beep");
    EXPECT_EQ(LogTexts(), std::vector<std::string>{"写卡成功,卡号为:101080205"});
}

TEST_F(KorvaneDevice, FailedWriteLogsAndLeavesTheNumber) {
    TEncoderSimOptions options;
    options.FailWrites = true;
    // The old simulator is destroyed before one with FailWrites is made in the same folder. UseSim
    // then points the settings at the new one's port.
    FSim.reset();
    FSim = std::make_unique<TEncoderSim>(FFolder.Path(), "COM1", options);
    UseSim(*FSim, false);
    std::int64_t cardNo = Untouched;
    EXPECT_FALSE(Write("08", "12", "01", EncodeDateTime(2008, 2, 5), EncodeDateTime(2008, 2, 6), cardNo));
    EXPECT_EQ(cardNo, Untouched);
    ASSERT_EQ(FSim->Events().size(), 2u);
    EXPECT_EQ(FSim->Events()[0], "beep");

    // A room the driver cannot compose fails the same way, without reaching the encoder's write.
    EXPECT_FALSE(Write("A", "12", "01", EncodeDateTime(2008, 2, 5), EncodeDateTime(2008, 2, 6), cardNo));
    EXPECT_EQ(cardNo, Untouched);
    // The unparseable building "A" adds a single event, and no write reaches the simulator.
    EXPECT_EQ(FSim->Events().size(), 3u);
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"写卡失败", "写卡失败"}));
}

TEST_F(KorvaneDevice, NumberOverflowAfterTheWriteRaisesWithoutLogLine) {
    // The digit run is 8, then twenty floor digits, then 01 and 080205: 31 digits, past the 19 an
    // int64 holds. So the number conversion throws after the card is already on the encoder.
    std::int64_t cardNo = Untouched;
    // Leading zeros keep the floor in range for the card but make the digit run too long for 64 bits.
    EXPECT_THROW(Write("8", "00000000000000000001", "01", EncodeDateTime(2008, 2, 5),
                       EncodeDateTime(2008, 2, 6), cardNo),
                 EConvertError);
    EXPECT_EQ(cardNo, Untouched);
    EXPECT_FALSE(WrittenCard().empty());
    EXPECT_EQ(FSim->Card(), WrittenCard());
    // A throwing conversion logs neither the success nor the failure line.
    EXPECT_TRUE(LogTexts().empty());
}

TEST_F(KorvaneDevice, ReadGivesTheReadSideNumber) {
    const struct {
        std::string Card;
        std::int64_t CardNo;
    } cases[] = {
        {"30220601208AE780208C", 8121080205},
        {"30200081208ae780208c000000000000000000000000", 11080205},
        {"30220601208AZZZZ208C", 8121080205}, // damaged only in the check-in time of day
    };
    for (const auto& c : cases) {
        // Each case lays a new card before its read.
        FSim->LayCard(c.Card);
        std::int64_t cardNo = Untouched;
        ASSERT_TRUE(FDevice.ReadCard(cardNo));
        EXPECT_EQ(cardNo, c.CardNo);
    }
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"读卡成功,卡号为:8121080205", "读卡成功,卡号为:11080205",
                                                    "读卡成功,卡号为:8121080205"}));
    EXPECT_EQ(FSim->Events(), (std::vector<std::string>{"beep", "read", "beep", "read", "beep", "read"}));
}

TEST_F(KorvaneDevice, ReadWithoutCardOrOfABadCard) {
    FSim->RemoveCard();
    std::int64_t cardNo = Untouched;
    EXPECT_FALSE(FDevice.ReadCard(cardNo));
    EXPECT_EQ(cardNo, Untouched);
    EXPECT_EQ(FSim->Events(), (std::vector<std::string>{"beep", "read"}));
    EXPECT_EQ(LogTexts(), std::vector<std::string>{"读卡失败"});

    FSim->LayCard("302206ZZ208AE780208C");
    // A card whose text cannot be converted throws EConvertError instead of returning false, and
    // adds no second log line.
    EXPECT_THROW(FDevice.ReadCard(cardNo), EConvertError);
    EXPECT_EQ(cardNo, Untouched);
    EXPECT_EQ(LogTexts(), std::vector<std::string>{"读卡失败"});
}

TEST_F(KorvaneDevice, WrittenCardReadsBackWithTodaysDate) {
    std::int64_t written = Untouched;
    ASSERT_TRUE(Write("08", "12", "01", Now(), Now() + 2, written));
    std::int64_t read = Untouched;
    ASSERT_TRUE(FDevice.ReadCard(read));
    // The driver's clock sets the card's check-in date.
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    // localtime_r is the POSIX re-entrant form. The local date gives the YYMMDD digits the
    // driver's clock put on the card.
    localtime_r(&now, &today);
    const std::string date =
        TwoDigits(today.tm_year % 100) + TwoDigits(today.tm_mon + 1) + TwoDigits(today.tm_mday);
    // The read side drops leading zeros in each part: building 08, floor 12 and room 01 come back
    // as 8, 12 and 1, hence "8121" followed by today's date.
    EXPECT_EQ(read, DigitsToCardNo("8121" + date));
}

TEST_F(KorvaneDevice, SettingsAreReadAtEveryOperation) {
    // A second simulator in its own subfolder, with its own port path.
    TEncoderSim other(FFolder.File("second"));
    std::int64_t cardNo = Untouched;
    ASSERT_TRUE(Write("1", "2", "3", EncodeDateTime(2008, 2, 5), EncodeDateTime(2008, 2, 6), cardNo));
    UseSim(other, true);
    ASSERT_TRUE(Write("1", "2", "3", EncodeDateTime(2008, 2, 5), EncodeDateTime(2008, 2, 6), cardNo));
    // FSim saw only the first write's beep and write; the second went to the other simulator.
    EXPECT_EQ(FSim->Events().size(), 2u);
    ASSERT_EQ(other.Events().size(), 2u);
    // The LLock set by the second UseSim shows on the card written there.
    EXPECT_TRUE(CardLost(other.Card()));
}

TEST_F(KorvaneDevice, PortOperationsAndEraseNeedNoEncoder) {
    // With no simulator at all, port calls and erase still report true. Only ReadCard fails, and
    // it logs.
    FSim.reset();
    EXPECT_TRUE(FDevice.OpenPort());
    EXPECT_TRUE(FDevice.EraseCard());
    EXPECT_TRUE(FDevice.ClosePort());
    FDevice.Beep(); // nothing listens: no effect, no error
    std::int64_t cardNo = Untouched;
    EXPECT_FALSE(FDevice.ReadCard(cardNo));
    EXPECT_EQ(LogTexts(), std::vector<std::string>{"读卡失败"});
}

} // namespace
