// SPDX-License-Identifier: Apache-2.0
// korvane-load: a PMS load generator for Korvane and the baseline echo server.
//
//   korvane-load --port P [--host A] [--clients N] [--seconds S] [--warmup S]
//                [--request TEXT] [--idle K] [--pid PID] [--label NAME]
//
// Each client thread repeats one exchange as fast as it can: connect, send the
// request and its NUL, wait for the answer's NUL or for the server to close.
// With --idle, K further connections are opened first, each stopped in the
// middle of a request, and held until the end. With --pid, the resident memory
// of that process is reported. Prints one line of figures.

#include "base/ProgramOptionsUnit.h"
#include "bench/BenchSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

// Defaults for every option. Port stays 0 unless given, and ParseOptions rejects 0, so --port is
// in effect required.
struct TOptions {
    std::string Host = "127.0.0.1";
    int Port = 0;
    int Clients = 1;
    double Seconds = 5;
    double Warmup = 0.5;
    std::string Request = "<Request type=\"ReadCard\"/>";
    int Idle = 0;
    int Pid = 0;
    std::string Label;
};

// One per client thread, written only by that thread and read by main after the join. LatenciesMs
// gets one entry per measured Answered or Closed exchange, so its size is Answered + Closed.
struct TClientResult {
    std::vector<double> LatenciesMs;
    long Answered = 0;
    long Closed = 0; // the server closed without an answer
    long Failed = 0; // could not connect or send
};

// Answered means a NUL arrived. Closed means recv ended (close or error) before any NUL. Failed
// means the connect or the send did not go through.
enum class TOutcome { Answered, Closed, Failed };

// inet_pton takes numeric IPv4 text only, so --host must be dotted digits; names are not resolved.
sockaddr_in Address(const TOptions& options) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options.Port));
    inet_pton(AF_INET, options.Host.c_str(), &address.sin_addr);
    return address;
}

// Each exchange uses a fresh socket. TCP_NODELAY stops the small request from waiting for
// coalescing. The socket is closed when connect fails, so the failure path holds no descriptor.
int Connect(const sockaddr_in& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The request goes out in one send, and a short send counts as Failed. Reading stops at the first
// chunk holding a NUL; bytes after it are never read before the close.
TOutcome Exchange(const sockaddr_in& address, const std::string& bytes) {
    const int fd = Connect(address);
    if (fd < 0) {
        return TOutcome::Failed;
    }
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        ::close(fd);
        return TOutcome::Failed;
    }
    char buffer[4096];
    TOutcome outcome = TOutcome::Closed;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        if (std::memchr(buffer, '\0', static_cast<std::size_t>(n)) != nullptr) {
            outcome = TOutcome::Answered;
            break;
        }
    }
    ::close(fd);
    return outcome;
}

// Reads the VmRSS line of /proc/PID/status. The kernel writes it in kB, and strtol skips the
// spaces after the six-character prefix. Returns -1 when the file cannot be read or has no such
// line, e.g. after the process has exited.
long ResidentKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// Every option takes a value. A flag left last without one, or any unknown flag, makes the whole
// parse fail.
bool ParseOptions(int argc, char** argv, TOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        const char* value = argv[++i];
        if (arg == "--host") {
            options.Host = value;
        } else if (arg == "--port") {
            options.Port = std::atoi(value);
        } else if (arg == "--clients") {
            options.Clients = std::atoi(value);
        } else if (arg == "--seconds") {
            options.Seconds = std::atof(value);
        } else if (arg == "--warmup") {
            options.Warmup = std::atof(value);
        } else if (arg == "--request") {
            options.Request = value;
        } else if (arg == "--idle") {
            options.Idle = std::atoi(value);
        } else if (arg == "--pid") {
            options.Pid = std::atoi(value);
        } else if (arg == "--label") {
            options.Label = value;
        } else {
            return false;
        }
    }
    // atoi and atof give 0 for non-numbers, so "--port x" or "--clients 0" fails here. Idle, Pid
    // and Warmup are not checked.
    return options.Port > 0 && options.Clients > 0 && options.Seconds > 0;
}

} // namespace

namespace {

const TProgramInfo Program{"korvane-load",
                           "--port P [--host A] [--clients N] [--seconds S] [--warmup S] [--request TEXT] "
                           "[--idle K] [--pid PID] [--label NAME]",
                           "A PMS load generator for Korvane and the baseline echo server: each client "
                           "thread\nrepeats one exchange (connect, the request and its NUL, the answer up to "
                           "its NUL or\nthe close) as fast as it can; prints one line of figures.\n",
                           "", false};

} // namespace

