// SPDX-License-Identifier: Apache-2.0
// Stand-in for the encoder vendor's icreader library: the five driver calls over
// a serial device. A call opens and claims the port, sets it raw (when it is not
// already), drops stale input, sends one command and reads its answer. A card
// operation is a beep followed by a read or a write, so a successful beeps keeps
// the port claimed for the next call on that port (for KeptClaimLinger at most);
// readblock, writeblock and beep3s release and close it, and so does any failure.
// The frame is described in EncoderFrame.h, the card in CardComposer.h.
//
// A failed call leaves errno set (the vendor interface has only the Boolean):
//   EBUSY      another program has the port claimed; nothing was sent
//   ENODEV     no encoder on that port (missing, not a terminal, bad name)
//   ENOMEDIUM  the encoder answered that no card lies on it
//   EIO        the encoder answered with an error; a refused write left the card as it was
//   ETIMEDOUT  no answer in time; for writeblock: the card could not prove the
//              write either way, so its outcome is unknown

#include "devices/Icreader.h"

#include "platform/icreader/CardComposer.h"
#include "platform/icreader/EncoderFrame.h"
#include "platform/icreader/EncoderPortUnit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace encoderframe;
using Clock = std::chrono::steady_clock;

// A real encoder needs a few seconds for a card; ICREADER_TIMEOUT_MS shortens it for the stand-in.
constexpr long DefaultTimeoutMs = 10000;
constexpr long MaxTimeoutMs = 600000;
constexpr std::size_t MaxCardText = ICREADER_BLOCK_BUFFER - 1;
// How long a beep's claim waits for the read or write of its card operation: that call
// follows at once, and a beep on its own must not keep other programs off the port.
constexpr std::chrono::milliseconds KeptClaimLinger{100};

// Time limit of one exchange, from sending the command to the last byte of its answer.
std::chrono::milliseconds ExchangeTimeout() {
    const char* text = std::getenv("ICREADER_TIMEOUT_MS");
    if (text != nullptr && *text != '\0') {
        char* end = nullptr;
        errno = 0;
        const long ms = std::strtol(text, &end, 10);
        if (errno == 0 && *end == '\0' && ms >= 1 && ms <= MaxTimeoutMs) {
            return std::chrono::milliseconds(ms);
        }
    }
    return std::chrono::milliseconds(DefaultTimeoutMs);
}

// Sequence numbers start at a random point, so that answers meant for an earlier
// run of a program cannot match either.
std::uint16_t NextSeq() {
    static std::atomic<std::uint16_t> next{static_cast<std::uint16_t>(icreadercard::NewWriteTag())};
    return next.fetch_add(1);
}

class TSerialPort {
public:
    TSerialPort() = default;
    TSerialPort(const TSerialPort&) = delete;
    TSerialPort& operator=(const TSerialPort&) = delete;
    ~TSerialPort() {
        if (FFd < 0) {
            return;
        }
        const int saved = errno; // the call's result is already in errno
        // The terminal outlives this call (the encoder keeps it open): give it back.
        if (FExclusive) {
            ::ioctl(FFd, TIOCNXCL);
        }
        ::close(FFd); // also releases the advisory lock
        errno = saved;
    }

    // Opens and claims the port for this call: 0, or the errno to report.
    int Open(const std::string& path) {
        // Non-blocking: a serial open can otherwise wait for carrier.
        FFd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (FFd < 0) {
            return errno == EBUSY ? EBUSY : ENODEV; // EBUSY: another program set TIOCEXCL
        }
        termios tio{};
        if (::tcgetattr(FFd, &tio) != 0) {
            return ENODEV; // not a terminal device
        }
        // The advisory lock catches what TIOCEXCL cannot: a second opener with root's rights.
        if (::flock(FFd, LOCK_EX | LOCK_NB) != 0) {
            return errno == EWOULDBLOCK ? EBUSY : ENODEV;
        }
        FExclusive = ::ioctl(FFd, TIOCEXCL) == 0;
        termios raw = tio;
        ::cfmakeraw(&raw);
        raw.c_cflag |= CLOCAL | CREAD;
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        ::cfsetispeed(&raw, B9600);
        ::cfsetospeed(&raw, B9600);
        // The port keeps its settings between calls: set them only when someone changed them.
        if (!SameSettings(tio, raw) && ::tcsetattr(FFd, TCSANOW, &raw) != 0) {
            return ENODEV;
        }
        return 0;
    }

