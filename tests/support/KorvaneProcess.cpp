// SPDX-License-Identifier: Apache-2.0
#include "tests/support/KorvaneProcess.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {

// Appends the NUL that ends a request, as Serve sends it.
std::string Nul(const std::string& text) {
    return text + std::string(1, '\0');
}

int CountOf(const std::string& text, const std::string& part) {
    int count = 0;
    // The search resumes after each match, so occurrences never overlap: "aaaa" holds "aa" twice.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

void StartKorvaneProcess(TChildProcess& process, const TTempDataFolder& folder, const std::string& portFolder,
                         const std::string& fakeTime, bool mayEnd) {
    // Checked before starting, so a missing preload library fails with its path rather than as a
    // process that never starts.
    if (!FileExists(FakeTimeLibrary)) {
        throw std::runtime_error(std::string("libfaketime is missing: ") + FakeTimeLibrary);
    }
    // Any ASAN_OPTIONS of the test's environment is kept, with ':' separating the added option.
    std::string asanOptions = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    if (!asanOptions.empty()) {
        asanOptions += ':';
    }
    asanOptions += "verify_asan_link_order=0"; // libfaketime is preloaded ahead of the sanitizer
    const std::string output = folder.File("korvane.out");
    // Without any display setting: the service needs none (env execs it, so the pid is its own).
    process.Start("/usr/bin/env",
                  {"-u", "QT_QPA_PLATFORM", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", BinDir() + "/korvaned"},
                  {{"KORVANE_HOME", folder.Path()},
                   {"ICREADER_PORT_DIR", portFolder},
                   {"LD_PRELOAD", FakeTimeLibrary},
                   {"FAKETIME", fakeTime},
                   {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                   {"ASAN_OPTIONS", asanOptions}},
                  output);
    // Waits up to 20 s for the start line or the process's end; it throws when neither came, or
    // when the process is gone and mayEnd is false, even if the start line had stood.
    if (!WaitFor(
            [&] { return ReadFileText(output).find(StartLine) != std::string::npos || !process.Running(); },
            20000ms) ||
        (!process.Running() && !mayEnd)) {
        throw std::runtime_error("Korvane did not start: " + ReadFileText(output));
    }
}

void StopKorvaneProcess(TChildProcess& process, const TTempDataFolder& folder) {
    // A process that has already ended, for example one started with mayEnd, is neither stopped
    // nor checked.
    if (!process.Running()) {
        return;
    }
    // SIGTERM asks for the orderly shutdown; a non-zero exit code fails the test with the
    // service's output but throws nothing, since this also runs from the destructor.
    const int exitCode = process.Stop(SIGTERM);
    if (exitCode != 0) {
        ADD_FAILURE() << "Korvane ended with " << exitCode << ": "
                      << ReadFileText(folder.File("korvane.out"));
    }
}

TKorvaneServer::TKorvaneServer(const TServerOptions& options)
    : FPort(options.Port != 0 ? options.Port : FreeTcpPort()) {
    // yyyymmdd.LOG of the clock's date, with or without a leading '@' (a running clock).
    const std::string date = options.FakeTime.substr(options.FakeTime[0] == '@' ? 1 : 0, 10);
    // From "2008-07-15 10:00:00", and equally from "@2008-07-15 10:00:00", the date is
    // "2008-07-15" and the log name is 20080715.LOG.
    FLogName = date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2) + ".LOG";
    // The door lock port line comes first, and options.Ini is appended after it under [SysOption]
    // unless that text opens sections of its own.
    WriteFileText(FFolder.File("Option.ini"),
                  "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FPort) + "\r\n" + options.Ini);
    if (options.CreateDb) {
        CreateClientDb(FFolder.File("Client.mdb"));
    }
    // The simulator's port folder is what the process later gets as ICREADER_PORT_DIR.
    FSim = std::make_unique<TEncoderSim>(FFolder.Path(), "COM1", options.Sim);

    // Started last, once Option.ini, the database and the simulator are all in place.
    StartKorvaneProcess(FProcess, FFolder, FSim->PortFolder(), options.FakeTime, options.MayEnd);
}

TKorvaneServer::~TKorvaneServer() {
    StopKorvaneProcess(FProcess, FFolder);
}

void TKorvaneServer::WaitListening() const {
    const bool listening = WaitFor(
        [this] {
            // A successful connection is closed at once; it only probes that the port accepts.
            const int fd = ConnectLoopback(FPort);
            if (fd >= 0) {
                ::close(fd);
            }
            return fd >= 0;
        },
        10000ms);
    if (!listening) {
        throw std::runtime_error("Korvane does not listen: " + Output());
    }
}

std::optional<std::string> TKorvaneServer::Serve(const std::string& request) const {
    // Completion lines are counted before sending, so one left by an earlier request is not taken
    // for this one's.
    const int before = CountOf(Log(), Completed);
    auto answer = Send(Nul(request));
    if (answer) {
        // Only an answered request is waited for, and the answer is returned whether or not the
        // line stands within WaitFor's limit.
        WaitFor([&] { return CountOf(Log(), Completed) > before; });
    }
    return answer;
}

std::vector<std::string> Writes(const TEncoderSim& sim) {
    std::vector<std::string> writes;
    for (const std::string& event : sim.Events()) {
        // rfind at position 0 matches only at the start, so only events beginning with "write "
        // are kept, in their order.
        if (event.rfind("write ", 0) == 0) {
            writes.push_back(event);
        }
    }
    return writes;
}

} // namespace testsupport
