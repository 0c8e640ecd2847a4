// SPDX-License-Identifier: Apache-2.0
// fias-bench: the FIAS PMS side of the key request benchmark.
//
//   fias-bench --port P --requests N [--encoders E] [--warmup W] [--label NAME] [--timeout S]
//
// Listens on 127.0.0.1:P, waits for the lock system, starts the link (LS, then
// LD, LR..., LA), and sends N new-key requests (KR, KTN) over the one link,
// spread over E encoders (KC1..KCE, each on rooms of its own floor). Closed
// loop: each encoder has one request outstanding at a time; the next goes out
// when its KA is in. Latency is KR sent to KA received. W requests per encoder
// (default 3) go first and are not counted. Prints one line of figures; exits 1
// when an answer is not OK or does not come.

#include "base/DateTimeUnit.h"
#include "base/ProgramOptionsUnit.h"
#include "bench/BenchSupport.h"
#include "fias/FiasCodecUnit.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

// Defaults for options that are not given. Port 0 is rejected by ParseOptions, so --port must be
// given; Timeout is in seconds and bounds the whole run.
struct TOptions {
    int Port = 0;
    int Requests = 100;
    int Encoders = 1;
    int Warmup = 3;
    std::string Label = "KR";
    double Timeout = 60;
};

// Reads name-value pairs. A trailing name without a value is ignored, and atoi gives 0 for text
// that is not a number, which the range check then rejects for port, requests and encoders.
TOptions ParseOptions(int argc, char** argv) {
    TOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--port") {
            options.Port = std::atoi(value.c_str());
        } else if (name == "--requests") {
            options.Requests = std::atoi(value.c_str());
        } else if (name == "--encoders") {
            options.Encoders = std::atoi(value.c_str());
        } else if (name == "--warmup") {
            options.Warmup = std::atoi(value.c_str());
        } else if (name == "--label") {
            options.Label = value;
        } else if (name == "--timeout") {
            options.Timeout = std::atof(value.c_str());
        } else {
            throw std::runtime_error("unknown option " + name);
        }
    }
    // Encoders stay within 1-9, so each encoder number is one digit, the first digit of every room
    // number sendNext builds.
    if (options.Port <= 0 || options.Requests <= 0 || options.Encoders <= 0 || options.Encoders > 9) {
        throw std::runtime_error("usage: fias-bench --port P --requests N [--encoders 1-9] [--label NAME]");
    }
    return options;
}

// One accepted TCP connection from the lock system, with a frame reader and a queue of parsed
// records that Next hands out in the order they arrived.
class TLink {
public:
    // FDeadline is fixed here, so the timeout covers the wait for the connection and every later
    // Next together, not each call separately.
    TLink(int port, double timeoutSeconds)
        : FDeadline(TClock::now() +
                    std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000))) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Backlog 1: only the one lock-system connection is expected.
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0) {
            throw std::runtime_error("cannot listen on port " + std::to_string(port));
        }
        pollfd pfd{listener, POLLIN, 0};
        // Waits until the listener is readable, meaning a connection is pending, so that accept4
        // below does not block past the timeout.
        if (::poll(&pfd, 1, static_cast<int>(timeoutSeconds * 1000)) <= 0) {
            throw std::runtime_error("no lock system connected");
        }
        // Accepts the one connection and closes the listener; the accepted socket then gets
        // TCP_NODELAY, so each small record goes out at once instead of being held back to be
        // combined with later data.
        FFd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    }
    ~TLink() { ::close(FFd); }
    TLink(const TLink&) = delete;
    TLink& operator=(const TLink&) = delete;

    void Send(const TFiasRecord& record) {
        const std::string bytes = FrameFiasRecord(record);
        // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE; a short send
        // also counts as a failure.
        if (::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("send failed");
        }
    }

    // The next record received.
    TFiasRecord Next() {
        // Reads until at least one whole record is queued. One recv may give several records, all
        // of which are queued, and each round's poll waits only for the time left until FDeadline.
        while (FPending.empty()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(FDeadline - TClock::now());
            pollfd pfd{FFd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                throw std::runtime_error("no record in time");
            }
            char buffer[4096];
            const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                throw std::runtime_error("the link closed");
            }
            for (const TFiasFrame& frame :
                 FReader.Feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
                const TFiasParse parse = ParseFiasRecord(frame.Text);
                // A frame the reader marks incomplete, or a text that does not parse, ends the
                // run.
                if (!frame.Complete || !parse.Record) {
                    throw std::runtime_error("malformed record");
                }
                FPending.push_back(*parse.Record);
            }
        }
        TFiasRecord record = FPending.front();
        // First in, first out: the front record is removed and returned.
        FPending.erase(FPending.begin());
        return record;
    }