    // Drops whatever earlier, abandoned exchanges left behind. False when the port is
    // gone (a terminal that hung up refuses the flush): a kept claim is then stale.
    bool DropStaleInput() {
        FBuffer.clear();
        if (::tcflush(FFd, TCIFLUSH) != 0) {
            return false;
        }
        char chunk[256];
        while (::read(FFd, chunk, sizeof chunk) > 0) {
        }
        return true;
    }

    bool WriteAll(std::string_view bytes, Clock::time_point deadline) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(FFd, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return false;
            }
            if (!Wait(POLLOUT, deadline)) {
                return false;
            }
        }
        return true;
    }

    // The answer to the command with this code and sequence number. Frames that
    // answer earlier commands and bytes that are no frame are skipped; nothing
    // when the matching answer does not come before the deadline.
    std::optional<TAnswer> ReadAnswer(unsigned char code, std::uint16_t seq, Clock::time_point deadline) {
        const auto matching = [&](std::string_view bytes, TAnswer& answer) {
            std::string payload;
            std::size_t consumed = 0;
            return ParseFrame(bytes, payload, consumed) == TFrameParse::Complete &&
                   ParseAnswer(payload, answer) && answer.Code == code && answer.Seq == seq;
        };
        char chunk[256];
        // The answer cannot be there the moment its command is sent: wait before the first read.
        bool wait = true;
        for (;;) {
            for (;;) {
                std::string payload;
                std::size_t consumed = 0;
                const TFrameParse parsed = ParseFrame(FBuffer, payload, consumed);
                if (parsed == TFrameParse::Incomplete) {
                    break;
                }
                FBuffer.erase(0, consumed);
                TAnswer answer;
                if (parsed == TFrameParse::Complete && ParseAnswer(payload, answer) && answer.Code == code &&
                    answer.Seq == seq) {
                    return answer;
                }
            }
            // A stray start byte can announce a frame longer than what follows and so
            // hide a whole answer behind it: look for one at every later start byte.
            for (std::size_t at = FBuffer.find(static_cast<char>(Stx), 1); at != std::string::npos;
                 at = FBuffer.find(static_cast<char>(Stx), at + 1)) {
                TAnswer answer;
                if (matching(std::string_view(FBuffer).substr(at), answer)) {
                    return answer;
                }
            }
            if (wait && !Wait(POLLIN, deadline)) {
                return std::nullopt;
            }
            const ssize_t n = ::read(FFd, chunk, sizeof chunk);
            if (n > 0) {
                FBuffer.append(chunk, static_cast<std::size_t>(n));
                wait = false;
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return std::nullopt;
            }
            wait = true;
        }
    }

private:
    static bool SameSettings(const termios& a, const termios& b) {
        return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
               a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME] &&
               ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
    }

    bool Wait(short events, Clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd pfd{FFd, events, 0};
            const int r = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
            if (r > 0) {
                return (pfd.revents & events) != 0;
            }
            if (r < 0 && errno != EINTR) {
                return false;
            }
        }
    }

    int FFd = -1;
    bool FExclusive = false;
    std::string FBuffer;
};

// Ports a beep left claimed for the rest of its card operation, released by the next
// call on the port or, when none comes, by a thread of their own after KeptClaimLinger.
// One process holds at most one claim per port: a second open of the port fails its
// advisory lock, so a call finds the kept claim only when no other call uses it.
class TKeptClaims {
public:
    TKeptClaims() = default;
    TKeptClaims(const TKeptClaims&) = delete;
    TKeptClaims& operator=(const TKeptClaims&) = delete;
    ~TKeptClaims() {
        {
            std::lock_guard lock(FMutex);
            FStop = true;
        }
        FWake.notify_all();
        if (FReaper.joinable()) {
            FReaper.join();
        }
    }

    // The claim kept on this port, or nothing. The port is the device the path names,
    // so another name of it (a /dev/serial/by-id link) finds the same claim.
    std::unique_ptr<TSerialPort> Take(const std::string& path) {
        std::lock_guard lock(FMutex);
        if (FKept.empty()) {
            return nullptr;
        }
        auto it =
            std::find_if(FKept.begin(), FKept.end(), [&](const TKept& kept) { return kept.Path == path; });
        if (it == FKept.end()) {
            const std::optional<TPortId> id = PortIdOf(path);
            it = std::find_if(FKept.begin(), FKept.end(),
                              [&](const TKept& kept) { return id && PortIdOf(kept.Path) == id; });
        }
        if (it == FKept.end()) {
            return nullptr;
        }
        std::unique_ptr<TSerialPort> port = std::move(it->Port);
        FKept.erase(it);
        return port;
    }

