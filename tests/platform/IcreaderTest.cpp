// SPDX-License-Identifier: Apache-2.0
// The stand-in driver against encoder-sim and against a misbehaving device,
// each over a real pseudo-terminal.

#include "devices/Icreader.h"

#include "encoder/CardLayoutUnit.h"
#include "platform/icreader/EncoderFrame.h"
#include "tests/support/TestSupport.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

using TValues = std::array<const char*, 13>;

// Index k of the array is setword's argument k+1, so the case tables below can hold all thirteen
// values as one row.
const char* Compose(const TValues& v) {
    return setword(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12]);
}

// Joins count card bytes, starting at byte index first, most significant first; bytes 0x01 then
// 0x3A give 0x013A = 314. At most eight bytes fit the result.
std::uint64_t BigEndian(const std::string& card, int first, int count) {
    std::uint64_t value = 0;
    for (int k = first; k < first + count; ++k) {
        value = value << 8 | CardByte(card, k);
    }
    return value;
}

// Uses localtime_r so the result is this call's own copy rather than shared static storage.
std::tm LocalNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm;
}

// Local date `days` after the given one, as the card keeps it.
TCardTime DatePlus(const std::tm& day, int days) {
    // Builds the target day at noon with tm_isdst = -1 so mktime chooses daylight saving itself
    // and an hour's shift cannot move the date. mktime also normalizes an overflowing tm_mday: 30
    // January plus 2 days becomes 1 February.
    std::tm t{};
    t.tm_year = day.tm_year;
    t.tm_mon = day.tm_mon;
    t.tm_mday = day.tm_mday + days;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    std::mktime(&t);
    TCardTime result;
    // The card keeps a two-digit year: tm_year 131 (2031) gives 31.
    result.Year = t.tm_year % 100;
    result.Month = t.tm_mon + 1;
    result.Day = t.tm_mday;
    return result;
}

// Time of day is ignored; only year, month and day are compared.
bool SameDate(const TCardTime& a, const TCardTime& b) {
    return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day;
}

// Each test gets a fresh temporary folder and an encoder-sim on it. FSim is declared after
// FFolder, so it is built after the folder and destroyed before it. Port points into FSim's string
// and stays valid while the fixture lives.
class IcreaderSim : public ::testing::Test {
protected:
    TTempDataFolder FFolder;
    TEncoderSim FSim{FFolder.Path()};
    const char* Port() const { return FSim.PortPath().c_str(); }
};

