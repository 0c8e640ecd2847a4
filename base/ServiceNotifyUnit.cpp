// SPDX-License-Identifier: Apache-2.0
#include "base/ServiceNotifyUnit.h"

#include "base/DateTimeUnit.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <systemd/sd-daemon.h>

namespace {

// Held for every read and write of the two values below and around each send, so messages from
// different threads reach the manager in the order they take the lock.
std::mutex StatusLock; // the port, the stopping flag and the order of the messages
// Zero until NotifyServiceReady stores a port; PortStatus then says "Not listening".
std::uint16_t ListeningPort = 0;
// Set once by NotifyServiceStopping and never cleared; after that, the card, reload and reloaded
// calls send nothing, so "Stopping" stays the last status.
bool StoppingSent = false;

bool UnderServiceManager() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
}

// One STATUS= value ends at the line break.
std::string OneLine(std::string text) {
    // Each CR or LF becomes a space: the message is made of newline-separated assignments, so a
    // break in the text would end STATUS= early and start a new line.
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return text;
}

std::string PortStatus() {
    return ListeningPort != 0 ? "Listening on port " + std::to_string(ListeningPort) : "Not listening";
}

void Send(const std::string& message) {
    // A lost status message changes nothing in the service itself.
    sd_notify(0, message.c_str());
}

} // namespace

void NotifyServiceReady(std::uint16_t port) {
    if (!UnderServiceManager()) {
        return;
    }
    std::lock_guard lock(StatusLock);
    ListeningPort = port;
    Send("READY=1\nSTATUS=" + PortStatus());
}

void NotifyServiceStatus(const std::string& text) {
    if (!UnderServiceManager()) {
        return;
    }
    std::lock_guard lock(StatusLock);
    Send("STATUS=" + OneLine(text));
}

void NotifyCardOperation(const std::string& result) {
    if (!UnderServiceManager()) {
        return;
    }
    // The time is formatted before the lock is taken, so the lock covers only the flag check and
    // the send.
    const std::string when = FormatDateTime("yyyy-mm-dd hh:nn:ss", Now());
    std::lock_guard lock(StatusLock);
    if (StoppingSent) {
        return; // a request that ends during the shutdown leaves "Stopping" standing
    }
    Send("STATUS=" + PortStatus() + "; last card operation " + when + ": " + OneLine(result));
}

void NotifyServiceReloading() {
    if (!UnderServiceManager()) {
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Microseconds of the monotonic clock: for example, 12 s and 345678901 ns give 12000000 +
    // 345678 = 12345678.
    const long long microseconds = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    std::lock_guard lock(StatusLock);
    if (!StoppingSent) {
        Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(microseconds) + "\nSTATUS=Reloading settings");
    }
}

void NotifyServiceReloaded(const std::string& status) {
    if (!UnderServiceManager()) {
        return;
    }
    std::lock_guard lock(StatusLock);
    if (!StoppingSent) {
        Send("READY=1\nSTATUS=" + (status.empty() ? PortStatus() : status));
    }
}

void NotifyServiceStopping() {
    if (!UnderServiceManager()) {
        return;
    }
    std::lock_guard lock(StatusLock);
    if (StoppingSent) {
        return;
    }
    // The flag is set and the message sent under one lock, so of concurrent callers only the first
    // sends STOPPING=1.
    StoppingSent = true;
    Send("STOPPING=1\nSTATUS=Stopping");
}