    void Keep(const std::string& path, std::unique_ptr<TSerialPort> port) {
        std::lock_guard lock(FMutex);
        if (FStop) {
            return; // the process is ending: release at once
        }
        FKept.push_back({path, std::move(port), Clock::now() + KeptClaimLinger});
        if (!FReaper.joinable()) {
            try {
                FReaper = std::thread([this] { Reap(); });
            } catch (const std::system_error&) {
                FKept.pop_back(); // nothing would release it: release it now
            }
        } else if (FReaperIdle) {
            FWake.notify_one();
        }
    }

private:
    struct TPortId {
        dev_t Device = 0;
        ino_t Inode = 0;
        bool operator==(const TPortId&) const = default;
    };
    static std::optional<TPortId> PortIdOf(const std::string& path) {
        struct stat named {};
        if (::stat(path.c_str(), &named) != 0) {
            return std::nullopt;
        }
        return TPortId{named.st_dev, named.st_ino};
    }

    struct TKept {
        std::string Path;
        std::unique_ptr<TSerialPort> Port;
        Clock::time_point Until;
    };

    void Reap() {
        std::unique_lock lock(FMutex);
        while (!FStop) {
            if (FKept.empty()) {
                FReaperIdle = true;
                FWake.wait(lock, [this] { return FStop || !FKept.empty(); });
                FReaperIdle = false;
                continue;
            }
            Clock::time_point first = FKept.front().Until;
            for (const TKept& kept : FKept) {
                first = std::min(first, kept.Until);
            }
            // Keep() only wakes an idle thread: a claim kept meanwhile expires after this one.
            FWake.wait_until(lock, first);
            std::vector<std::unique_ptr<TSerialPort>> expired;
            const auto now = Clock::now();
            for (auto it = FKept.begin(); it != FKept.end();) {
                if (it->Until <= now) {
                    expired.push_back(std::move(it->Port));
                    it = FKept.erase(it);
                } else {
                    ++it;
                }
            }
            lock.unlock();
            expired.clear(); // releases and closes outside the lock
            lock.lock();
        }
        FKept.clear();
    }

    std::mutex FMutex;
    std::condition_variable FWake;
    std::vector<TKept> FKept;
    bool FStop = false;
    bool FReaperIdle = false;
    std::thread FReaper;
};

TKeptClaims& KeptClaims() {
    static TKeptClaims claims;
    return claims;
}

// One call's claim on the encoder: every exchange of the call runs under it.
class TEncoderCall {
public:
    // Error() is 0 when the port is open and claimed.
    explicit TEncoderCall(const char* port) : FPath(EncoderPortPath(port != nullptr ? port : "")) {
        if (FPath.empty()) {
            FError = ENODEV;
            return;
        }
        // A kept claim whose device went away (unplugged, replaced) gives way to a fresh open.
        FPort = KeptClaims().Take(FPath);
        if (FPort && FPort->DropStaleInput()) {
            return;
        }
        FPort = std::make_unique<TSerialPort>();
        FError = FPort->Open(FPath);
        if (FError == 0) {
            FPort->DropStaleInput();
        }
    }
    TEncoderCall(const TEncoderCall&) = delete;
    TEncoderCall& operator=(const TEncoderCall&) = delete;
    ~TEncoderCall() {
        if (FKeep && FError == 0) {
            KeptClaims().Keep(FPath, std::move(FPort));
        }
    }
    int Error() const { return FError; }
    // Leaves the port claimed for the card operation's next call, unless this call fails.
    void KeepClaim() { FKeep = true; }

    // The encoder's answer, or nothing with Error() telling why.
    std::optional<TAnswer> Exchange(TEncoderCommand command, std::string_view data = {}) {
        const auto deadline = Clock::now() + ExchangeTimeout();
        const std::uint16_t seq = NextSeq();
        if (!FPort->WriteAll(BuildFrame(CommandPayload(command, seq, data)), deadline)) {
            FError = ETIMEDOUT;
            return std::nullopt;
        }
        auto answer = FPort->ReadAnswer(command, seq, deadline);
        if (!answer) {
            FError = ETIMEDOUT;
        }
        return answer;
    }

private:
    std::string FPath;
    std::unique_ptr<TSerialPort> FPort;
    int FError = 0;
    bool FKeep = false;
};

// Ends the card operation on this port without an exchange: a read or write refused
// before it reaches the encoder still gives back the claim its beep kept.
void ReleaseKeptClaim(const char* port) {
    const std::string path = EncoderPortPath(port != nullptr ? port : "");
    if (!path.empty()) {
        KeptClaims().Take(path); // released and closed here
    }
}

