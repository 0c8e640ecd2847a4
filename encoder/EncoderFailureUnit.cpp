// SPDX-License-Identifier: Apache-2.0
#include "encoder/EncoderFailureUnit.h"

#include "base/NumberTextUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

TFailureReason ProbeEncoderPort(const std::string& portName) {
    // An empty path is reported as a missing port under the configured name.
    const std::string path = EncoderPortPath(portName);
    if (path.empty()) {
        return {TFailureKind::PortMissing, portName};
    }
    // Non-blocking, so opening does not wait on the line. O_NOCTTY keeps the port from becoming
    // this process's controlling terminal.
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
    // A device that rejects terminal attributes is not a serial port. A flock failure other than
    // EWOULDBLOCK is ignored, and close releases the probe's own lock.
    if (::tcgetattr(fd, &tio) != 0) {
        reason = {TFailureKind::PortUnusable, path};
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        reason = {TFailureKind::PortBusy, path}; // another program claims the port
    }
    ::close(fd);
    // A default-constructed reason means the probe found nothing wrong.
    return reason;
}

TFailureReason CheckCardValues(const std::vector<std::pair<std::string, std::string>>& namedValues,
                               const std::vector<std::string>& optional) {
    // Values are checked in the order given, and the first non-digit one is the one reported. An
    // empty value is skipped only when its name is listed as optional.
    for (const auto& [name, value] : namedValues) {
        if (value.empty() && std::find(optional.begin(), optional.end(), name) != optional.end()) {
            continue;
        }
        if (!IsDecimalDigits(value)) {
            return {TFailureKind::CompositionRejected, name + "不是数字"};
        }
    }
    return {};
}

TFailureReason DiagnoseEncoderFailure(const std::string& portName, int driverError, bool beepAnswered,
                                      bool writing) {
    // A known driver error decides the kind at once. ENODEV probes the port first and reports it
    // unusable only when the probe finds nothing.
    switch (driverError) {
    case EBUSY:
        return {TFailureKind::PortBusy, EncoderPortPath(portName)};
    case ENODEV:
        if (TFailureReason port = ProbeEncoderPort(portName)) {
            return port;
        }
        return {TFailureKind::PortUnusable, EncoderPortPath(portName)};
    case ETIMEDOUT:
        return {TFailureKind::NoAnswer, EncoderPortPath(portName)};
    case ENOMEDIUM:
        return {TFailureKind::NoCard, {}};
    case EIO:
        return {TFailureKind::Refused, {}};
    default:
        break;
    }
    // For any other error, the port's state comes first, then whether the encoder answered a beep.
    // The operation's direction decides the rest.
    if (TFailureReason port = ProbeEncoderPort(portName)) {
        return port;
    }
    if (!beepAnswered) {
        return {TFailureKind::NoAnswer, EncoderPortPath(portName)};
    }
    // The encoder answers but not with a card: a write is refused, a read found none.
    return {writing ? TFailureKind::Refused : TFailureKind::NoCard, {}};
}
