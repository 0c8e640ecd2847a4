// SPDX-License-Identifier: Apache-2.0
// Cost of one driver round trip (beeps, readblock, writeblock) through encoder-sim
// with no latency, and of a card read as Korvane makes it (beeps, then readblock on
// the beep's claim). Not a test: run by hand, figures in docs/PERFORMANCE.md.
//
//   build/bin/encoder_roundtrip_bench [CALLS]      (default 2000 calls per function)

#include "base/ProgramOptionsUnit.h"
#include "devices/Icreader.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The process environment, passed unchanged to the spawned simulator.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The directory of the running binary, read through /proc/self/exe; encoder-sim is looked for
// there, and "." is used when the link cannot be read.
std::string SelfDir() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : self.parent_path().string();
}

// Sorts the timings and picks each percentile by truncating q times (n-1) to an index: for
// example, 2000 calls give 1999 × 0.9 = 1799.1, so index 1799. It is only reached with at least
// one timing, since calls is at least 1.
void Report(const char* name, std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
    };
    double sum = 0;
    for (const double m : micros) {
        sum += m;
    }
    std::printf("%-10s calls %6zu  median %8.1f us  p90 %8.1f us  p99 %8.1f us  mean %8.1f us\n", name,
                micros.size(), at(0.5), at(0.9), at(0.99), sum / static_cast<double>(micros.size()));
}

// Times each call, a failed one included, and stops at the first failure without printing figures;
// the caller's && chain then skips the remaining measurements.
bool Measure(const char* name, int calls, const std::function<bool()>& call) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        const bool ok = call();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!ok) {
            std::fprintf(stderr, "%s failed at call %d\n", name, i + 1);
            return false;
        }
    }
    Report(name, std::move(micros));
    return true;
}

} // namespace

namespace {

const TProgramInfo Program{"encoder_roundtrip_bench", "[CALLS]",
                           "Cost of one driver round trip through encoder-sim, and of a card read as "
                           "Korvane\nmakes it (default 2000 calls per function).\n",
                           "", false};

} // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> exitCode = StandardOptionIn(Program, argc, argv)) {
        return *exitCode;
    }
    // atoi gives 0 for a count that is not a number, and max raises 0 or a negative count to 1
    // call.
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    // mkdtemp replaces the XXXXXX in place, so afterwards folder holds the name of the directory
    // it created.
    std::string folder = (fs::temp_directory_path() / "korvane-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        return 1;
    }
    const std::string port = folder + "/COM1";
    const std::string card = folder + "/card.hex";
    const std::string sim = SelfDir() + "/encoder-sim";
    // The simulator gets a port path and a card file inside the temporary folder, a blank card and
    // no added latency.
    std::vector<std::string> args{sim,  "--port",       port,           "--card-file",
                                  card, "--blank-card", "--latency-ms", "0"};
    std::vector<char*> argp;
    argp.reserve(args.size() + 1);
    for (std::string& a : args) {
        argp.push_back(a.data());
    }
    argp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, sim.c_str(), nullptr, nullptr, argp.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", sim.c_str());
        return 1;
    }
    // Polls every 10 ms, at most 500 times (5 s), until the simulator has created the port path.
    for (int i = 0; i < 500 && !fs::exists(port); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // One composed card image, written once before any timing so that readblock has a card to
    // read, and reused by every writeblock call.
    const std::string composed =
        setword("3", "0", "0", "0", "1", "8", "12", "1", "1", "11", "11", "1", "80617");
    char buffer[ICREADER_BLOCK_BUFFER];
    // The "card read" figures time a beeps and a readblock together in one call, so they include
    // both round trips.
    const bool ok =
        writeblock(port.c_str(), composed.c_str()) &&
        Measure("beeps", calls, [&] { return beeps(port.c_str()) != 0; }) &&
        Measure("readblock", calls, [&] { return readblock(port.c_str(), buffer) != 0; }) &&
        Measure("writeblock", calls, [&] { return writeblock(port.c_str(), composed.c_str()) != 0; }) &&
        Measure("card read", calls,
                [&] { return beeps(port.c_str()) != 0 && readblock(port.c_str(), buffer) != 0; });

    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Errors from the cleanup are kept in error and ignored; the exit code depends only on the
    // measurements.
    std::error_code error;
    fs::remove_all(folder, error);
    return ok ? 0 : 1;
}