// Each case composes a card, writes it, reads it back and then checks every field against the
// value that went in.
TEST_F(IcreaderSim, ComposedCardReadsBackWithValuesAndTodaysDate) {
    struct {
        TValues Values;
        int Days;
    } const cases[] = {
        {{"3", "0", "0", "0", "1", "08", "12", "01", "2", "11", "11", "1", "80617"}, 2},
        {{"15", "1", "1", "1", "15", "127", "127", "127", "0", "65535", "65535", "255", "999999999999"}, 0},
        {{"0", "1", "0", "0", "8", "0", "1", "1", "31", "0", "7", "30", "375096482750"}, 31},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.Values[5]) + "/" + c.Values[6] + "/" + c.Values[7];
        SCOPED_TRACE(label);
        // before and after bracket the composition, because the driver stamps check-in at some
        // moment between them and the clock may cross midnight meanwhile.
        const std::tm before = LocalNow();
        const std::string composed = Compose(c.Values);
        const std::tm after = LocalNow();
        ASSERT_EQ(composed.size(), 64u);
        ASSERT_TRUE(writeblock(Port(), composed.c_str()));
        char buffer[ICREADER_BLOCK_BUFFER];
        ASSERT_TRUE(readblock(Port(), buffer));
        const std::string card = buffer;
        EXPECT_EQ(card, composed);

        const auto number = [](const char* text) { return std::strtoull(text, nullptr, 10); };
        EXPECT_EQ(CardType(card), static_cast<int>(number(c.Values[0])));
        EXPECT_EQ(CardLost(card), number(c.Values[3]) == 1);
        EXPECT_EQ(CardArea(card), static_cast<int>(number(c.Values[4])));
        EXPECT_EQ(CardBuilding(card), static_cast<int>(number(c.Values[5])));
        EXPECT_EQ(CardFloor(card), static_cast<int>(number(c.Values[6])));
        EXPECT_EQ(CardRoom(card), static_cast<int>(number(c.Values[7])));
        EXPECT_EQ(CardIssueCount(card), static_cast<int>(number(c.Values[11])));
        // The driver's clock: check-in now, check-out today plus the days of stay.
        const TCardTime in = CardCheckIn(card);
        // Check-in may fall on either day; onFirstDay records which one, and the check-out offset
        // is counted from that same day.
        const bool onFirstDay = SameDate(in, DatePlus(before, 0));
        EXPECT_TRUE(onFirstDay || SameDate(in, DatePlus(after, 0)));
        const int inSeconds = in.Hour * 3600 + in.Minute * 60 + in.Second;
        // Bounds on the time of day hold only when both readings share a date; across midnight the
        // after bound would be smaller than the before bound.
        if (before.tm_mday == after.tm_mday) {
            EXPECT_GE(inSeconds, before.tm_hour * 3600 + before.tm_min * 60 + before.tm_sec);
            EXPECT_LE(inSeconds, after.tm_hour * 3600 + after.tm_min * 60 + after.tm_sec);
        }
        EXPECT_TRUE(SameDate(CardCheckOut(card), DatePlus(onFirstDay ? before : after, c.Days)));
        // Values no reader decodes, where the driver keeps them.
        EXPECT_EQ((CardByte(card, 0) >> 3) & 1, static_cast<int>(number(c.Values[1])));
        EXPECT_EQ((CardByte(card, 0) >> 2) & 1, static_cast<int>(number(c.Values[2])));
        EXPECT_EQ(BigEndian(card, 10, 2), number(c.Values[8]));
        EXPECT_EQ(BigEndian(card, 12, 2), number(c.Values[9]));
        EXPECT_EQ(BigEndian(card, 14, 2), number(c.Values[10]));
        EXPECT_EQ(BigEndian(card, 20, 5), number(c.Values[12]));
        // Byte 31 must equal the XOR of bytes 0 to 30; the 64 hex characters make 32 bytes.
        int check = 0;
        for (int k = 0; k < 31; ++k) {
            check ^= CardByte(card, k);
        }
        EXPECT_EQ(CardByte(card, 31), check);
    }
}

TEST_F(IcreaderSim, ValueOutOfRangeComposesNothingAndTheWriteIsRefused) {
    const TValues good = {"3", "0", "0", "0", "1", "08", "12", "01", "2", "11", "11", "1", "80617"};
    // The unchanged row must compose first, so each refusal below comes from the single value that
    // case replaces.
    ASSERT_STRNE(Compose(good), "");
    struct {
        int Index;
        const char* Value;
    } const cases[] = {
        {0, "16"},
        {1, "2"},
        {2, "10"},
        {3, "-1"},
        {4, "16"},
        {5, "128"},
        {6, "1a"},
        {7, ""},
        {8, "65536"},
        {9, "65536"},
        {10, " 11"},
        {11, "256"},
        {12, "1000000000000"},
        {12, ""},
        {12, "8061 7"},
        {5, nullptr},
        {8, "65000"}, // check-out far beyond the card's last year
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("value " + std::to_string(c.Index + 1) + " = " + (c.Value ? c.Value : "(null)"));
        TValues values = good;
        // Each case swaps one value for text that is out of range, non-decimal, empty, padded,
        // split by a space, or null.
        values[static_cast<std::size_t>(c.Index)] = c.Value;
        const char* composed = Compose(values);
        // Failure yields an empty string, not a null pointer, and writeblock must then refuse that
        // empty string.
        ASSERT_NE(composed, nullptr);
        EXPECT_STREQ(composed, "");
        EXPECT_FALSE(writeblock(Port(), composed));
    }
    // Refused before the encoder hears anything.
    EXPECT_TRUE(FSim.Events().empty());
}

