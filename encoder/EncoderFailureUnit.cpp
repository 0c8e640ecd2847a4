#include "encoder/EncoderFailureUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

std::string EncoderPortPath(const std::string& portName) {
    if (portName.empty())
        return {};
    if (portName.find('/') != std::string::npos)
        return portName;
    if (const char* dir = std::getenv("ICREADER_PORT_DIR"); dir != nullptr && *dir != '\0') {
        std::string path(dir);
        if (path.back() != '/')
            path.push_back('/');
        return path + portName;
    }
    if (portName.size() < 4 || (portName[0] != 'C' && portName[0] != 'c') ||
        (portName[1] != 'O' && portName[1] != 'o') || (portName[2] != 'M' && portName[2] != 'm'))
        return {};
    long number = 0;
    for (const char c : portName.substr(3)) {
        if (c < '0' || c > '9' || number > 999)
            return {};
        number = number * 10 + (c - '0');
    }
    if (number < 1)
        return {};
    return "/dev/ttyS" + std::to_string(number - 1);
}

TFailureReason ProbeEncoderPort(const std::string& portName) {
    const std::string path = EncoderPortPath(portName);
    if (path.empty())
        return {TFailureKind::PortMissing, portName};
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
        case ENOENT:
        case ENOTDIR:
        case ENXIO:
        case ENODEV:
            return {TFailureKind::PortMissing, path};
        case EACCES:
        case EPERM:
            return {TFailureKind::PortNoPermission, path};
        case EBUSY:
            return {TFailureKind::PortBusy, path};
        default:
            return {TFailureKind::PortUnusable, path};
        }
    }
    TFailureReason reason;
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        reason = {TFailureKind::PortUnusable, path};
    else if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        reason = {TFailureKind::PortBusy, path}; // another program claims the port
    ::close(fd);
    return reason;
}

TFailureReason CheckCardValues(const std::vector<std::pair<std::string, std::string>>& namedValues,
                               const std::vector<std::string>& optional) {
    for (const auto& [name, value] : namedValues) {
        if (value.empty() && std::find(optional.begin(), optional.end(), name) != optional.end())
            continue;
        const bool decimal = !value.empty() && std::all_of(value.begin(), value.end(),
                                                           [](char c) { return c >= '0' && c <= '9'; });
        if (!decimal)
            return {TFailureKind::CompositionRejected, name + "不是数字"};
    }
    return {};
}

TFailureReason DiagnoseEncoderFailure(const std::string& portName, bool beepAnswered, bool writing) {
    if (TFailureReason port = ProbeEncoderPort(portName))
        return port;
    if (!beepAnswered)
        return {TFailureKind::NoAnswer, EncoderPortPath(portName)};
    // The encoder answers but not with a card: a write is refused, a read found none.
    return {writing ? TFailureKind::Refused : TFailureKind::NoCard, {}};
}
