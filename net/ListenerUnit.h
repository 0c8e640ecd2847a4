// SPDX-License-Identifier: Apache-2.0
#pragma once
// The request listener: one request per TCP connection, read up to the first
// NUL, handed to a new handler of the running kind on a thread of its own.
//
// Accepting and reading are asynchronous on one I/O thread, so a connection
// that sends nothing costs a socket and a small buffer, never a thread. Once a
// request is complete its handler runs on a fresh thread, which answers
// synchronously and closes the connection. Every failure on a connection is
// silent: the connection is closed and nothing is reported.
//
// Before a byte is read, a connection passes the gate of the options
// (TConnectionGate): a peer not allowed, or one over a connection limit, is closed
// at once and reported (at most one line per peer per minute). A reserve descriptor is kept, so that
// with every descriptor in use a pending connection is still accepted and
// closed rather than left hanging; accept errors never make the listener spin.

#include "net/PeerAccessUnit.h"
#include "protocol/MessageHandlerUnit.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// At most this many bytes may precede the NUL that ends a request.
inline constexpr std::size_t MaxRequestBytes = 16384;

// Creates the handler for one connection; called on the connection's thread.
using THandlerFactory = std::function<std::unique_ptr<TMessageHandler>()>;

struct TListenerOptions {
    // An IPv4 or IPv6 literal; empty: every local IPv4 address. "::" is dual stack.
    std::string ListenAddress;
    TPeerList AllowedPeers;                // empty: anyone
    std::size_t MaxConnections = 0;        // open connections in all; 0: no limit
    std::size_t MaxConnectionsPerPeer = 0; // open connections of one address; 0: no limit
    // A connection whose request is not complete in this time is closed; 0: no limit.
    std::chrono::seconds RequestTimeout{0};
    // Receives each refusal and accept error line, on the listener's I/O thread.
    std::function<void(const std::string&)> Report;
};

// Throws std::invalid_argument, as TTcpServer::Start does, when listenAddress is neither
// empty nor an IPv4 or IPv6 address.
void CheckListenAddress(const std::string& listenAddress);

class TTcpServer {
public:
    explicit TTcpServer(THandlerFactory factory);
    ~TTcpServer(); // stops when still active
    TTcpServer(const TTcpServer&) = delete;
    TTcpServer& operator=(const TTcpServer&) = delete;

    // Binds the port on options.ListenAddress and starts accepting. Throws
    // std::invalid_argument when ListenAddress is not an address and
    // std::system_error when the port cannot be bound; the server then stays inactive.
    void Start(std::uint16_t port, TListenerOptions options = {});
    // Closes the listening socket and every connection still being read, then
    // waits for every running handler to answer and close its connection; one
    // still running after 20 s has its connection cut. Safe to call when inactive.
    void Stop();

    // Who may connect from now on: AllowedPeers, the connection limits and
    // RequestTimeout of options (ListenAddress and Report stay). Applied on the
    // I/O thread; connections already open stay.
    void SetAccess(const TListenerOptions& options);

    bool Active() const;
    std::uint16_t Port() const; // the bound port while active (useful with port 0)

private:
    class TImpl;
    std::unique_ptr<TImpl> FImpl;
};