TEST_F(IcreaderSim, UnsetAgentAndHotelNumbersComposeAsZero) {
    // The settings' defaults leave both empty; cards must still be issued.
    const TValues values = {"3", "0", "0", "0", "1", "08", "12", "01", "2", "", "", "1", "80617"};
    // Empty agent and hotel numbers (indexes 9 and 10) become zero in bytes 12 to 15. Empty room
    // or value 13 are refused in the test above.
    const std::string card = Compose(values);
    ASSERT_EQ(card.size(), 64u);
    EXPECT_EQ(BigEndian(card, 12, 2), 0u);
    EXPECT_EQ(BigEndian(card, 14, 2), 0u);
    EXPECT_TRUE(writeblock(Port(), card.c_str()));
}

TEST_F(IcreaderSim, WriteRefusesTextThatIsNotACardBeforeTouchingTheEncoder) {
    const std::string card =
        Compose({"3", "0", "0", "0", "1", "8", "12", "1", "1", "11", "11", "1", "80617"});
    // The bad texts are empty, 63 and 62 characters, 66 characters, 64 with a non-hex character,
    // and a 20-character text.
    const std::string bad[] = {"",          card.substr(1),           card.substr(2),
                               card + "00", card.substr(0, 63) + "G", "30220601208AE780208C"};
    for (const std::string& text : bad) {
        EXPECT_FALSE(writeblock(Port(), text.c_str())) << text;
    }
    // A null pointer is refused as well, and no case reaches the encoder.
    EXPECT_FALSE(writeblock(Port(), nullptr));
    EXPECT_TRUE(FSim.Events().empty());
    std::string lower = card;
    for (char& ch : lower) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    // Lower-case hex is accepted, and the card is stored exactly as sent, without changing its
    // case.
    EXPECT_TRUE(writeblock(Port(), lower.c_str()));
    EXPECT_EQ(FSim.Card(), lower);
}

// Events logs one entry per command sent. Calls that fail because no card is present still send
// their command, so they appear too.
TEST_F(IcreaderSim, EveryCallSendsExactlyOneCommand) {
    const std::string card =
        Compose({"3", "0", "0", "0", "1", "8", "12", "1", "1", "11", "11", "1", "80617"});
    char buffer[ICREADER_BLOCK_BUFFER];
    FSim.RemoveCard();
    EXPECT_TRUE(beeps(Port()));
    EXPECT_TRUE(beep3s(Port()));
    EXPECT_FALSE(readblock(Port(), buffer));        // no card
    EXPECT_FALSE(writeblock(Port(), card.c_str())); // nothing to write on
    // The failed write leaves no card file behind.
    EXPECT_FALSE(FileExists(FSim.CardFile()));
    FSim.LayBlankCard();
    EXPECT_TRUE(writeblock(Port(), card.c_str()));
    EXPECT_TRUE(readblock(Port(), buffer));
    // The first write entry is the one refused for lack of a card; the second is the successful
    // write.
    EXPECT_EQ(FSim.Events(),
              (std::vector<std::string>{"beep", "beep3", "read", "write " + card, "write " + card, "read"}));
}

TEST_F(IcreaderSim, ReadReturnsTheCardAsStored) {
    // The buffer is 8 bytes larger than ICREADER_BLOCK_BUFFER and is filled with '#', so any write
    // past the driver's limit shows in the tail.
    char buffer[ICREADER_BLOCK_BUFFER + 8];
    const struct {
        std::string Card;
        bool Read;
    } cases[] = {
        {"30220601208ae780208c", true}, // written elsewhere, lower case, short
        {"ZZ-not-a-card", true},        // damaged: reading does not judge the content
        {std::string(512, 'A'), true},  // fills the buffer to its last character
        {std::string(513, 'A'), false}, // cannot fit: a failed read, never a cut one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Card.substr(0, 20));
        FSim.LayCard(c.Card);
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(readblock(Port(), buffer) != 0, c.Read);
        if (c.Read) {
            EXPECT_EQ(std::string(buffer), c.Card);
        }
        // The tail must be untouched whether the read succeeded or not.
        EXPECT_EQ(std::string(buffer + ICREADER_BLOCK_BUFFER, 8), std::string(8, '#'));
    }
    FSim.RemoveCard();
    // Once the card is removed, reading fails again.
    EXPECT_FALSE(readblock(Port(), buffer));
}

