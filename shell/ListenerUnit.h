#pragma once
// The request listener: one request per TCP connection, read up to the first
// NUL, handed to a new handler of the running kind on a thread of its own.
//
// Accepting and reading are asynchronous on one I/O thread, so a connection
// that sends nothing costs a socket and a small buffer, never a thread. Once a
// request is complete its handler runs on a fresh thread, which answers
// synchronously and closes the connection. Every failure on a connection is
// silent: the connection is closed and nothing is reported.

#include "shell/MessageHandlerUnit.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// At most this many bytes may precede the NUL that ends a request.
inline constexpr std::size_t MaxRequestBytes = 16384;

// Creates the handler for one connection; called on the connection's thread.
using THandlerFactory = std::function<std::unique_ptr<TMessageHandler>()>;

class TTcpServer {
public:
    explicit TTcpServer(THandlerFactory factory);
    ~TTcpServer(); // stops when still active
    TTcpServer(const TTcpServer&) = delete;
    TTcpServer& operator=(const TTcpServer&) = delete;

    // Binds all local IPv4 addresses on the port and starts accepting.
    // Throws std::system_error when the port cannot be bound; the server then stays inactive.
    void Start(std::uint16_t port);
    // Closes the listening socket and every open connection, then waits for
    // every connection's handler to end. Safe to call when inactive.
    void Stop();

    bool Active() const;
    std::uint16_t Port() const; // the bound port while active (useful with port 0)

private:
    class TImpl;
    std::unique_ptr<TImpl> FImpl;
};
