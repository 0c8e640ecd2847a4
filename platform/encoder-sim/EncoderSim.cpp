// encoder-sim: a card encoder on a pseudo-terminal, for the stand-in icreader driver.
//
//   encoder-sim --port PATH [--card-file FILE] [--events FILE] [--latency-ms N] [--fail-writes]
//
// The link PATH to the terminal appears once the encoder is ready and is removed
// on SIGTERM or SIGINT. The card lying on the encoder is FILE as hexadecimal text,
// read afresh at each command (no file: no card; without --card-file the card is
// kept in memory). A write puts the written card on the encoder, replacing FILE
// atomically. --events appends one line per command: beep, beep3, read, write HEX.

#include "platform/icreader/EncoderFrame.h"
#include "shell/ProgramOptionsUnit.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <variant>

namespace {

using namespace encoderframe;

struct TSimOptions {
    std::string Port;
    std::string CardFile;
    std::string EventsFile;
    int LatencyMs = 0;
    bool FailWrites = false;
};

int SignalPipe[2] = {-1, -1};

void OnSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(SignalPipe[1], &byte, 1);
    errno = saved;
}

const TProgramInfo Program{
    "encoder-sim", "--port PATH [--card-file FILE] [--events FILE] [--latency-ms N] [--fail-writes]",
    "A card encoder on a pseudo-terminal, for the stand-in icreader driver: PATH becomes\n"
    "a link to the terminal once the encoder is ready; SIGTERM or SIGINT remove it.\n",
    "  --port PATH        the link to the encoder's terminal\n"
    "  --card-file FILE   the card on the encoder as hexadecimal text (no file: no card)\n"
    "  --events FILE      appends one line per command (beep, beep3, read, write HEX)\n"
    "  --latency-ms N     waits N milliseconds (0 to 60000) before each answer\n"
    "  --fail-writes      answers every write with a failure\n"};

// The options, or the exit code when the program ends here (--help, --version, a usage error).
std::variant<TSimOptions, int> ParseArgs(int argc, char** argv) {
    TSimOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (const std::optional<int> exitCode = StandardOption(Program, arg))
            return *exitCode;
        if (arg == "--port" && hasValue)
            options.Port = argv[++i];
        else if (arg == "--card-file" && hasValue)
            options.CardFile = argv[++i];
        else if (arg == "--events" && hasValue)
            options.EventsFile = argv[++i];
        else if (arg == "--latency-ms" && hasValue) {
            char* end = nullptr;
            errno = 0;
            const long ms = std::strtol(argv[++i], &end, 10);
            if (errno != 0 || end == argv[i] || *end != '\0' || ms < 0 || ms > 60000)
                return UsageError(Program, "--latency-ms takes 0 to 60000");
            options.LatencyMs = static_cast<int>(ms);
        } else if (arg == "--fail-writes")
            options.FailWrites = true;
        else
            return UsageError(Program, "unknown option or missing value '" + arg + "'");
    }
    if (options.Port.empty())
        return UsageError(Program, "--port PATH is needed");
    return options;
}

class TEncoder {
public:
    explicit TEncoder(const TSimOptions& options) : FOptions(options) {}

