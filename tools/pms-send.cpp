// SPDX-License-Identifier: Apache-2.0
// pms-send: one PMS exchange with a Korvane interface server, for integrators.
//
//   pms-send [--help] [--version] [--host H] [--port P] [FILE]
//
// Sends the XML of FILE (standard input without FILE or with "-") followed by
// one NUL byte, waits for the answer up to its NUL and prints it on standard
// output with a line break. Exit codes: 0 an answer came, 1 the server closed
// the connection without one, 2 the exchange could not take place (bad
// arguments, unreadable input, no connection, a network error).

#include "base/ProgramOptionsUnit.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <netdb.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <variant>

namespace {

// Run returns these once the arguments are parsed. For --help, --version and usage errors, the
// code from StandardOption or UsageError is returned instead.
constexpr int ExitAnswered = 0;
constexpr int ExitNoAnswer = 1;
constexpr int ExitFailed = 2;

struct TArguments {
    std::string Host = "127.0.0.1";
    std::string Port = "8886";
    std::string File; // empty or "-": standard input
};

const TProgramInfo Program{"pms-send", "[--host H] [--port P] [FILE]",
                           "Sends the XML request of FILE (or standard input) followed by a NUL byte to a\n"
                           "Korvane interface server and prints its answer.\n"
                           "Exit status: 0 answer printed, 1 closed without an answer, 2 error.\n",
                           "  --host H      server address or name (default 127.0.0.1)\n"
                           "  --port P      TCP port (default 8886, the door lock port)\n"};

bool ValidPort(const std::string& text) {
    // At most five digits are allowed before strtol, so the value cannot overflow and "+80", " 80"
    // or "-1" are rejected. "0" and "70000" pass the digit test but fail the range check.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long port = std::strtol(text.c_str(), nullptr, 10);
    return port >= 1 && port <= 65535;
}

// The arguments, or the exit code when the program ends here (--help, --version, a usage error).
std::variant<TArguments, int> ParseArguments(int argc, char** argv) {
    TArguments arguments;
    bool fileGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every argument is checked here first, so --help ends the program even when it follows
        // other arguments.
        if (const std::optional<int> exitCode = StandardOption(Program, arg)) {
            return *exitCode;
        }
        // A trailing "--host" or "--port" with no value fails this test and falls to the
        // unknown-option error, since it starts with '-' and is longer than one character.
        if ((arg == "--host" || arg == "--port") && i + 1 < argc) {
            (arg == "--host" ? arguments.Host : arguments.Port) = argv[++i];
        } else if (arg.rfind("--host=", 0) == 0) {
            // substr(7) skips the seven characters of "--host="; "--host=" alone leaves an empty
            // host.
            arguments.Host = arg.substr(7);
        } else if (arg.rfind("--port=", 0) == 0) {
            // "--port=" alone leaves an empty port, which ValidPort rejects after the loop.
            arguments.Port = arg.substr(7);
        } else if ((arg.empty() || arg[0] != '-' || arg == "-") && !fileGiven) {
            // A lone "-" or an empty argument is taken as the file, meaning standard input. A
            // second positional argument reaches the final branch and is reported as unexpected.
            arguments.File = arg;
            fileGiven = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return UsageError(Program, "unknown option '" + arg + "'");
        } else {
            return UsageError(Program, "unexpected argument '" + arg + "'");
        }
    }
    // The check runs after the loop, so only the last --port given is validated and used.
    if (!ValidPort(arguments.Port)) {
        return UsageError(Program, "invalid port '" + arguments.Port + "'");
    }
    return arguments;
}

std::optional<std::string> ReadRequest(const std::string& file) {
    std::string text;
    if (file.empty() || file == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        // Only bad() counts as failure; reaching end of input also sets eofbit and failbit, which
        // is the normal end.
        if (std::cin.bad()) {
            std::cerr << "pms-send: cannot read standard input\n";
            return std::nullopt;
        }
    } else {
        // Binary mode sends the file's bytes unchanged.
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::cerr << "pms-send: cannot open " << file << ": " << std::strerror(errno) << "\n";
            return std::nullopt;
        }
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
            std::cerr << "pms-send: cannot read " << file << "\n";
            return std::nullopt;
        }
    }
    // The NUL ends the request on the wire: one inside would cut it short unseen.
    if (text.find('\0') != std::string::npos) {
        std::cerr << "pms-send: the request holds a NUL byte\n";
        return std::nullopt;
    }
    return text;
}

