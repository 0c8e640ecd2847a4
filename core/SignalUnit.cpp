// SPDX-License-Identifier: Apache-2.0
#include "core/SignalUnit.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Both ends stay -1 until InstallServiceSignals makes the pipe; the other functions treat a
// negative reading end as "not installed".
int SignalPipe[2] = {-1, -1};
// The two bytes differ so that a single read can tell a stop from a reload.
constexpr char TerminationByte = 1;
constexpr char ReloadByte = 2;

// Handlers call this, so it saves and restores errno for the code they interrupted. The ends are
// non-blocking, so a handler never blocks; a byte that cannot be written is dropped.
void WriteSignalByte(char byte) {
    const int savedErrno = errno;
    [[maybe_unused]] const ssize_t written = ::write(SignalPipe[1], &byte, 1);
    errno = savedErrno;
}

extern "C" void TerminationSignalHandler(int) {
    WriteSignalByte(TerminationByte);
}

extern "C" void ReloadSignalHandler(int) {
    WriteSignalByte(ReloadByte);
}

} // namespace

bool InstallServiceSignals() {
    // A second call reuses the pipe it already has. O_CLOEXEC keeps both ends out of programs
    // started by exec.
    if (SignalPipe[0] < 0 && ::pipe2(SignalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        return false;
    }
    struct sigaction action {};
    action.sa_handler = TerminationSignalHandler;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, a system call interrupted by one of these signals is restarted instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // An administrator's habitual HUP reads the settings again; it never ends the service.
    action.sa_handler = ReloadSignalHandler;
    sigaction(SIGHUP, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

int ServiceSignalDescriptor() {
    return SignalPipe[0];
}

TSignalEvents TakeServiceSignals() {
    TSignalEvents events;
    if (SignalPipe[0] < 0) {
        return events;
    }
    char bytes[64];
    // Reads until the empty non-blocking pipe returns -1, so any number of signals fold into two
    // flags. For example, the bytes 2, 2, 1 set both Terminate and Reload.
    for (ssize_t n = 0; (n = ::read(SignalPipe[0], bytes, sizeof bytes)) > 0;) {
        events.Terminate = events.Terminate || std::find(bytes, bytes + n, TerminationByte) != bytes + n;
        events.Reload = events.Reload || std::find(bytes, bytes + n, ReloadByte) != bytes + n;
    }
    return events;
}

// Before the pipe exists it polls no descriptor. It then sleeps until some signal interrupts it,
// and returns no events.
TSignalEvents WaitForServiceSignals() {
    pollfd descriptor{SignalPipe[0], POLLIN, 0};
    ::poll(&descriptor, SignalPipe[0] < 0 ? 0 : 1, -1);
    return TakeServiceSignals();
}

void RaiseOpenFileLimit() {
    rlimit limit{};
    // Nothing is done when the soft limit already equals the hard one. A failing setrlimit leaves
    // the limit as it was.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
        return;
    }
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}
