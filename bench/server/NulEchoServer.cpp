// SPDX-License-Identifier: Apache-2.0
// nul-echo-server: the baseline for the listener benchmark. The plainest server
// of the same protocol: a blocking accept loop and one thread per connection,
// which reads up to the NUL (at most 16384 bytes before it), sends the request
// back with a NUL and closes.
//
//   nul-echo-server --port P

#include "base/ProgramOptionsUnit.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A request is echoed only when its NUL comes after at most this many bytes.
constexpr std::size_t MaxRequestBytes = 16384;

// Chunks are appended up to the first NUL, and bytes after it in the same chunk are dropped. The
// limit is checked between chunks, so the buffer can overshoot by one chunk (16384 + 4096 = 20480)
// before the loop stops. Over-long, unterminated or peer-closed requests are closed with no
// answer.
void Serve(int fd) {
    std::string request;
    char buffer[4096];
    bool complete = false;
    while (!complete && request.size() <= MaxRequestBytes) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        const void* nul = std::memchr(buffer, '\0', static_cast<std::size_t>(n));
        const std::size_t take = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer)
                                     : static_cast<std::size_t>(n);
        request.append(buffer, take);
        complete = nul != nullptr;
    }
    if (complete && request.size() <= MaxRequestBytes) {
        request.push_back('\0');
        [[maybe_unused]] const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
}

} // namespace

namespace {

const TProgramInfo Program{"nul-echo-server", "--port P",
                           "The baseline of the listener benchmark: reads a request up to its NUL, sends it "
                           "back\nwith a NUL and closes; one thread per connection.\n",
                           "", false};

} // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> exitCode = StandardOptionIn(Program, argc, argv)) {
        return *exitCode;
    }
    // Exactly "--port P" is accepted; any other argument list prints the usage.
    if (argc != 3 || std::strcmp(argv[1], "--port") != 0) {
        std::fprintf(stderr, "usage: nul-echo-server --port P\n");
        return 2;
    }
    rlimit limit{};
    // The soft limit is always raised to the hard limit, so one descriptor per connection can go
    // up to it.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // With SIGPIPE ignored, a write to a connection the peer has closed returns an error instead
    // of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    // Binds all IPv4 interfaces, so loopback and external clients both reach it.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0) {
        std::perror("nul-echo-server");
        return 1;
    }
    std::printf("nul-echo-server: listening on %s\n", argv[2]);
    // Flushed at once: when stdout is a pipe it is fully buffered, and a script waiting for this
    // line would never see it.
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // The detached thread owns fd and Serve closes it. Threads are never joined or counted, so
        // each open connection holds one thread.
        std::thread(Serve, fd).detach();
    }
}
