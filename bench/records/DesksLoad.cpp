// SPDX-License-Identifier: Apache-2.0
// desks-load: IssueCard load on one or several front desks (Korvane processes).
//
//   desks-load --ports P1[,P2...] [--clients N] [--rooms R] [--seconds S] [--warmup S] [--label NAME]
//
// N clients per desk each repeat one whole PMS exchange as fast as they can: connect,
// an IssueCard request and its NUL, the answer up to its NUL. Each request takes a
// room at random among R rooms shared by all desks; one in three is a new card, the
// others copies. Latency is one exchange as the PMS sees it. Prints one line of
// figures, and the number of requests answered with 200 over the whole run (warm-up
// included), which the caller compares with the records stored.

#include "base/ProgramOptionsUnit.h"
#include "bench/BenchSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

struct TOptions {
    std::vector<int> Ports;
    int Clients = 8;
    int Rooms = 20;
    double Seconds = 5;
    double Warmup = 0.5;
    std::string Label;
};

struct TClientResult {
    std::vector<double> LatenciesMs; // measured exchanges
    long Failed = 0;                 // measured exchanges without a 200 answer
    long Ok = 0;                     // every 200 answer, warm-up included
};

std::string TwoDigits(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

// "yyyy-mm-dd" of the local day days from today: the stay must not be over, or no card is made.
std::string LocalDate(int days) {
    const std::time_t when = std::time(nullptr) + std::time_t{days} * 24 * 60 * 60;
    std::tm parts{};
    localtime_r(&when, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

std::string IssueRequest(const std::string& registerId, int room, bool isCopy) {
    // Rooms 0..R-1 as floor 01.., room 01..; building 00.
    return "<Request type=\"IssueCard\"><RequestID>1</RequestID><RegisterId>" + registerId +
           "</RegisterId><Building>00</Building><Floor>" + TwoDigits(room / 50 + 1) + "</Floor><Room>" +
           TwoDigits(room % 50 + 1) + "</Room><GuestName>Bench</GuestName><InDate>" + LocalDate(0) +
           "</InDate><InTime>14:00:00</InTime>"
           "<OutDate>" +
           LocalDate(1) + "</OutDate><OutTime>12:00:00</OutTime><IsCopy>" + (isCopy ? "1" : "0") +
           "</IsCopy></Request>" + std::string(1, '\0');
}

// True when the answer came with result code 200.
bool Exchange(int port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        char buffer[1024];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(n));
            if (answer.find('\0') != std::string::npos) {
                break;
            }
        }
    }
    ::close(fd);
    return answer.find("<ResultCode>200</ResultCode>") != std::string::npos;
}

bool ParseOptions(int argc, char** argv, TOptions& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const char* value = argv[i + 1];
        if (arg == "--ports") {
            std::stringstream list(value);
            for (std::string port; std::getline(list, port, ',');) {
                options.Ports.push_back(std::atoi(port.c_str()));
            }
        } else if (arg == "--clients") {
            options.Clients = std::atoi(value);
        } else if (arg == "--rooms") {
            options.Rooms = std::atoi(value);
        } else if (arg == "--seconds") {
            options.Seconds = std::atof(value);
        } else if (arg == "--warmup") {
            options.Warmup = std::atof(value);
        } else if (arg == "--label") {
            options.Label = value;
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && !options.Ports.empty() && options.Clients > 0 && options.Rooms > 0 &&
           options.Rooms <= 50 * 99 && options.Seconds > 0;
}

} // namespace

namespace {

const TProgramInfo Program{
    "desks-load", "--ports P1[,P2...] [--clients N] [--rooms R] [--seconds S] [--warmup S] [--label NAME]",
    "IssueCard load on one or several front desks (Korvane processes); prints one line of\nfigures and the "
    "number of requests answered with 200.\n",
    "", false};

} // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> exitCode = StandardOptionIn(Program, argc, argv)) {
        return *exitCode;
    }
    TOptions options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: desks-load --ports P1[,P2...] [--clients N] [--rooms R] [--seconds S] "
                             "[--warmup S] [--label NAME]\n");
        return 2;
    }
    const auto start = TClock::now();
    const auto measureFrom = start + std::chrono::duration<double>(options.Warmup);
    const auto end = measureFrom + std::chrono::duration<double>(options.Seconds);
    const std::size_t clientCount = options.Ports.size() * static_cast<std::size_t>(options.Clients);
    std::vector<TClientResult> results(clientCount);
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < clientCount; ++c) {
        clients.emplace_back([&, c] {
            TClientResult& result = results[c];
            const int port = options.Ports[c / static_cast<std::size_t>(options.Clients)];
            std::mt19937 random(static_cast<unsigned>(c) * 7919u + 1u);
            for (long sequence = 0;; ++sequence) {
                const auto now = TClock::now();
                if (now >= end) {
                    break;
                }
                const int room = static_cast<int>(random() % static_cast<unsigned>(options.Rooms));
                const bool isCopy = random() % 3 != 0;
                // Appended piecewise: "L" + to_string(...) trips a GCC 12 -Wrestrict false positive.
                std::string registerId = "L";
                registerId += std::to_string(c);
                registerId += '-';
                registerId += std::to_string(sequence);
                const bool ok = Exchange(port, IssueRequest(registerId, room, isCopy));
                const auto done = TClock::now();
                result.Ok += ok ? 1 : 0;
                if (now < measureFrom) {
                    continue;
                }
                if (!ok) {
                    ++result.Failed;
                }
                result.LatenciesMs.push_back(std::chrono::duration<double, std::milli>(done - now).count());
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    const double seconds = std::chrono::duration<double>(TClock::now() - measureFrom).count();

    std::vector<double> latencies;
    long failed = 0;
    long ok = 0;
    for (const TClientResult& result : results) {
        latencies.insert(latencies.end(), result.LatenciesMs.begin(), result.LatenciesMs.end());
        failed += result.Failed;
        ok += result.Ok;
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("%-30s desks=%zu clients=%-3zu done=%-7zu failed=%-5ld rate=%8.1f/s median=%7.3fms "
                "p99=%7.3fms answered_ok_total=%ld\n",
                options.Label.empty() ? "-" : options.Label.c_str(), options.Ports.size(), clientCount,
                latencies.size(), failed, static_cast<double>(latencies.size()) / seconds,
                Percentile(latencies, 0.5), Percentile(latencies, 0.99), ok);
    return failed == 0 ? 0 : 1;
}