    // The answer payload to one command payload.
    std::string Answer(const std::string& command) {
        const unsigned char code = static_cast<unsigned char>(command[0]);
        const std::string data = command.substr(1);
        std::string answer(1, command[0]);
        switch (code) {
        case CmdBeep:
        case CmdBeep3:
            LogEvent(code == CmdBeep ? "beep" : "beep3");
            answer.push_back(data.empty() ? static_cast<char>(StatusOk)
                                          : static_cast<char>(StatusBadCommand));
            break;
        case CmdRead: {
            LogEvent("read");
            const auto card = Card();
            if (!card)
                answer.push_back(static_cast<char>(StatusNoCard));
            else if (card->size() + 2 > MaxPayload)
                answer.push_back(static_cast<char>(StatusUnreadable));
            else {
                answer.push_back(static_cast<char>(StatusOk));
                answer.append(*card);
            }
            break;
        }
        case CmdWrite:
            LogEvent("write " + data);
            if (FOptions.FailWrites || data.empty() || !StoreCard(data))
                answer.push_back(static_cast<char>(StatusRefused));
            else
                answer.push_back(static_cast<char>(StatusOk));
            break;
        default:
            answer.push_back(static_cast<char>(StatusBadCommand));
            break;
        }
        return answer;
    }

private:
    void LogEvent(const std::string& line) {
        if (FOptions.EventsFile.empty())
            return;
        const int fd = ::open(FOptions.EventsFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "encoder-sim: cannot append to %s: %s\n", FOptions.EventsFile.c_str(),
                         std::strerror(errno));
            return;
        }
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
        ::close(fd);
    }

    std::optional<std::string> Card() {
        if (FOptions.CardFile.empty())
            return FMemoryCard;
        std::ifstream in(FOptions.CardFile, std::ios::binary);
        if (!in)
            return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        std::string card = text.str();
        // A file written by hand may end with a line break.
        while (!card.empty() &&
               (card.back() == '\n' || card.back() == '\r' || card.back() == ' ' || card.back() == '\t'))
            card.pop_back();
        if (card.empty())
            return std::nullopt;
        return card;
    }

    bool StoreCard(const std::string& card) {
        if (FOptions.CardFile.empty()) {
            FMemoryCard = card;
            return true;
        }
        // Written beside the card file and renamed over it, so a reader never sees half a card.
        const std::string temp = FOptions.CardFile + ".tmp" + std::to_string(::getpid());
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << card;
            if (!out.flush()) {
                std::fprintf(stderr, "encoder-sim: cannot write %s\n", temp.c_str());
                ::unlink(temp.c_str());
                return false;
            }
        }
        if (::rename(temp.c_str(), FOptions.CardFile.c_str()) != 0) {
            std::fprintf(stderr, "encoder-sim: cannot replace %s: %s\n", FOptions.CardFile.c_str(),
                         std::strerror(errno));
            ::unlink(temp.c_str());
            return false;
        }
        return true;
    }

    const TSimOptions& FOptions;
    std::optional<std::string> FMemoryCard;
};

bool MakeRaw(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        return false;
    ::cfmakeraw(&tio);
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return false;
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, 100);
    }
    return true;
}

// Replaces PATH with a link to target, but never a file that is not a link.
bool MakeLink(const std::string& target, const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "encoder-sim: %s exists and is not a link\n", path.c_str());
        return false;
    }
    const std::string temp = path + ".tmp" + std::to_string(::getpid());
    ::unlink(temp.c_str());
    if (::symlink(target.c_str(), temp.c_str()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "encoder-sim: cannot link %s: %s\n", path.c_str(), std::strerror(errno));
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

void RemoveLink(const std::string& target, const std::string& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    // Leave a link that another simulator has taken over since.
    if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == target)
        ::unlink(path.c_str());
}

} // namespace

int main(int argc, char** argv) {
    const std::variant<TSimOptions, int> parsed = ParseArgs(argc, argv);
    if (const int* exitCode = std::get_if<int>(&parsed))
        return *exitCode;
    const TSimOptions* options = &std::get<TSimOptions>(parsed);

    if (::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::fprintf(stderr, "encoder-sim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    const std::string terminal = ::ptsname(master);
    // Holding the terminal side open keeps the master readable while no driver call is open.
    const int keeper = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (keeper < 0 || !MakeRaw(keeper)) {
        std::fprintf(stderr, "encoder-sim: cannot set up %s: %s\n", terminal.c_str(), std::strerror(errno));
        return 1;
    }
    if (!MakeLink(terminal, options->Port))
        return 1;
    std::fprintf(stderr, "encoder-sim: ready on %s (%s)\n", options->Port.c_str(), terminal.c_str());

    TEncoder encoder(*options);
    std::string buffer;
    auto lastByte = std::chrono::steady_clock::now();
    bool running = true;
    while (running) {
        pollfd fds[2] = {{master, POLLIN, 0}, {SignalPipe[0], POLLIN, 0}};
        const int r = ::poll(fds, 2, 500);
        if (r < 0 && errno != EINTR)
            break;
        if (fds[1].revents != 0)
            break;
        // Half a frame left over from a driver call that gave up is dropped.
        if (!buffer.empty() && std::chrono::steady_clock::now() - lastByte > std::chrono::seconds(1))
            buffer.clear();
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        char chunk[1024];
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n <= 0)
            continue;
        buffer.append(chunk, static_cast<std::size_t>(n));
        lastByte = std::chrono::steady_clock::now();
        for (;;) {
            std::string command;
            std::size_t consumed = 0;
            const TFrameParse parsed = ParseFrame(buffer, command, consumed);
            if (parsed == TFrameParse::Incomplete)
                break;
            buffer.erase(0, consumed);
            if (parsed == TFrameParse::Bad)
                continue;
            const std::string answer = encoder.Answer(command);
            if (options->LatencyMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(options->LatencyMs));
            if (!WriteAll(master, BuildFrame(answer))) {
                running = false;
                break;
            }
        }
    }

    RemoveLink(terminal, options->Port);
    ::close(keeper);
    ::close(master);
    return 0;
}