int main(int argc, char** argv) {
    // A standard option handled here ends the program with its exit code before the load options
    // are parsed.
    if (const std::optional<int> exitCode = StandardOptionIn(Program, argc, argv)) {
        return *exitCode;
    }
    TOptions options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: korvane-load --port P [--host A] [--clients N] [--seconds S] [--warmup S] "
                     "[--request TEXT] [--idle K] [--pid PID] [--label NAME]\n");
        return 2;
    }
    // Thousands of idle connections need as many descriptors.
    rlimit limit{};
    // The soft descriptor limit is raised to the hard one only when it is lower. If raising fails,
    // the idle loop below reports the connect error instead.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    const sockaddr_in address = Address(options);
    // Sampled before any idle connection exists, so rss_idle minus rss_start is what the held
    // connections cost the server.
    const long startRss = options.Pid > 0 ? ResidentKiB(options.Pid) : -1;
    std::vector<int> idle;
    for (int i = 0; i < options.Idle; ++i) {
        const int fd = Connect(address);
        // These 14 bytes are a request cut short with no NUL, so the server must keep each
        // connection waiting for the rest.
        if (fd < 0 || ::send(fd, "<Request type=", 14, MSG_NOSIGNAL) != 14) {
            std::fprintf(stderr, "korvane-load: idle connection %d failed: %s\n", i + 1,
                         std::strerror(errno));
            return 1;
        }
        idle.push_back(fd);
    }
    if (!idle.empty()) {
        // A fixed pause rather than a confirmation; the server may still be catching up after one
        // second.
        std::this_thread::sleep_for(std::chrono::seconds(1)); // let the server take them all in
    }
    const long idleRss = options.Pid > 0 ? ResidentKiB(options.Pid) : -1;

    const std::string bytes = options.Request + std::string(1, '\0');
    const auto start = TClock::now();
    // Warm-up comes first, then the measured window. For example, warmup 0.5 and seconds 5 let
    // threads run for 5.5 s, but only exchanges starting at 0.5 s or later are counted.
    const auto measureFrom = start + std::chrono::duration<double>(options.Warmup);
    const auto end = measureFrom + std::chrono::duration<double>(options.Seconds);
    std::vector<TClientResult> results(static_cast<std::size_t>(options.Clients));
    std::vector<std::thread> clients;
    clients.reserve(static_cast<std::size_t>(options.Clients));
    for (int c = 0; c < options.Clients; ++c) {
        clients.emplace_back([&, c] {
            TClientResult& result = results[static_cast<std::size_t>(c)];
            // The loop tests only the start time, so an exchange begun just before end runs to
            // completion and threads may overrun end.
            for (auto now = TClock::now(); now < end; now = TClock::now()) {
                const TOutcome outcome = Exchange(address, bytes);
                const auto done = TClock::now();
                // An exchange started during warm-up is discarded whole, even if it finishes
                // inside the measured window.
                if (now < measureFrom) {
                    continue;
                }
                switch (outcome) {
                case TOutcome::Answered:
                    ++result.Answered;
                    break;
                case TOutcome::Closed:
                    ++result.Closed;
                    break;
                case TOutcome::Failed:
                    ++result.Failed;
                    // continue skips the latency push, so failed attempts never enter the
                    // percentiles.
                    continue;
                }
                result.LatenciesMs.push_back(std::chrono::duration<double, std::milli>(done - now).count());
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    // Runs from measureFrom to after the last join, so the overrun of the final exchanges is
    // inside the rate's time.
    const double seconds = std::chrono::duration<double>(TClock::now() - measureFrom).count();

    std::vector<double> latencies;
    long answered = 0, closed = 0, failed = 0;
    for (const TClientResult& result : results) {
        latencies.insert(latencies.end(), result.LatenciesMs.begin(), result.LatenciesMs.end());
        answered += result.Answered;
        closed += result.Closed;
        failed += result.Failed;
    }
    // Both Percentile calls below are given this list sorted ascending.
    std::sort(latencies.begin(), latencies.end());
    // Sampled while the idle connections are still open; they are closed only afterwards.
    const long endRss = options.Pid > 0 ? ResidentKiB(options.Pid) : -1;
    for (const int fd : idle) {
        ::close(fd);
    }

    // done is answered + closed, and rate is done / seconds. For example, 50000 exchanges over 5.0
    // s prints rate=10000.0/s.
    std::printf(
        "%-28s clients=%-3d idle=%-5d done=%-7zu answered=%-7ld closed=%-7ld failed=%-5ld rate=%9.1f/s "
        "median=%7.3fms p99=%7.3fms",
        options.Label.empty() ? "-" : options.Label.c_str(), options.Clients, options.Idle, latencies.size(),
        answered, closed, failed, static_cast<double>(latencies.size()) / seconds, Percentile(latencies, 0.5),
        Percentile(latencies, 0.99));
    if (options.Pid > 0) {
        // Values are KiB divided by 1024, so 20480 prints 20.0MB. A failed reading of -1 prints as
        // -0.0MB.
        std::printf(" rss_start=%.1fMB rss_idle=%.1fMB rss_end=%.1fMB",
                    static_cast<double>(startRss) / 1024.0, static_cast<double>(idleRss) / 1024.0,
                    static_cast<double>(endRss) / 1024.0);
    }
    std::printf("\n");
    // Only Failed exchanges make the exit status 1; closed-without-answer exchanges do not.
    return failed == 0 ? 0 : 1;
}
