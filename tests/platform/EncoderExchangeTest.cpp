// SPDX-License-Identifier: Apache-2.0
// The stand-in driver and encoder-sim under the faults of a real front desk: a
// slow or stalled encoder, answers that come too late, a second program on the
// port, the card taken away. Everything runs over real pseudo-terminals.

#include "devices/Icreader.h"
#include "encoder/CardLayoutUnit.h"
#include "platform/icreader/EncoderFrame.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

std::string Compose(const char* room) {
    return setword("3", "0", "0", "0", "1", "8", "12", room, "1", "11", "11", "1", "80617");
}

// Room data without the write tag and the check byte over it.
std::string RoomData(const std::string& card) {
    return card.substr(0, 50);
}

// The driver's time limit for one test.
class TTimeLimit {
public:
    explicit TTimeLimit(int ms) { ::setenv("ICREADER_TIMEOUT_MS", std::to_string(ms).c_str(), 1); }
    ~TTimeLimit() { ::unsetenv("ICREADER_TIMEOUT_MS"); }
};

// A device on a pseudo-terminal whose answers the case writes; the terminal side
// stays open, as a real port does, so that late answers wait there.
class TScriptedDevice {
public:
    // Gets each command and returns the bytes to send back (nothing: stay silent).
    using TScript = std::function<std::string(const encoderframe::TCommand&)>;

