// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the program and package tests share: a program run with its output
// captured, a fake systemd notification socket, and one whole service run
// (ready, a card issued through pms-send, stopped by SIGTERM) against the
// programs of a given folder: the build's or an unpacked package's.

#include "tests/support/TestSupport.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct TProgramRun {
    int ExitCode = -1; // -1: still running at the time limit (then killed)
    std::string Out;
    std::string Err;
};

// Environment changes for a child: a value sets the variable, nothing unsets it.
using TEnvironment = std::map<std::string, std::optional<std::string>>;

// Runs program with args and standard input from /dev/null until it ends, at most timeout.
TProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                       const TEnvironment& env = {}, std::chrono::milliseconds timeout = 30000ms);

// A Unix datagram socket standing in for systemd's NOTIFY_SOCKET.
class TNotifySocket {
public:
    explicit TNotifySocket(const std::string& folder);
    ~TNotifySocket();
    TNotifySocket(const TNotifySocket&) = delete;
    TNotifySocket& operator=(const TNotifySocket&) = delete;

    const std::string& Path() const { return FPath; }
    // Messages in arrival order until one contains part or the time is up; every
    // message received is kept in Messages().
    bool WaitFor(const std::string& part, std::chrono::milliseconds timeout = 20000ms);
    // Whatever arrives within the time, without waiting for anything particular.
    void Drain(std::chrono::milliseconds timeout);
    const std::vector<std::string>& Messages() const { return FMessages; }
    std::string AllMessages() const; // joined with " | ", for failure messages
    bool Received(const std::string& part) const;

private:
    bool ReceiveOne(std::chrono::milliseconds timeout);

    std::string FPath;
    int FFd = -1;
    std::vector<std::string> FMessages;
};

// Today's date as "yyyy-mm-dd", and a day later.
std::string Today();
std::string Tomorrow();

// Korvane of programFolder, headless, in a fresh data folder with its own log
// folder, encoder-sim of the same folder and NOTIFY_SOCKET set: READY=1 only once
// the port accepts, pms-send issues a card, STATUS tells the port and the card
// operation, SIGTERM gives STOPPING=1 and exit code 0. Every step is checked.
void ExpectServiceRunWithReadiness(const std::string& programFolder);

} // namespace testsupport
