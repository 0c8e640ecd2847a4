// SPDX-License-Identifier: Apache-2.0
// fias-pms: a FIAS PMS for people and tests. It is the FIAS server a lock system
// connects to: it listens, sends LS on each connection, checks and prints the
// link description (LD, one LR per record type, LA), then sends the records of
// the script and prints every record it receives.
//
//   fias-pms --port P [--bind ADDRESS] [--script FILE] [--timeout SECONDS]
//
// Script: one record per line as it goes on the wire without STX and ETX
// (KR|RN2781|KTN|...|), "wait N" (seconds, may have a fraction: go on reading
// meanwhile), "answers" (wait until every request sent has its KA), "drop"
// (close the link and wait for the next one), "drop unstarted" (the same, but
// the next link is not started: no LS until a "start" line), "raw BYTES"
// (sent as they stand, without STX and ETX added; \xNN is a byte, \\ a
// backslash: for malformed records); blank lines and lines starting with "#"
// are skipped. Records are sent without waiting for
// answers; after LE the link must close, and a new one is awaited when lines
// remain. A link Korvane closes is awaited again; LE from Korvane is printed.
// At the end, every KR, KD and KZ sent on a link still open must have its KA;
// a KA for a request of a link that was dropped is taken on the next link (and
// printed as such), also as the answer of its repeat there (the same fields but
// DA and TI). Requests sent before the link has started expect no KA.
//
// Output: "> " before each record sent, "< " before each received, "fias-pms: "
// before events. Without --script it keeps the link and prints until stopped.
// Exit codes: 0 done, 1 protocol error (or an answer missing), 2 bad arguments,
// a bad script line, a network error or no connection within the time limit.

#include "base/DateTimeUnit.h"
#include "base/ProgramOptionsUnit.h"
#include "fias/FiasCodecUnit.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

constexpr int ExitDone = 0;
constexpr int ExitProtocol = 1;
constexpr int ExitFailed = 2;

// A fault of the lock system on the link: exit code 1.
class EProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// Anything else that stops the run: exit code 2.
class EFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// Arguments that make no run: exit code 2 and the usage.
class EUsage : public EFailure {
public:
    using EFailure::EFailure;
};

struct TArguments {
    std::string Bind = "127.0.0.1";
    int Port = 0;
    std::string Script;
    std::chrono::milliseconds Timeout{60000}; // above the longest reconnect pause of a lock system
};

void Usage(std::FILE* out) {
    std::fprintf(
        out,
        "Usage: fias-pms [--help] [--version] --port P [--bind ADDRESS] [--script FILE] [--timeout SECONDS]\n"
        "A FIAS PMS: listens on ADDRESS:P (default 127.0.0.1), sends LS to the lock system\n"
        "that connects, checks its link description, sends the script's records and\n"
        "prints every record. --timeout limits each wait for a connection, the link\n"
        "description and the answers (default 60 s).\n"
        "Exit status: 0 done, 1 protocol error, 2 other error.\n");
}

std::optional<double> Number(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0' || !(value >= 0) || value > 86400) {
        return std::nullopt;
    }
    return value;
}

TArguments ParseArguments(int argc, char** argv) {
    TArguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            std::exit(ExitDone);
        }
        if (arg == "--version") {
            std::printf("fias-pms %s\n", ProgramVersion().c_str());
            std::exit(ExitDone);
        }
        if (i + 1 >= argc) {
            throw EUsage("missing value after " + arg);
        }
        const std::string value = argv[++i];
        if (arg == "--port") {
            const auto port = Number(value);
            if (!port || *port < 1 || *port > 65535 || *port != static_cast<int>(*port)) {
                throw EUsage("--port takes 1 to 65535");
            }
            arguments.Port = static_cast<int>(*port);
        } else if (arg == "--bind") {
            arguments.Bind = value;
        } else if (arg == "--script") {
            arguments.Script = value;
        } else if (arg == "--timeout") {
            const auto seconds = Number(value);
            if (!seconds || *seconds <= 0) {
                throw EUsage("--timeout takes a number of seconds above 0");
            }
            arguments.Timeout = std::chrono::milliseconds(static_cast<long long>(*seconds * 1000));
        } else {
            throw EUsage("unknown argument " + arg);
        }
    }
    if (arguments.Port == 0) {
        throw EUsage("--port is required");
    }
    return arguments;
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The bytes of a raw line: \xNN a byte, \\ a backslash; nothing when an escape is bad.
std::optional<std::string> RawBytes(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes.push_back(text[i]);
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            bytes.push_back('\\');
            ++i;
            continue;
        }
        if (i + 3 >= text.size() || text[i + 1] != 'x' ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
        i += 3;
    }
    return bytes;
}