TEST_F(IcreaderSim, PortNameInsidePortFolder) {
    ::setenv("ICREADER_PORT_DIR", FSim.PortFolder().c_str(), 1);
    // With ICREADER_PORT_DIR set, a bare name such as COM1 is looked up inside that folder.
    EXPECT_TRUE(beeps("COM1"));
    EXPECT_FALSE(beeps("COM2")); // no such device in the folder
    ::unsetenv("ICREADER_PORT_DIR");
    // The call to COM2 sent nothing, so only the first beep is logged.
    EXPECT_EQ(FSim.Events(), std::vector<std::string>{"beep"});
}

TEST(IcreaderNoSim, FailingWritesAreReported) {
    TTempDataFolder folder;
    TEncoderSimOptions options;
    // With FailWrites set, the encoder receives and logs the write but reports failure and keeps
    // its old card.
    options.FailWrites = true;
    TEncoderSim sim(folder.Path(), "COM1", options);
    sim.LayCard("30220601208AE780208C");
    const std::string card = setword("3", "0", "0", "0", "1", "8", "12", "1", "1", "11", "11", "1", "80617");
    EXPECT_FALSE(writeblock(sim.PortPath().c_str(), card.c_str()));
    EXPECT_EQ(sim.Card(), "30220601208AE780208C");
    EXPECT_EQ(sim.Events(), std::vector<std::string>{"write " + card});
}

TEST(IcreaderNoSim, PortWithoutEncoderFails) {
    TTempDataFolder folder;
    WriteFileText(folder.File("COM1"), "not a terminal");
    char buffer[ICREADER_BLOCK_BUFFER];
    std::string stoppedPort;
    {
        // Once the scope ends, the sim is gone, and its port path no longer leads to an encoder.
        TEncoderSim sim(folder.Path(), "COM3");
        stoppedPort = sim.PortPath();
    }
    // The ports are a missing file, a plain file, the stopped sim's port, an empty name, and a
    // bare name with no port folder set.
    const std::string ports[] = {folder.File("COM9"), folder.File("COM1"), stoppedPort, "", "LPT1"};
    for (const std::string& port : ports) {
        SCOPED_TRACE(port);
        EXPECT_FALSE(beeps(port.c_str()));
        EXPECT_FALSE(readblock(port.c_str(), buffer));
    }
    EXPECT_FALSE(beeps(nullptr));
    ::setenv("ICREADER_PORT_DIR", folder.Path().c_str(), 1);
    // The folder holds no COM4.
    EXPECT_FALSE(beeps("COM4"));
    ::unsetenv("ICREADER_PORT_DIR");
}

// A device on a pseudo-terminal that answers each command with what the case says.
class TFakeDevice {
public:
    using TResponder = std::function<std::string(const std::string& commandPayload)>;

