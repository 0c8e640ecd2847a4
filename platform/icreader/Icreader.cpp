// Stand-in for the encoder vendor's icreader library: the five driver calls over
// a serial device. Every call is complete in itself (open, set raw, one command,
// one answer, close); the frame is described in EncoderFrame.h, the card in
// CardComposer.h.

#include "encoder/Icreader.h"

#include "platform/icreader/CardComposer.h"
#include "platform/icreader/EncoderFrame.h"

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
#include <termios.h>
#include <unistd.h>

namespace {

using namespace encoderframe;
using Clock = std::chrono::steady_clock;

// The whole exchange, open to last answer byte, must finish within this.
constexpr auto ExchangeTimeout = std::chrono::milliseconds(2000);
constexpr std::size_t MaxCardText = ICREADER_BLOCK_BUFFER - 1;

// Port name to device path: a name with '/' is a path; otherwise the name inside
// $ICREADER_PORT_DIR when set; otherwise COMn is /dev/ttyS(n-1).
std::optional<std::string> PortPath(const char* port) {
    if (port == nullptr || *port == '\0')
        return std::nullopt;
    const std::string_view name(port);
    if (name.find('/') != std::string_view::npos)
        return std::string(name);
    if (const char* dir = std::getenv("ICREADER_PORT_DIR"); dir != nullptr && *dir != '\0') {
        std::string path(dir);
        if (path.back() != '/')
            path.push_back('/');
        return path + std::string(name);
    }
    if (name.size() < 4 || (name[0] != 'C' && name[0] != 'c') || (name[1] != 'O' && name[1] != 'o') ||
        (name[2] != 'M' && name[2] != 'm'))
        return std::nullopt;
    long number = 0;
    for (const char c : name.substr(3)) {
        if (c < '0' || c > '9' || number > 999)
            return std::nullopt;
        number = number * 10 + (c - '0');
    }
    if (number < 1)
        return std::nullopt;
    return "/dev/ttyS" + std::to_string(number - 1);
}

class TSerialPort {
public:
    TSerialPort() = default;
    TSerialPort(const TSerialPort&) = delete;
    TSerialPort& operator=(const TSerialPort&) = delete;
    ~TSerialPort() {
        if (FFd >= 0)
            ::close(FFd);
    }

    bool Open(const std::string& path) {
        // Non-blocking: a serial open can otherwise wait for carrier.
        FFd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (FFd < 0)
            return false;
        termios tio{};
        if (::tcgetattr(FFd, &tio) != 0)
            return false; // not a terminal device
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        ::cfsetispeed(&tio, B9600);
        ::cfsetospeed(&tio, B9600);
        if (::tcsetattr(FFd, TCSANOW, &tio) != 0)
            return false;
        // Drop whatever a former, abandoned exchange left behind.
        ::tcflush(FFd, TCIOFLUSH);
        return true;
    }

    bool WriteAll(std::string_view bytes, Clock::time_point deadline) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(FFd, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return false;
            if (!Wait(POLLOUT, deadline))
                return false;
        }
        return true;
    }

    // One answer frame; nothing when the device is silent, slow or speaks garbage.
    std::optional<std::string> ReadFrame(Clock::time_point deadline) {
        std::string buffer;
        char chunk[256];
        for (;;) {
            std::string payload;
            std::size_t consumed = 0;
            switch (ParseFrame(buffer, payload, consumed)) {
            case TFrameParse::Complete:
                return payload;
            case TFrameParse::Bad:
                return std::nullopt;
            case TFrameParse::Incomplete:
                break;
            }
            const ssize_t n = ::read(FFd, chunk, sizeof chunk);
            if (n > 0) {
                buffer.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return std::nullopt;
            if (!Wait(POLLIN, deadline))
                return std::nullopt;
        }
    }

private:
    bool Wait(short events, Clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            pollfd pfd{FFd, events, 0};
            const int r = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
            if (r > 0)
                return (pfd.revents & events) != 0;
            if (r < 0 && errno != EINTR)
                return false;
        }
    }

    int FFd = -1;
};

// Sends one command and returns the answer's data when the encoder reports success.
std::optional<std::string> Exchange(const char* port, TEncoderCommand command, std::string_view data = {}) {
    const auto deadline = Clock::now() + ExchangeTimeout;
    const auto path = PortPath(port);
    if (!path)
        return std::nullopt;
    TSerialPort serial;
    if (!serial.Open(*path))
        return std::nullopt;
    std::string payload(1, static_cast<char>(command));
    payload.append(data);
    if (!serial.WriteAll(BuildFrame(payload), deadline))
        return std::nullopt;
    const auto answer = serial.ReadFrame(deadline);
    if (!answer || answer->size() < 2 || static_cast<unsigned char>((*answer)[0]) != command)
        return std::nullopt;
    if (static_cast<unsigned char>((*answer)[1]) != StatusOk)
        return std::nullopt;
    if (command != CmdRead && answer->size() != 2)
        return std::nullopt;
    return answer->substr(2);
}

bool IsCardText(const char* text) {
    if (text == nullptr)
        return false;
    std::size_t length = 0;
    for (const char* p = text; *p != '\0'; ++p, ++length) {
        const char c = *p;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        if (!hex || length >= static_cast<std::size_t>(icreadercard::CardTextLength))
            return false;
    }
    return length == static_cast<std::size_t>(icreadercard::CardTextLength);
}

} // namespace

extern "C" {

ICREADER_API ICBOOL ICREADER_CALL beeps(const char* port) {
    return Exchange(port, CmdBeep) ? 1 : 0;
}

ICREADER_API ICBOOL ICREADER_CALL beep3s(const char* port) {
    return Exchange(port, CmdBeep3) ? 1 : 0;
}

ICREADER_API ICBOOL ICREADER_CALL readblock(const char* port, char* buffer) {
    if (buffer == nullptr)
        return 0;
    buffer[0] = '\0';
    const auto card = Exchange(port, CmdRead);
    // A card text that would not fit the caller's buffer is a failed read, never a cut one.
    if (!card || card->empty() || card->size() > MaxCardText)
        return 0;
    std::memcpy(buffer, card->data(), card->size());
    buffer[card->size()] = '\0';
    return 1;
}

ICREADER_API ICBOOL ICREADER_CALL writeblock(const char* port, const char* hexText) {
    if (!IsCardText(hexText))
        return 0;
    return Exchange(port, CmdWrite, hexText) ? 1 : 0;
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
    composed = icreadercard::ComposeCard(values, std::time(nullptr));
    return composed.c_str();
}

} // extern "C"