int StatusError(const TAnswer& answer) {
    return answer.Status == StatusNoCard ? ENOMEDIUM : EIO;
}

// Sends one command without data; sets errno on failure. With keepClaim a success
// leaves the port claimed for the card operation's next call.
bool SimpleCommand(const char* port, TEncoderCommand command, bool keepClaim) {
    TEncoderCall call(port);
    if (call.Error() != 0) {
        errno = call.Error();
        return false;
    }
    const auto answer = call.Exchange(command);
    if (!answer) {
        errno = call.Error();
        return false;
    }
    if (answer->Status != StatusOk || !answer->Data.empty()) {
        errno = StatusError(*answer);
        return false;
    }
    if (keepClaim) {
        call.KeepClaim();
    }
    return true;
}

bool SameCardText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool IsCardText(const char* text) {
    if (text == nullptr) {
        return false;
    }
    std::size_t length = 0;
    for (const char* p = text; *p != '\0'; ++p, ++length) {
        const char c = *p;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        if (!hex || length >= static_cast<std::size_t>(icreadercard::CardTextLength)) {
            return false;
        }
    }
    return length == static_cast<std::size_t>(icreadercard::CardTextLength);
}

} // namespace

extern "C" {

ICREADER_API ICBOOL ICREADER_CALL beeps(const char* port) {
    return SimpleCommand(port, CmdBeep, true) ? 1 : 0;
}

ICREADER_API ICBOOL ICREADER_CALL beep3s(const char* port) {
    return SimpleCommand(port, CmdBeep3, false) ? 1 : 0;
}

ICREADER_API ICBOOL ICREADER_CALL readblock(const char* port, char* buffer) {
    if (buffer == nullptr) {
        ReleaseKeptClaim(port);
        errno = EINVAL;
        return 0;
    }
    buffer[0] = '\0';
    TEncoderCall call(port);
    if (call.Error() != 0) {
        errno = call.Error();
        return 0;
    }
    const auto answer = call.Exchange(CmdRead);
    if (!answer) {
        errno = call.Error();
        return 0;
    }
    if (answer->Status != StatusOk) {
        errno = StatusError(*answer);
        return 0;
    }
    // A card text that would not fit the caller's buffer is a failed read, never a cut one.
    if (answer->Data.empty() || answer->Data.size() > MaxCardText) {
        errno = EIO;
        return 0;
    }
    std::memcpy(buffer, answer->Data.data(), answer->Data.size());
    buffer[answer->Data.size()] = '\0';
    return 1;
}

ICREADER_API ICBOOL ICREADER_CALL writeblock(const char* port, const char* hexText) {
    if (!IsCardText(hexText)) {
        ReleaseKeptClaim(port);
        errno = EINVAL;
        return 0;
    }
    TEncoderCall call(port);
    if (call.Error() != 0) {
        errno = call.Error();
        return 0;
    }
    if (const auto answer = call.Exchange(CmdWrite, hexText)) {
        if (answer->Status == StatusOk && answer->Data.empty()) {
            return 1;
        }
        errno = StatusError(*answer);
        return 0;
    }
    // No answer in time. The encoder answers in order, so the answer to a read sent
    // now comes after the write was made or dropped: the card on it decides. Every
    // composed card carries its own write tag, so an older card with the same room
    // data cannot pass for this write.
    const auto readBack = call.Exchange(CmdRead);
    if (readBack && readBack->Status == StatusOk) {
        if (SameCardText(readBack->Data, hexText)) {
            return 1;
        }
        errno = EIO; // the card is still the one that lay there: the write was not made
        return 0;
    }
    errno = ETIMEDOUT; // neither the write's answer nor the card tells
    return 0;
}

ICREADER_API const char* ICREADER_CALL setword(const char* cardType, const char* deadlock, const char* alarm,
                                               const char* lost, const char* area, const char* building,
                                               const char* floor, const char* room, const char* days,
                                               const char* agentNum, const char* hotelNum,
                                               const char* issueCount, const char* password) {
    // Valid until the next setword call of the same thread.
    thread_local std::string composed;
    const char* const values[icreadercard::ValueCount] = {cardType, deadlock,   alarm,   lost, area,
                                                          building, floor,      room,    days, agentNum,
                                                          hotelNum, issueCount, password};
    composed = icreadercard::ComposeCard(values, std::time(nullptr), icreadercard::NewWriteTag());
    return composed.c_str();
}

} // extern "C"
