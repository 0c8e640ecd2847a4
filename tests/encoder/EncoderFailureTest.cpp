// SPDX-License-Identifier: Apache-2.0
// Reasons of a failed encoder operation, from the port, the card values and the beep.

#include "encoder/EncoderFailureUnit.h"
#include "tests/support/TestSupport.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// A pseudo-terminal's far end, open while the object lives: a serial device nobody answers on.
class TPty {
public:
    TPty() {
        FMaster = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        FPath = ::ptsname(FMaster);
    }
    ~TPty() { ::close(FMaster); }
    const std::string& Path() const { return FPath; }

private:
    int FMaster = -1;
    std::string FPath;
};

// Port names resolve first, with and without a port folder in the environment; then the probe
// classifies each kind of port, and last the diagnosis combines the driver's errno with the port's
// state and the beep's answer.
TEST(EncoderFailure, PortNamesAndPortStates) {
    TTempDataFolder folder;
    TPty pty;
    // A regular file exists but is no terminal, so the probe reports it as unusable rather than
    // missing.
    WriteFileText(folder.File("plain"), "x");
    ::unsetenv("ICREADER_PORT_DIR");
    // Without a port folder, a COM name maps onto a serial device one index lower (COM3 gives
    // /dev/ttyS2), an absolute path passes through unchanged and any other name gives an empty
    // path.
    EXPECT_EQ(EncoderPortPath("COM3"), "/dev/ttyS2");
    EXPECT_EQ(EncoderPortPath("/dev/x"), "/dev/x");
    EXPECT_EQ(EncoderPortPath("LPT1"), "");
    ::setenv("ICREADER_PORT_DIR", folder.Path().c_str(), 1);
    // With the folder set, a COM name becomes a file of that name inside it, so a test can place
    // its port in a temporary folder.
    EXPECT_EQ(EncoderPortPath("COM1"), folder.File("COM1"));
    ::unsetenv("ICREADER_PORT_DIR");

    const struct {
        std::string Port;
        TFailureKind Kind;
    } cases[] = {
        {folder.File("missing"), TFailureKind::PortMissing},
        {"", TFailureKind::PortMissing},
        {folder.File("plain"), TFailureKind::PortUnusable}, // not a terminal
        {pty.Path(), TFailureKind::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Port);
        EXPECT_EQ(ProbeEncoderPort(c.Port).Kind, c.Kind);
    }
    // For a missing port the reason's Detail carries the path that was probed.
    EXPECT_EQ(ProbeEncoderPort(folder.File("missing")).Detail, folder.File("missing"));

    // Another program claims the port.
    const int claim = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(claim, 0);
    // The lock must be taken here or the case below tests nothing; while another descriptor holds
    // it exclusively, the probe reports the port as busy.
    ASSERT_EQ(::flock(claim, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(ProbeEncoderPort(pty.Path()).Kind, TFailureKind::PortBusy);
    ::close(claim);

    // The driver's errno says it where it has one; ENODEV is told apart by the port.
    const struct {
        std::string Port;
        int Error;
        // BeepAnswered tells whether the encoder answered the beep; Writing tells a failed write
        // from a failed read, which separates NoCard from Refused when errno is zero.
        bool BeepAnswered, Writing;
        TFailureKind Kind;
    } diagnoses[] = {
        {pty.Path(), EBUSY, true, true, TFailureKind::PortBusy},
        {folder.File("missing"), ENODEV, false, true, TFailureKind::PortMissing},
        {folder.File("plain"), ENODEV, false, false, TFailureKind::PortUnusable},
        {pty.Path(), ETIMEDOUT, true, true, TFailureKind::NoAnswer},
        {pty.Path(), ENOMEDIUM, true, false, TFailureKind::NoCard},
        {pty.Path(), EIO, true, true, TFailureKind::Refused},
        // A driver without errno: the port opens, so the beep's answer tells a silent
        // encoder from a refusal.
        {pty.Path(), 0, false, true, TFailureKind::NoAnswer},
        {pty.Path(), 0, true, true, TFailureKind::Refused},
        {pty.Path(), 0, true, false, TFailureKind::NoCard},
        {folder.File("missing"), 0, true, true, TFailureKind::PortMissing},
    };
    for (const auto& d : diagnoses) {
        SCOPED_TRACE(d.Port + " errno " + std::to_string(d.Error));
        // ENODEV is settled by the port's state (missing file or plain file), and with errno zero
        // a missing port outranks the beep's answer.
        EXPECT_EQ(DiagnoseEncoderFailure(d.Port, d.Error, d.BeepAnswered, d.Writing).Kind, d.Kind);
    }
}

TEST(EncoderFailure, NamesTheFirstCardValueThatIsNoNumber) {
    const struct {
        std::string Password, Agent;
        std::string Detail; // empty: accepted
    } cases[] = {
        {"80617", "11", ""}, {"80a17", "11", "锁系统密码不是数字"}, {"", "11", "锁系统密码不是数字"},
        {"80617", "", ""},   {"80617", "1 1", "代理商号不是数字"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Password + "/" + c.Agent);
        // The second argument names fields that may stay empty: an empty agent number passes,
        // while an empty password or one holding a space or letter is rejected.
        const TFailureReason reason = CheckCardValues(
            {{"房号", "01"}, {"代理商号", c.Agent}, {"锁系统密码", c.Password}}, {"代理商号"});
        EXPECT_EQ(reason.Detail, c.Detail);
        // Only a rejection sets the kind; an accepted set of values leaves both kind and detail
        // empty.
        EXPECT_EQ(reason.Kind, c.Detail.empty() ? TFailureKind::None : TFailureKind::CompositionRejected);
    }
    // The text is the kind's message with the detail appended in parentheses.
    EXPECT_EQ(FailureReasonText({TFailureKind::CompositionRejected, "锁系统密码不是数字"}),
              "制卡数据不被接受 (锁系统密码不是数字)");
    // A default reason (kind None, no detail) gives empty text.
    EXPECT_EQ(FailureReasonText({}), "");
}

} // namespace