    explicit TScriptedDevice(TScript script) : FScript(std::move(script)) {
        FMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        FPath = ::ptsname(FMaster);
        FKeeper = ::open(FPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        FThread = std::thread([this] { Serve(); });
    }
    ~TScriptedDevice() {
        FStop = true;
        FThread.join();
        ::close(FKeeper);
        ::close(FMaster);
    }
    const char* Port() const { return FPath.c_str(); }
    std::vector<char> Codes() {
        std::lock_guard lock(FMutex);
        return FCodes;
    }

private:
    void Serve() {
        std::string buffer;
        while (!FStop) {
            pollfd pfd{FMaster, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0 || (pfd.revents & POLLIN) == 0) {
                continue;
            }
            char chunk[512];
            const ssize_t n = ::read(FMaster, chunk, sizeof chunk);
            if (n <= 0) {
                continue;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (;;) {
                std::string payload;
                std::size_t consumed = 0;
                const auto parsed = encoderframe::ParseFrame(buffer, payload, consumed);
                if (parsed == encoderframe::TFrameParse::Incomplete) {
                    break;
                }
                buffer.erase(0, consumed);
                encoderframe::TCommand command;
                if (parsed != encoderframe::TFrameParse::Complete ||
                    !encoderframe::ParseCommand(payload, command)) {
                    continue;
                }
                {
                    std::lock_guard lock(FMutex);
                    FCodes.push_back(static_cast<char>(command.Code));
                }
                const std::string answer = FScript(command);
                [[maybe_unused]] const ssize_t written = ::write(FMaster, answer.data(), answer.size());
            }
        }
    }

    TScript FScript;
    int FMaster = -1;
    int FKeeper = -1;
    std::string FPath;
    std::atomic<bool> FStop{false};
    std::mutex FMutex;
    std::vector<char> FCodes;
    std::thread FThread;
};

// Whether some process holds the advisory lock on the port's device, read from
// /proc/locks without touching the lock itself.
bool PortClaimed(const std::string& port) {
    struct stat st {};
    if (::stat(port.c_str(), &st) != 0) {
        return false;
    }
    char id[64];
    std::snprintf(id, sizeof id, " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::istringstream locks(ReadFileText("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        if (line.find("FLOCK") != std::string::npos && line.find(id) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Whether a program run as UnprivilegedUser is refused the port (EBUSY: the terminal's
// exclusive mode), as a second program is while the port is claimed.
bool UnprivilegedOpenIsRefused(const std::string& port) {
    const passwd* nobody = ::getpwnam(UnprivilegedUser);
    if (nobody == nullptr) {
        ADD_FAILURE() << "no user " << UnprivilegedUser;
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
            ::_exit(2);
        }
        const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(fd < 0 && errno == EBUSY ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Descriptors of this process open on the port's device.
int OpenDescriptors(const std::string& port) {
    std::error_code error;
    const std::filesystem::path device = std::filesystem::canonical(port, error);
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path(), linkError) == device && !linkError) {
            ++count;
        }
    }
    return count;
}

std::string AnswerFrame(const encoderframe::TCommand& command, unsigned char status,
                        const std::string& data = {}, int seqOffset = 0) {
    return encoderframe::BuildFrame(encoderframe::AnswerPayload(
        command.Code, static_cast<std::uint16_t>(command.Seq + seqOffset), status, data));
}

TEST(EncoderFrame, CommandsAndAnswersCarryTheirSequenceNumber) {
    encoderframe::TCommand command;
    ASSERT_TRUE(encoderframe::ParseCommand(encoderframe::CommandPayload('W', 0xA17F, "0011"), command));
    EXPECT_EQ(command.Code, 'W');
    EXPECT_EQ(command.Seq, 0xA17F);
    EXPECT_EQ(command.Data, "0011");
    encoderframe::TAnswer answer;
    ASSERT_TRUE(encoderframe::ParseAnswer(
        encoderframe::AnswerPayload('R', 0x0102, encoderframe::StatusNoCard), answer));
    EXPECT_EQ(answer.Code, 'R');
    EXPECT_EQ(answer.Seq, 0x0102);
    EXPECT_EQ(answer.Status, encoderframe::StatusNoCard);
    EXPECT_TRUE(answer.Data.empty());
    EXPECT_FALSE(encoderframe::ParseCommand("R\x01", command));
    EXPECT_FALSE(encoderframe::ParseAnswer(std::string("R\x01\x02", 3), answer));
}

TEST(EncoderComposer, EveryCompositionCarriesItsOwnWriteTag) {
    const std::string first = Compose("1");
    const std::string second = Compose("1");
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(RoomData(first), RoomData(second));
    EXPECT_NE(first.substr(50, 12), second.substr(50, 12));
    for (const std::string& card : {first, second}) {
        int check = 0;
        for (int k = 0; k < 31; ++k) {
            check ^= CardByte(card, k);
        }
        EXPECT_EQ(CardByte(card, 31), check);
    }
}

TEST(EncoderSimulator, BehavesLikeHardwareAboutTheCard) {
    TTempDataFolder folder;
    TEncoderSim sim(folder.Path(), "COM1", TEncoderSimOptions{.BlankCard = false});
    const char* port = sim.PortPath().c_str();
    char buffer[ICREADER_BLOCK_BUFFER];
    const std::string card = Compose("1");

    // No card: neither a read nor a write, and a write leaves no card behind.
    errno = 0;
    EXPECT_FALSE(readblock(port, buffer));
    EXPECT_EQ(errno, ENOMEDIUM);
    errno = 0;
    EXPECT_FALSE(writeblock(port, card.c_str()));
    EXPECT_EQ(errno, ENOMEDIUM);
    EXPECT_FALSE(FileExists(sim.CardFile()));

    // A card file appearing lays a card on the encoder; disappearing takes it away.
    sim.LayBlankCard();
    ASSERT_TRUE(readblock(port, buffer));
    EXPECT_EQ(std::string(buffer), std::string(64, '0'));
    ASSERT_TRUE(writeblock(port, card.c_str()));
    EXPECT_EQ(sim.Card(), card);
    sim.RemoveCard();
    EXPECT_FALSE(readblock(port, buffer));
    EXPECT_FALSE(writeblock(port, card.c_str()));
    EXPECT_FALSE(FileExists(sim.CardFile()));

    // --blank-card lays one at start (the default of the test fixture).
    TEncoderSim blank(folder.File("second"));
    EXPECT_EQ(blank.Card(), std::string(64, '0'));
}

TEST(EncoderSimulator, LatencyIsSpentBeforeTheCardChanges) {
    TTempDataFolder folder;
    TEncoderSim sim(folder.Path(), "COM1", TEncoderSimOptions{.LatencyMs = 1500});
    const TTimeLimit limit(200);
    const std::string card = Compose("2");
    // Neither the write's answer nor a read-back comes within the limit: the outcome is unknown.
    errno = 0;
    EXPECT_FALSE(writeblock(sim.PortPath().c_str(), card.c_str()));
    EXPECT_EQ(errno, ETIMEDOUT);
    // The driver gave up while the encoder was still at work: the card had not changed yet.
    EXPECT_EQ(sim.Card(), std::string(64, '0'));
    EXPECT_TRUE(sim.Events().empty());
    // It does change later, which is why such a write is reported as unknown, never as failed.
    EXPECT_TRUE(WaitFor([&] { return sim.Card() == card; }, 10000ms));
    EXPECT_EQ(sim.Events().front(), "write " + card);
}

TEST(EncoderExchange, AnAnswerToAnEarlierCommandIsNeverTakenForTheCurrentOne) {
    const TTimeLimit limit(400);
    const std::string good = "30220601208AE780208C";
    struct TCase {
        const char* Name;
        TScriptedDevice::TScript Script;
        bool Read;
    };
    const TCase cases[] = {
        {"a late answer to the previous command comes first",
         [&](const encoderframe::TCommand& c) {
             return AnswerFrame(c, 0, "30200081208AE780208C", -1) + AnswerFrame(c, 0, good);
         },
         true},
        {"a damaged frame, then the answer",
         [&](const encoderframe::TCommand& c) {
             return std::string("\x02\x00\x05junk\x00", 8) + AnswerFrame(c, 0, good);
         },
         true},
        {"a stray start byte that announces a long frame, then the answer",
         [&](const encoderframe::TCommand& c) { return AnswerFrame(c, 0, good).insert(0, 1, '\x02'); }, true},
        {"only answers to earlier commands",
         [&](const encoderframe::TCommand& c) { return AnswerFrame(c, 0, good, -3); }, false},
        {"the answer to another code with this number",
         [&](const encoderframe::TCommand& c) {
             encoderframe::TCommand other = c;
             other.Code = 'W';
             return AnswerFrame(other, 0);
         },
         false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedDevice device(c.Script);
        char buffer[ICREADER_BLOCK_BUFFER] = {};
        errno = 0;
        EXPECT_EQ(readblock(device.Port(), buffer) != 0, c.Read);
        if (c.Read) {
            EXPECT_STREQ(buffer, good.c_str());
        } else {
            EXPECT_EQ(errno, ETIMEDOUT);
        }
    }
}

TEST(EncoderExchange, AfterAStallEverySuccessfulWriteLeavesItsOwnCard) {
    TTempDataFolder folder;
    // The encoder stops answering for a while at the third command, as a busy one does.
    TEncoderSim sim(folder.Path(), "COM1", TEncoderSimOptions{.StallMs = 2000, .StallAfter = 2});
    const TTimeLimit limit(500);
    const char* port = sim.PortPath().c_str();
    int succeeded = 0, unknown = 0;
    for (int i = 1; i <= 8; ++i) {
        SCOPED_TRACE(i);
        const std::string card = Compose(std::to_string(i).c_str());
        errno = 0;
        if (writeblock(port, card.c_str())) {
            ++succeeded;
            // The card on the encoder when the driver says "written" is this write's.
            EXPECT_EQ(sim.Card(), card);
        } else {
            EXPECT_EQ(errno, ETIMEDOUT); // never a refusal: the encoder refuses nothing here
            ++unknown;
        }
    }
    EXPECT_GE(unknown, 1);
    EXPECT_GE(succeeded, 4);
    // Every write was made in the end, in order: the encoder lost none.
    std::vector<int> rooms;
    for (const std::string& event : sim.Events()) {
        if (event.rfind("write ", 0) == 0) {
            rooms.push_back(CardRoom(event.substr(6)));
        }
    }
    EXPECT_EQ(rooms, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(EncoderExchange, AnUnansweredWriteCountsOnlyWhenTheCardProvesIt) {
    const TTimeLimit limit(300);
    const std::string card = Compose("3");
    // The card that lay there: the same room data, composed a moment earlier, so only the tag differs.
    const std::string sameRoomEarlier = Compose("3");
    ASSERT_EQ(RoomData(card), RoomData(sameRoomEarlier));

    struct TCase {
        const char* Name;
        bool WriteMade;  // the device changes its card
        bool AnswerRead; // the device answers the read-back
        bool Result;
        int Error;
    };
    const TCase cases[] = {
        {"written, the answer lost: the card proves it", true, true, true, 0},
        {"not written, the answer lost: the card with the same room data does not fool it", false, true,
         false, EIO},
        {"nothing answers any more: unknown", true, false, false, ETIMEDOUT},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string lying = sameRoomEarlier;
        TScriptedDevice device([&](const encoderframe::TCommand& command) -> std::string {
            if (command.Code == 'W') {
                if (c.WriteMade) {
                    lying = command.Data;
                }
                return {}; // the answer is lost
            }
            return c.AnswerRead ? AnswerFrame(command, 0, lying) : std::string();
        });
        errno = 0;
        EXPECT_EQ(writeblock(device.Port(), card.c_str()) != 0, c.Result);
        if (!c.Result) {
            EXPECT_EQ(errno, c.Error);
        }
        EXPECT_EQ(device.Codes(), (std::vector<char>{'W', 'R'}));
    }

    // With a real encoder: the answer comes after the limit, the card read back proves the write.
    TTempDataFolder folder;
    TEncoderSim sim(folder.Path(), "COM1", TEncoderSimOptions{.StallMs = 1500, .StallAfter = 0});
    const TTimeLimit longer(1000);
    EXPECT_TRUE(writeblock(sim.PortPath().c_str(), card.c_str()));
    EXPECT_EQ(sim.Card(), card);
    EXPECT_EQ(sim.Events(), (std::vector<std::string>{"write " + card, "read"}));
}

TEST(EncoderExchange, ASecondProgramGetsAnImmediateClearFailure) {
    TTempDataFolder folder;
    TEncoderSim sim(folder.Path(), "COM1", TEncoderSimOptions{.LatencyMs = 3000, .Unprivileged = true});
    const TTimeLimit limit(6000);
    const std::string& port = sim.PortPath();

    // The first program's call holds the port while the slow encoder works.
    auto first = std::async(std::launch::async, [&] { return beeps(port.c_str()) != 0; });
    ASSERT_TRUE(WaitFor([&] { return PortClaimed(port); }));

    // A second caller with root's rights passes the terminal's exclusive mode; the lock stops it.
    char buffer[ICREADER_BLOCK_BUFFER];
    const auto started = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_FALSE(readblock(port.c_str(), buffer));
    EXPECT_EQ(errno, EBUSY);
    // Without waiting for the time limit (6 s): the failure is immediate.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);

    // An unprivileged second program cannot even open the terminal while it is claimed.
    EXPECT_TRUE(UnprivilegedOpenIsRefused(port));

    EXPECT_TRUE(first.get());
    // Only the first program's command reached the encoder; afterwards the port is free again.
    EXPECT_EQ(sim.Events(), std::vector<std::string>{"beep"});
    EXPECT_TRUE(beeps(port.c_str()));
}

TEST(EncoderExchange, ACardOperationClaimsThePortOnceAndGivesItBackAtItsEnd) {
    TTempDataFolder folder;
    TEncoderSim sim(folder.Path(), "COM1", TEncoderSimOptions{.Unprivileged = true});
    const std::string& port = sim.PortPath();
    const std::string card = Compose("3");
    char buffer[ICREADER_BLOCK_BUFFER];
    const int before = OpenDescriptors(port);

    // The beep keeps the port claimed for the operation: another program is refused meanwhile.
    ASSERT_TRUE(beeps(port.c_str()));
    EXPECT_TRUE(PortClaimed(port));
    EXPECT_EQ(OpenDescriptors(port), before + 1);
    EXPECT_TRUE(UnprivilegedOpenIsRefused(port));
    // The read runs under the beep's claim (a second claim of its own would be refused) and ends it.
    ASSERT_TRUE(readblock(port.c_str(), buffer));
    EXPECT_FALSE(PortClaimed(port));
    EXPECT_EQ(OpenDescriptors(port), before);
    // So does a write; the error signal never keeps the port.
    ASSERT_TRUE(beeps(port.c_str()));
    ASSERT_TRUE(writeblock(port.c_str(), card.c_str()));
    EXPECT_FALSE(PortClaimed(port));
    ASSERT_TRUE(beep3s(port.c_str()));
    EXPECT_FALSE(PortClaimed(port));
    EXPECT_FALSE(UnprivilegedOpenIsRefused(port));
    // A write refused before it reaches the encoder (no card text) ends the operation too.
    ASSERT_TRUE(beeps(port.c_str()));
    errno = 0;
    EXPECT_FALSE(writeblock(port.c_str(), ""));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(PortClaimed(port));

    // The port under another name (a /dev/serial/by-id link) is the same port: its read
    // runs under the beep's claim instead of being refused by it.
    const std::string byId = folder.File("usb-Korvane_Encoder-if00-port0");
    std::filesystem::create_symlink(port, byId);
    ASSERT_TRUE(beeps(port.c_str()));
    ASSERT_TRUE(readblock(byId.c_str(), buffer));
    EXPECT_FALSE(PortClaimed(port));

    // A beep that no read or write follows gives the port back by itself, at once.
    ASSERT_TRUE(beeps(port.c_str()));
    EXPECT_TRUE(PortClaimed(port));
    EXPECT_TRUE(WaitFor([&] { return !PortClaimed(port); }, 2000ms));
    EXPECT_EQ(OpenDescriptors(port), before);
    EXPECT_EQ(sim.Events(), (std::vector<std::string>{"beep", "read", "beep", "write " + card, "beep3",
                                                      "beep", "beep", "read", "beep"}));
}

TEST(EncoderExchange, AFailedCallGivesThePortBackAndTheNextOneOpensItAfresh) {
    std::atomic<bool> silent{false};
    const std::string card(64, '0');
    TScriptedDevice device([&](const encoderframe::TCommand& command) {
        if (silent) {
            return std::string();
        }
        if (command.Code == encoderframe::CmdRead) {
            return AnswerFrame(command, encoderframe::StatusOk, card);
        }
        return AnswerFrame(command, encoderframe::StatusOk);
    });
    const TTimeLimit limit(300);
    const std::string port = device.Port();
    char buffer[ICREADER_BLOCK_BUFFER];
    const int before = OpenDescriptors(port); // the device's own end, held as a real port is

    ASSERT_TRUE(beeps(port.c_str()));
    EXPECT_EQ(OpenDescriptors(port), before + 1);
    silent = true;
    errno = 0;
    EXPECT_FALSE(readblock(port.c_str(), buffer));
    EXPECT_EQ(errno, ETIMEDOUT);
    // Released with the failure, not left to the beep's claim.
    EXPECT_FALSE(PortClaimed(port));
    EXPECT_EQ(OpenDescriptors(port), before);

    // Another program changes the port's settings meanwhile: line mode, echo, another speed.
    const int other = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    termios tio{};
    ASSERT_EQ(::tcgetattr(other, &tio), 0);
    tio.c_lflag |= ICANON | ECHO;
    ::cfsetispeed(&tio, B4800);
    ::cfsetospeed(&tio, B4800);
    ASSERT_EQ(::tcsetattr(other, TCSANOW, &tio), 0);

    // The next operation opens and claims the port again and sets it raw before it sends.
    silent = false;
    ASSERT_TRUE(beeps(port.c_str()));
    EXPECT_TRUE(PortClaimed(port));
    ASSERT_TRUE(readblock(port.c_str(), buffer));
    EXPECT_EQ(std::string(buffer), card);
    ASSERT_EQ(::tcgetattr(other, &tio), 0);
    ::close(other);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(device.Codes(), (std::vector<char>{'B', 'R', 'B', 'R'}));
}

TEST(EncoderExchange, ConcurrentProgramsNeverMixTheirExchanges) {
    TTempDataFolder folder;
    TEncoderSim sim(folder.Path(), "COM1", TEncoderSimOptions{.LatencyMs = 5});
    const TTimeLimit limit(3000);
    const std::string& port = sim.PortPath();
    std::mutex lock;
    std::set<std::string> written{std::string(64, '0')};
    std::atomic<int> busy{0}, other{0}, done{0};
    auto program = [&](const char* room) {
        for (int i = 0; i < 40; ++i) {
            const std::string card = Compose(room);
            {
                std::lock_guard guard(lock);
                written.insert(card);
            }
            errno = 0;
            bool ok = writeblock(port.c_str(), card.c_str()) != 0;
            (ok ? done : (errno == EBUSY ? busy : other))++;
            // A beep's claim kept for the read may be taken by either program's next call.
            errno = 0;
            ok = beeps(port.c_str()) != 0;
            (ok ? done : (errno == EBUSY ? busy : other))++;
            char buffer[ICREADER_BLOCK_BUFFER] = {};
            errno = 0;
            ok = readblock(port.c_str(), buffer) != 0;
            (ok ? done : (errno == EBUSY ? busy : other))++;
            if (ok) {
                std::lock_guard guard(lock);
                // Whatever it reads is a card someone wrote, never a piece of another exchange.
                EXPECT_EQ(written.count(buffer), 1u) << buffer;
            }
        }
    };
    std::thread a(program, "1");
    std::thread b(program, "2");
    a.join();
    b.join();
    EXPECT_EQ(other.load(), 0); // no timeout, no garbled answer: only clean refusals
    EXPECT_GT(done.load(), 0);
    EXPECT_EQ(done.load() + busy.load(), 240);
    EXPECT_FALSE(PortClaimed(port)) << "every read gave the port back";
}

TEST(EncoderExchange, TheTimeLimitComesFromTheEnvironment) {
    TScriptedDevice silent([](const encoderframe::TCommand&) { return std::string(); });
    const TTimeLimit limit(150);
    const auto started = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_FALSE(beeps(silent.Port()));
    EXPECT_EQ(errno, ETIMEDOUT);
    // The default limit, fit for a real encoder, is 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5000ms);
}

} // namespace
