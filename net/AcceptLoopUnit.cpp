// SPDX-License-Identifier: Apache-2.0
#include "net/AcceptLoopUnit.h"

#include "net/PeerAccessUnit.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using TErrorCode = boost::system::error_code;

// Pause before accepting again after an accept error that is not a shortage of
// descriptors, and between checks while descriptors stay short.
constexpr std::chrono::milliseconds AcceptRetryDelay{50};
constexpr std::chrono::milliseconds ShortageCheckDelay{100};

bool IsDescriptorShortage(const TErrorCode& error) {
    return error == TErrorCode(EMFILE, asio::error::get_system_category()) ||
           error == TErrorCode(ENFILE, asio::error::get_system_category());
}

bool IsWouldBlock(const TErrorCode& error) {
    return error == asio::error::would_block || error == asio::error::try_again;
}

// The reserve: a descriptor held only to be given up when every other one is in use.
int OpenReserveDescriptor() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

TAcceptLoop::TAcceptLoop(tcp::acceptor& acceptor, THooks hooks)
    : FAcceptor(acceptor), FHooks(std::move(hooks)), FRetryTimer(acceptor.get_executor()) {}

TAcceptLoop::~TAcceptLoop() {
    Release();
}

void TAcceptLoop::Start() {
    // Only the accepts of a descriptor shortage are synchronous; they must not wait.
    FAcceptor.non_blocking(true);
    if (FReserve < 0) {
        FReserve = OpenReserveDescriptor(); // when even this fails, a later shortage tries again
    }
    Accept();
}

void TAcceptLoop::Cancel() {
    FRetryTimer.cancel();
}

void TAcceptLoop::Release() {
    if (FReserve >= 0) {
        ::close(FReserve);
    }
    FReserve = -1;
}

void TAcceptLoop::Accept() {
    FAcceptor.async_accept([this](const TErrorCode& error, tcp::socket socket) {
        if (error == asio::error::operation_aborted || !FAcceptor.is_open()) {
            return;
        }
        if (error) {
            OnAcceptError(error);
            return;
        }
        FHooks.Accepted(std::move(socket));
        Accept();
    });
}

void TAcceptLoop::After(std::chrono::milliseconds delay, void (TAcceptLoop::*next)()) {
    FRetryTimer.expires_after(delay);
    FRetryTimer.async_wait([this, next](const TErrorCode& timerError) {
        if (!timerError && FAcceptor.is_open()) {
            (this->*next)();
        }
    });
}

void TAcceptLoop::ReportError(const TErrorCode& error) {
    const auto now = std::chrono::steady_clock::now();
    if (!FHooks.Report || (FLastErrorLine && now - *FLastErrorLine < TRefusalLineLimiter::Interval)) {
        return;
    }
    FLastErrorLine = now;
    FHooks.Report("Accepting a connection failed: " + error.message());
}

void TAcceptLoop::OnAcceptError(const TErrorCode& error) {
    if (!IsDescriptorShortage(error)) {
        // A transient network or memory error: try again shortly instead of spinning.
        ReportError(error);
        After(AcceptRetryDelay, &TAcceptLoop::Accept);
        return;
    }
    // The reserve gives the log file its descriptor for this one line.
    if (FReserve >= 0) {
        ::close(FReserve);
        FReserve = -1;
    }
    ReportError(error);
    FReserve = OpenReserveDescriptor();
    CheckShortage();
}

// Out of descriptors. Accept fails at once then, whether a connection waits or
// not, so the asynchronous accept is not resumed (it would spin); instead every
// waiting connection is refused through the reserve, and the loop looks again
// after a pause until an accept works or finds nothing waiting.
void TAcceptLoop::CheckShortage() {
    for (;;) {
        if (!FAcceptor.is_open()) {
            return;
        }
        tcp::socket socket(FAcceptor.get_executor());
        TErrorCode error;
        FAcceptor.accept(socket, error);
        if (!error) {
            FHooks.Accepted(std::move(socket));
            Accept();
            return;
        }
        if (IsWouldBlock(error)) {
            Accept(); // descriptors to spare and nothing waiting
            return;
        }
        if (!IsDescriptorShortage(error)) {
            OnAcceptError(error);
            return;
        }
        if (!RefuseWithReserve()) {
            break;
        }
    }
    After(ShortageCheckDelay, &TAcceptLoop::CheckShortage);
}

// Gives up the reserve to accept one waiting connection and close it. False when
// nothing was waiting or no descriptor could be had.
bool TAcceptLoop::RefuseWithReserve() {
    if (FReserve < 0) {
        FReserve = OpenReserveDescriptor();
    }
    if (FReserve < 0) {
        return false;
    }
    ::close(FReserve);
    FReserve = -1;
    tcp::socket socket(FAcceptor.get_executor());
    tcp::endpoint remote;
    TErrorCode error;
    FAcceptor.accept(socket, remote, error);
    if (!error) {
        FHooks.Refuse(socket, remote);
    }
    FReserve = OpenReserveDescriptor();
    return !error;
}