// A connected socket, or -1 with the reason printed.
int Connect(const TArguments& arguments) {
    addrinfo hints{};
    // AF_UNSPEC lets a name resolve to IPv4 and IPv6 addresses, which are tried in the order
    // getaddrinfo returns them until one connects.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    const int resolved = ::getaddrinfo(arguments.Host.c_str(), arguments.Port.c_str(), &hints, &addresses);
    if (resolved != 0) {
        std::cerr << "pms-send: cannot resolve " << arguments.Host << ": " << ::gai_strerror(resolved)
                  << "\n";
        return -1;
    }
    int lastError = 0;
    int socket = -1;
    for (addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
        socket = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (socket < 0) {
            // lastError keeps the errno of the latest failed attempt; it is what gets printed when
            // no address connects.
            lastError = errno;
            continue;
        }
        if (::connect(socket, address->ai_addr, address->ai_addrlen) == 0) {
            break;
        }
        lastError = errno;
        ::close(socket);
        socket = -1;
    }
    ::freeaddrinfo(addresses);
    if (socket < 0) {
        std::cerr << "pms-send: cannot connect to " << arguments.Host << ":" << arguments.Port << ": "
                  << std::strerror(lastError) << "\n";
    }
    return socket;
}

bool SendAll(int socket, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may write fewer bytes than asked, so the loop continues from sent. MSG_NOSIGNAL
        // turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the process.
        const ssize_t written = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::cerr << "pms-send: sending failed: " << std::strerror(errno) << "\n";
            return false;
        }
        sent += static_cast<std::size_t>(written);
    }
    return true;
}

int Run(int argc, char** argv) {
    const std::variant<TArguments, int> parsed = ParseArguments(argc, argv);
    if (const int* exitCode = std::get_if<int>(&parsed)) {
        return *exitCode;
    }
    // The pointer refers into parsed, which lives until Run returns.
    const TArguments* arguments = &std::get<TArguments>(parsed);
    std::optional<std::string> request = ReadRequest(arguments->File);
    if (!request) {
        return ExitFailed;
    }

    const int socket = Connect(*arguments);
    if (socket < 0) {
        return ExitFailed;
    }
    // ReadRequest has already rejected any NUL inside the request, so this appended NUL is the
    // first one the server sees and ends the request.
    request->push_back('\0');
    if (!SendAll(socket, *request)) {
        ::close(socket);
        return ExitFailed;
    }

    std::string answer;
    char buffer[4096];
    for (;;) {
        // The answer can arrive in several pieces, so they are collected until a NUL shows up or
        // the server closes the connection.
        const ssize_t received = ::recv(socket, buffer, sizeof buffer, 0);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A reset after the request went out: the server dropped it unanswered.
            if (errno == ECONNRESET) {
                break;
            }
            std::cerr << "pms-send: receiving failed: " << std::strerror(errno) << "\n";
            ::close(socket);
            return ExitFailed;
        }
        if (received == 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(received));
        // Anything after the first NUL is dropped, and the connection is closed without reading
        // further.
        const std::size_t end = answer.find('\0');
        if (end != std::string::npos) {
            ::close(socket);
            std::cout << answer.substr(0, end) << std::endl;
            return ExitAnswered;
        }
    }
    ::close(socket);
    // Partial data without a NUL is shown on standard error, but the exit code is still
    // ExitNoAnswer.
    if (!answer.empty()) {
        std::cerr << "pms-send: incomplete answer (no NUL): " << answer << "\n";
    }
    std::cerr << "pms-send: the server closed the connection without an answer\n";
    return ExitNoAnswer;
}

} // namespace

int main(int argc, char** argv) {
    try {
        // An exception escaping Run, such as a failed allocation, ends with ExitFailed rather than
        // terminating the process.
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "pms-send: " << error.what() << "\n";
        return ExitFailed;
    }
}