    explicit TFakeDevice(TResponder responder) : FResponder(std::move(responder)) {
        // The driver opens the slave side named by ptsname. The master stays here and carries the
        // driver's bytes in both directions.
        FMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        // ptsname returns static storage, so the name is copied into FPath before anything else
        // can call it.
        FPath = ::ptsname(FMaster);
        // The thread starts last, once FMaster and FPath are set.
        FThread = std::thread([this] { Serve(); });
    }
    ~TFakeDevice() {
        // FStop is atomic so Serve sees it. Serve's 50 ms poll limit bounds how long join waits,
        // and the master is closed only after the thread has finished with it.
        FStop = true;
        FThread.join();
        ::close(FMaster);
    }
    const std::string& Path() const { return FPath; }

private:
    // Bytes gather in buffer until ParseFrame reports one complete frame. Then the responder's
    // answer is written back, and the buffer is cleared.
    void Serve() {
        std::string buffer;
        while (!FStop) {
            pollfd pfd{FMaster, POLLIN, 0};
            // A timeout or error just loops back to check FStop.
            if (::poll(&pfd, 1, 50) <= 0) {
                continue;
            }
            if ((pfd.revents & POLLIN) == 0) {
                // No terminal side open between calls: the master only reports a hang-up.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            char chunk[512];
            const ssize_t n = ::read(FMaster, chunk, sizeof chunk);
            if (n <= 0) {
                continue;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::string payload;
            std::size_t consumed = 0;
            // Any result other than Complete keeps the bytes and waits for more. Clearing the
            // whole buffer drops anything sent after the frame.
            if (encoderframe::ParseFrame(buffer, payload, consumed) != encoderframe::TFrameParse::Complete) {
                continue;
            }
            buffer.clear();
            const std::string answer = FResponder(payload);
            // The return value of write is not checked.
            [[maybe_unused]] const ssize_t written = ::write(FMaster, answer.data(), answer.size());
        }
    }

    TResponder FResponder;
    int FMaster = -1;
    std::string FPath;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// The answer frame to a command payload, echoing its code and sequence number.
std::string Answer(const std::string& command, char status, const std::string& data = {}) {
    // Parsing the command supplies the code and sequence number that the answer echoes back.
    encoderframe::TCommand parsed;
    if (!encoderframe::ParseCommand(command, parsed)) {
        throw std::runtime_error("not a command");
    }
    return encoderframe::BuildFrame(
        encoderframe::AnswerPayload(parsed.Code, parsed.Seq, static_cast<unsigned char>(status), data));
}

// Every misbehaving answer must make readblock fail without writing past ICREADER_BLOCK_BUFFER.
TEST(IcreaderDevice, MisbehavingDeviceFailsTheCall) {
    const struct {
        const char* Name;
        TFakeDevice::TResponder Responder;
    } cases[] = {
        {"text instead of a frame", [](const std::string&) { return std::string("OK\r\n"); }},
        {"bad check byte",
         [](const std::string& c) {
             std::string frame = Answer(c, 0, "30220601208AE780208C");
             // XOR with 0x5A changes the final check byte while leaving the frame's length intact.
             frame.back() = static_cast<char>(frame.back() ^ 0x5A);
             return frame;
         }},
        {"answer to another command", [](const std::string& c) { return Answer("W" + c.substr(1), 0); }},
        {"encoder reports an error", [](const std::string& c) { return Answer(c, 3); }},
        {"length beyond any frame",
         [](const std::string&) { return std::string("\x02\xFF\xFF", 3) + "junk"; }},
        {"card text longer than the buffer",
         [](const std::string& c) { return Answer(c, 0, std::string(600, 'A')); }},
        {"status byte missing",
         [](const std::string& c) { return encoderframe::BuildFrame(c.substr(0, 3)); }},
        // Half a frame and then silence: the call gives up at its time limit.
        {"answer cut short", [](const std::string& c) { return Answer(c, 0, "3022060120").substr(0, 6); }},
    };
    // Most of these end at the time limit: keep it short.
    ::setenv("ICREADER_TIMEOUT_MS", "300", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new device per case, so bytes left over from one case never reach the next.
        TFakeDevice device(c.Responder);
        char buffer[ICREADER_BLOCK_BUFFER + 8];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_FALSE(readblock(device.Path().c_str(), buffer));
        EXPECT_EQ(std::string(buffer + ICREADER_BLOCK_BUFFER, 8), std::string(8, '#'));
    }
    // The same device answering properly is understood, so the failures above come from the answers.
    TFakeDevice good(
        [](const std::string& c) { return Answer(c, 0, c[0] == 'R' ? "30220601208AE780208C" : ""); });
    char buffer[ICREADER_BLOCK_BUFFER];
    ASSERT_TRUE(readblock(good.Path().c_str(), buffer));
    EXPECT_STREQ(buffer, "30220601208AE780208C");
    // The good device also answers a beep properly.
    EXPECT_TRUE(beeps(good.Path().c_str()));
}

} // namespace