bool IsRaw(const std::string& line) {
    return line.rfind("raw ", 0) == 0;
}

bool IsKeyRequest(const std::string& type) {
    return type == "KR" || type == "KD" || type == "KZ";
}

class TPms {
public:
    explicit TPms(const TArguments& arguments) : FArguments(arguments) { Listen(); }
    ~TPms() {
        CloseLink();
        if (FListenFd >= 0) {
            ::close(FListenFd);
        }
    }
    TPms(const TPms&) = delete;
    TPms& operator=(const TPms&) = delete;

    // Waits for the lock system and runs the link start: LS out; LD, LR per record type, LA in.
    void StartLink() {
        Accept();
        BeginLink();
    }

    // LS out; LD, LR per record type, LA in.
    void BeginLink() {
        const TDateTime now = Now();
        TFiasRecord start("LS");
        start.Add("DA", FiasDateText(now)).Add("TI", FiasTimeText(now));
        Send(start);
        FDescribed = false;
        FRecordTypes.clear();
        FLinkUp = false;
        const auto deadline = TClock::now() + FArguments.Timeout;
        while (!FLinkUp) {
            if (Pump(deadline) == TPump::Closed) {
                throw EProtocolError("the link closed during the link start");
            }
            if (TClock::now() >= deadline) {
                throw EProtocolError("no complete link description (LD, LR, LA) in time");
            }
        }
        Say("fias-pms: link up");
    }

    void RunScript(const std::string& fileName) {
        std::ifstream in(fileName);
        if (!in) {
            throw EFailure("cannot read the script " + fileName);
        }
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
                line.pop_back();
            }
            const std::size_t first = line.find_first_not_of(" \t");
            if (first == std::string::npos || line[first] == '#') {
                continue;
            }
            lines.push_back(line.substr(first));
        }
        // A bad line fails the run before anything is sent.
        for (const std::string& line : lines) {
            if (IsRaw(line) ? !RawBytes(line.substr(4))
                            : !IsWait(line) && line != "drop" && line != "drop unstarted" &&
                                  line != "start" && line != "answers" && !ParseFiasRecord(line).Record) {
                throw EFailure("bad script line: " + line);
            }
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            RunLine(lines[i], i + 1 < lines.size());
        }
        AwaitAnswers();
    }

    // Without a script: keep the link, print what comes, start again after each close.
    [[noreturn]] void Watch() {
        for (;;) {
            if (Pump(TClock::now() + std::chrono::hours(1)) == TPump::Closed) {
                StartLink();
            }
        }
    }

