// Stand-in for the encoder vendor's icreader library: the five driver calls over
// a serial device. Every call is complete in itself: open and claim the port,
// set it raw, drop stale input, one command, its answer, release and close. The
// frame is described in EncoderFrame.h, the card in CardComposer.h.
//
// A failed call leaves errno set (the vendor interface has only the Boolean):
//   EBUSY      another program has the port claimed; nothing was sent
//   ENODEV     no encoder on that port (missing, not a terminal, bad name)
//   ENOMEDIUM  the encoder answered that no card lies on it
//   EIO        the encoder answered with an error; a refused write left the card as it was
//   ETIMEDOUT  no answer in time; for writeblock: the card could not prove the
//              write either way, so its outcome is unknown

#include "encoder/Icreader.h"

#include "platform/icreader/CardComposer.h"
#include "platform/icreader/EncoderFrame.h"
#include "platform/icreader/EncoderPortUnit.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace encoderframe;
using Clock = std::chrono::steady_clock;

// A real encoder needs a few seconds for a card; ICREADER_TIMEOUT_MS shortens it for the stand-in.
constexpr long DefaultTimeoutMs = 10000;
constexpr long MaxTimeoutMs = 600000;
constexpr std::size_t MaxCardText = ICREADER_BLOCK_BUFFER - 1;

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
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        ::cfsetispeed(&tio, B9600);
        ::cfsetospeed(&tio, B9600);
        if (::tcsetattr(FFd, TCSANOW, &tio) != 0) {
            return ENODEV;
        }
        return 0;
    }

    // Drops whatever earlier, abandoned exchanges left behind.
    void DropStaleInput() {
        ::tcflush(FFd, TCIFLUSH);
        char chunk[256];
        while (::read(FFd, chunk, sizeof chunk) > 0) {
        }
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
            const ssize_t n = ::read(FFd, chunk, sizeof chunk);
            if (n > 0) {
                FBuffer.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return std::nullopt;
            }
            if (!Wait(POLLIN, deadline)) {
                return std::nullopt;
            }
        }
    }

private:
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

// One call's claim on the encoder: every exchange of the call runs under it.
class TEncoderCall {
public:
    // Error() is 0 when the port is open and claimed.
    explicit TEncoderCall(const char* port) {
        const std::string path = EncoderPortPath(port != nullptr ? port : "");
        FError = !path.empty() ? FPort.Open(path) : ENODEV;
        if (FError == 0) {
            FPort.DropStaleInput();
        }
    }
    int Error() const { return FError; }

    // The encoder's answer, or nothing with Error() telling why.
    std::optional<TAnswer> Exchange(TEncoderCommand command, std::string_view data = {}) {
        const auto deadline = Clock::now() + ExchangeTimeout();
        const std::uint16_t seq = NextSeq();
        if (!FPort.WriteAll(BuildFrame(CommandPayload(command, seq, data)), deadline)) {
            FError = ETIMEDOUT;
            return std::nullopt;
        }
        auto answer = FPort.ReadAnswer(command, seq, deadline);
        if (!answer) {
            FError = ETIMEDOUT;
        }
        return answer;
    }

private:
    TSerialPort FPort;
    int FError = 0;
};

int StatusError(const TAnswer& answer) {
    return answer.Status == StatusNoCard ? ENOMEDIUM : EIO;
}

// Sends one command without data; sets errno on failure.
bool SimpleCommand(const char* port, TEncoderCommand command) {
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
    return SimpleCommand(port, CmdBeep) ? 1 : 0;
}

ICREADER_API ICBOOL ICREADER_CALL beep3s(const char* port) {
    return SimpleCommand(port, CmdBeep3) ? 1 : 0;
}

ICREADER_API ICBOOL ICREADER_CALL readblock(const char* port, char* buffer) {
    if (buffer == nullptr) {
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