private:
    TClock::time_point FDeadline;
    int FFd = -1;
    TFiasFrameReader FReader;
    std::vector<TFiasRecord> FPending;
};

} // namespace

namespace {

const TProgramInfo Program{"fias-bench",
                           "--port P --requests N [--encoders E] [--warmup W] [--label NAME] [--timeout S]",
                           "The FIAS PMS side of the key request benchmark: listens on 127.0.0.1:P, starts "
                           "the\nlink and sends N new-key requests; prints one line of figures.\n",
                           "", false};

} // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> exitCode = StandardOptionIn(Program, argc, argv)) {
        return *exitCode;
    }
    try {
        const TOptions options = ParseOptions(argc, argv);
        TLink link(options.Port, options.Timeout);
        const TDateTime now = Now();
        // Starts the link with LS, carrying today's date and time, then discards every record
        // until LA arrives.
        link.Send(TFiasRecord("LS").Add("DA", FiasDateText(now)).Add("TI", FiasTimeText(now)));
        while (link.Next().Type != "LA") {
        }

        const std::string arrival = FiasDateText(now);
        const std::string departure = FiasDateText(now + 1);
        // One entry per encoder, overwritten by each new request, since an encoder has at most one
        // request outstanding.
        std::map<std::string, TClock::time_point> sent; // KC -> when its request went out
        int next = 0;
        const auto sendNext = [&](int encoder) {
            // The encoder number is also the room's first digit: encoder 2 with next 57 gives room
            // "2" + "17" = "217", since 57 % 50 + 10 = 17, and the suffix cycles through 10-59.
            const std::string kc = std::to_string(encoder);
            // Each encoder on rooms of its own floor: no two encoders wait for one room.
            const std::string room = std::to_string(encoder) + std::to_string(next % 50 + 10);
            TFiasRecord request("KR");
            request.Add("KT", "N")
                .Add("RN", room)
                .Add("KC", kc)
                .Add("WS", "1")
                .Add("GA", arrival)
                .Add("GD", departure);
            // The guest number differs for each request: 100000 plus the running request count.
            request.Add("G#", std::to_string(100000 + next)).Add("GN", "Bench Guest");
            sent[kc] = TClock::now();
            link.Send(request);
            ++next;
        };

        // Closed loop over the encoders; the latencies of count answers.
        const auto run = [&](int count) {
            std::vector<double> latencies;
            // last marks where this run stops sending; with count 0, nothing is sent and the empty
            // list returns at once.
            const int last = next + count;
            // Sends at most one request per encoder without passing last; each KA below then frees
            // its encoder for the next request, until count answers are in.
            for (int encoder = 1; encoder <= options.Encoders && next < last; ++encoder) {
                sendNext(encoder);
            }
            while (static_cast<int>(latencies.size()) < count) {
                const TFiasRecord answer = link.Next();
                if (answer.Type != "KA") {
                    continue; // LA
                }
                if (answer.Value("AS") != "OK") {
                    throw std::runtime_error("answer " + FiasRecordText(answer));
                }
                const std::string kc = answer.Value("KC");
                // sent.at throws for a KC that was never sent; the catch below reports it and the
                // program exits 1.
                latencies.push_back(
                    std::chrono::duration<double, std::milli>(TClock::now() - sent.at(kc)).count());
                if (next < last) {
                    sendNext(std::stoi(kc));
                }
            }
            return latencies;
        };
        // The warm-up is W requests per encoder, and its latencies are dropped; next carries over,
        // so room and guest numbers continue from where the warm-up left off.
        run(options.Warmup * options.Encoders);
        const auto start = TClock::now();
        const std::vector<double> latencies = run(options.Requests);
        // The elapsed time covers only the measured run, and keys/s is the request count divided
        // by it.
        const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
        std::printf(
            "%-28s encoders %d  requests %d  %.2f s  %.1f keys/s  median %.1f ms  p90 %.1f ms  p99 %.1f ms\n",
            options.Label.c_str(), options.Encoders, options.Requests, seconds,
            static_cast<double>(options.Requests) / seconds, Percentile(latencies, 0.5),
            Percentile(latencies, 0.9), Percentile(latencies, 0.99));
        return 0;
    } catch (const std::exception& error) {
        // Any failure (bad options, the link, a timeout or an answer that is not OK) prints one
        // line to stderr and exits 1.
        std::fprintf(stderr, "fias-bench: %s\n", error.what());
        return 1;
    }
}