private:
    enum class TPump { Read, Closed };

    void Listen() {
        FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(FListenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(FArguments.Port));
        if (::inet_pton(AF_INET, FArguments.Bind.c_str(), &address.sin_addr) != 1) {
            throw EFailure("--bind takes an IPv4 address");
        }
        if (FListenFd < 0 || ::bind(FListenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(FListenFd, 4) != 0) {
            throw EFailure("cannot listen on " + FArguments.Bind + ":" + std::to_string(FArguments.Port) +
                           ": " + std::strerror(errno));
        }
        Say("fias-pms: listening on " + FArguments.Bind + ":" + std::to_string(FArguments.Port));
    }

    void Accept() {
        CloseLink();
        pollfd pfd{FListenFd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(FArguments.Timeout.count()));
        if (ready <= 0) {
            throw EFailure("no lock system connected within the time limit");
        }
        FFd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (FFd < 0) {
            throw EFailure(std::string("accept failed: ") + std::strerror(errno));
        }
        const int yes = 1;
        ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        FReader = TFiasFrameReader();
        // Requests of the link dropped may still be answered, on this one.
        FCarried += FOutstanding;
        if (FOutstanding > 0) {
            FCarriedTexts.insert(FCarriedTexts.end(), FSentTexts.begin(), FSentTexts.end());
        }
        FOutstanding = 0;
        FSentTexts.clear();
        FLinkUp = false;
        Say("fias-pms: connected");
    }

    void CloseLink() {
        if (FFd >= 0) {
            ::close(FFd);
        }
        FFd = -1;
    }

    void Send(const TFiasRecord& record) {
        SendBytes(FrameFiasRecord(record));
        Say("> " + FiasRecordText(record));
        if (!IsKeyRequest(record.Type) || !FLinkUp) {
            return;
        }
        // A repeat of a request the dropped link left unanswered is answered by that one's
        // KA: awaited on this link, unless it has come already.
        const std::string text = FiasRepeatText(record);
        if (const auto carried = std::find(FCarriedTexts.begin(), FCarriedTexts.end(), text);
            carried != FCarriedTexts.end()) {
            FCarriedTexts.erase(carried);
            Say("fias-pms: repeat of a request of an earlier link");
            if (FCarried > 0) {
                --FCarried;
                ++FOutstanding;
                FSentTexts.push_back(text);
            }
            return;
        }
        ++FOutstanding;
        FSentTexts.push_back(text);
    }

    void SendBytes(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(FFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                throw EFailure(std::string("cannot send: ") + std::strerror(errno));
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    // Reads until the deadline or until something arrives; each record is printed and checked.
    TPump Pump(TClock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
        pollfd pfd{FFd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready <= 0) {
            return TPump::Read;
        }
        char buffer[4096];
        const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            CloseLink();
            return TPump::Closed;
        }
        for (const TFiasFrame& frame : FReader.Feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
            if (!frame.Complete) {
                throw EProtocolError(frame.Error + ": " + FiasLogText(frame.Text));
            }
            Say("< " + FiasLogText(frame.Text));
            const TFiasParse parse = ParseFiasRecord(frame.Text);
            if (!parse.Record) {
                throw EProtocolError(parse.Error);
            }
            Check(*parse.Record);
        }
        return TPump::Read;
    }

    void Check(const TFiasRecord& record) {
        static const char* const Types[] = {"KR", "KA", "KD", "KZ"};
        if (record.Type == "LD") {
            if (record.Value("IF") != "DL" || record.Value("V#").empty() || !record.Find("DA") ||
                !record.Find("TI")) {
                throw EProtocolError("the link description lacks IFDL, V#, DA or TI");
            }
            FDescribed = true;
        } else if (record.Type == "LR") {
            if (!FDescribed) {
                throw EProtocolError("LR before LD");
            }
            if (record.Value("FL").empty() || (record.Value("FL").size() % 2) != 0) {
                throw EProtocolError("LR without its field ids: " + FiasRecordText(record));
            }
            if (!FRecordTypes.insert(record.Value("RI")).second) {
                throw EProtocolError("a second LR for " + record.Value("RI"));
            }
        } else if (record.Type == "LA") {
            if (!FLinkUp) {
                for (const char* type : Types) {
                    if (!FDescribed || FRecordTypes.count(type) == 0) {
                        throw EProtocolError(std::string("LA before the link description was complete (") +
                                             (FDescribed ? std::string("no LR for ") + type : "no LD") + ")");
                    }
                }
                FLinkUp = true;
            }
        } else if (record.Type == "KA") {
            if (record.Value("AS").empty()) {
                throw EProtocolError("KA without AS");
            }
            // Answers kept across a drop come before those of the new link's requests.
            if (FCarried > 0) {
                --FCarried;
                Say("fias-pms: answer to a request of an earlier link");
            } else if (FOutstanding > 0) {
                --FOutstanding;
            } else {
                throw EProtocolError("KA without a request");
            }
        } else if (record.Type == "LE") {
            Say("fias-pms: LE received");
        } else {
            throw EProtocolError("unexpected record type " + record.Type);
        }
    }

    // Reads until the time has passed; a link closed meanwhile is awaited again.
    void Wait(TClock::time_point until) {
        while (TClock::now() < until) {
            if (Pump(until) == TPump::Closed) {
                LinkClosedByPeer();
                StartLink();
            }
        }
    }

    void LinkClosedByPeer() {
        Say("fias-pms: link closed by the lock system");
        if (FOutstanding > 0) {
            Say("fias-pms: " + std::to_string(FOutstanding) + " request(s) left without an answer");
        }
        FOutstanding = 0;
    }

    static bool IsWait(const std::string& line) {
        return line.rfind("wait", 0) == 0 && (line.size() == 4 || line[4] == ' ');
    }

    void RunLine(const std::string& line, bool moreFollow) {
        if (IsWait(line)) {
            const auto seconds = Number(line.size() > 5 ? line.substr(5) : std::string());
            if (!seconds) {
                throw EFailure("bad script line: " + line);
            }
            Wait(TClock::now() + std::chrono::milliseconds(static_cast<long long>(*seconds * 1000)));
            return;
        }
        if (IsRaw(line)) {
            const std::string bytes = *RawBytes(line.substr(4));
            SendBytes(bytes);
            Say("> raw " + FiasLogText(bytes));
            // Each complete key request among the bytes, even one that does not parse (its type
            // in lower case, too long), awaits its KA.
            TFiasFrameReader reader;
            for (const TFiasFrame& frame : reader.Feed(bytes)) {
                if ((frame.Complete || frame.Cut) && FLinkUp && frame.Text.size() >= 3 &&
                    frame.Text[2] == '|' && IsKeyRequest(ReadableFiasFields(frame.Text.substr(0, 3)).Type)) {
                    ++FOutstanding;
                }
            }
            return;
        }
        if (line == "answers") {
            AwaitAnswers();
            return;
        }
        if (line == "drop" || line == "drop unstarted") {
            CloseLink();
            Say("fias-pms: link dropped");
            if (line == "drop") {
                StartLink();
            } else {
                Accept();
            }
            return;
        }
        if (line == "start") {
            BeginLink();
            return;
        }
        const TFiasParse parse = ParseFiasRecord(line);
        if (!parse.Record) {
            throw EFailure("bad script line (" + parse.Error + "): " + line);
        }
        Send(*parse.Record);
        if (parse.Record->Type != "LE") {
            return;
        }
        // After LE the lock system closes the link.
        const auto deadline = TClock::now() + FArguments.Timeout;
        while (Pump(deadline) != TPump::Closed) {
            if (TClock::now() >= deadline) {
                throw EProtocolError("the link stayed open after LE");
            }
        }
        Say("fias-pms: link closed after LE");
        FOutstanding = 0;
        if (moreFollow) {
            StartLink();
        }
    }

    void AwaitAnswers() {
        const auto deadline = TClock::now() + FArguments.Timeout;
        while (FFd >= 0 && FOutstanding > 0) {
            if (Pump(deadline) == TPump::Closed) {
                LinkClosedByPeer();
                throw EProtocolError("the link closed before every request was answered");
            }
            if (TClock::now() >= deadline) {
                throw EProtocolError(std::to_string(FOutstanding) + " request(s) without an answer in time");
            }
        }
    }

    const TArguments FArguments;
    int FListenFd = -1;
    int FFd = -1;
    TFiasFrameReader FReader;
    int FOutstanding = 0;                   // key requests sent on this link and not yet answered
    int FCarried = 0;                       // key requests of links dropped, not yet answered
    std::vector<std::string> FSentTexts;    // FiasRepeatText of the key requests sent on this link
    std::vector<std::string> FCarriedTexts; // those of links dropped with requests unanswered
    bool FDescribed = false;
    bool FLinkUp = false;
    std::set<std::string> FRecordTypes;
};

} // namespace

int main(int argc, char** argv) {
    try {
        const TArguments arguments = ParseArguments(argc, argv);
        TPms pms(arguments);
        pms.StartLink();
        if (arguments.Script.empty()) {
            pms.Watch();
        }
        pms.RunScript(arguments.Script);
        Say("fias-pms: done");
        return ExitDone;
    } catch (const EProtocolError& error) {
        std::fprintf(stderr, "fias-pms: protocol error: %s\n", error.what());
        return ExitProtocol;
    } catch (const EUsage& error) {
        std::fprintf(stderr, "fias-pms: %s\n", error.what());
        Usage(stderr);
        return ExitFailed;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fias-pms: %s\n", error.what());
        return ExitFailed;
    }
}
