// SPDX-License-Identifier: Apache-2.0
#pragma once
// The HTTP/1.1 server of the JSON API (Boost.Beast on Boost.Asio, OpenSSL): TLS
// when a certificate is given, plain HTTP otherwise, keep-alive, limits on the
// header and body sizes, a read deadline, the AllowedPeers list and the
// connection limits of the XML listener (TConnectionGate). One I/O thread accepts,
// reads and writes; each complete request runs its handler on a pool of
// HandlerThreads threads (a card operation may wait for its encoder), where a
// request beyond them waits its turn; idle connections cost no thread.

#include "net/PeerAccessUnit.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct THttpRequest {
    std::string Method;                                       // "GET", "POST", ...
    std::string Target;                                       // path and query as sent
    std::vector<std::pair<std::string, std::string>> Headers; // names in lower case
    std::string Body;
    std::string Peer; // "address:port"
    TIpAddress PeerAddress{};

    // The value of the header name (lower case); "" when absent.
    std::string Header(const std::string& name) const;
    // The header name (lower case) was sent, maybe empty.
    bool HasHeader(const std::string& name) const;
};

struct THttpAnswer {
    int Status = 200;
    std::string ContentType = "application/json";
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Headers; // added to the answer
};

using THttpHandler = std::function<THttpAnswer(const THttpRequest&)>;

struct THttpServerOptions {
    std::string ListenAddress = "127.0.0.1"; // an IPv4 or IPv6 literal
    std::uint16_t Port = 0;                  // 0: any free port
    std::string CertFile;                    // PEM chain; empty: plain HTTP
    std::string KeyFile;
    TPeerList AllowedPeers;                // empty: anyone
    std::size_t MaxConnections = 0;        // 0: no limit
    std::size_t MaxConnectionsPerPeer = 0; // 0: no limit
    std::chrono::seconds ReadTimeout{30};  // for each request, also the next one on a kept-alive connection
    std::size_t MaxHeaderBytes = 8192;
    std::size_t MaxBodyBytes = 65536;
    // Handler calls at a time; more requests wait in a queue (at most one per connection).
    std::size_t HandlerThreads = 16;
    // Receives each refusal line (at most one per peer per minute) and accept error
    // line (at most one a minute), on the I/O thread.
    std::function<void(const std::string&)> Report;
};

// One request as the server reads it from a connection: the request (its peer not
// set), or the answer that refuses it and ends the connection; neither when the
// bytes end before the request does (the server then closes without an answer).
struct THttpRead {
    std::optional<THttpRequest> Request;
    std::optional<THttpAnswer> Refusal;
    bool KeepAlive = false; // the connection stays open after the answer
};
// The first request of bytes that are all the peer sent, read as the server reads
// it (the header and body limits of options, HTTP/1.1 with one Host).
THttpRead ReadHttpRequest(std::string_view bytes, const THttpServerOptions& options);

// The address is a loopback address (127.0.0.0/8, ::1, ::ffff:127.x.y.z).
bool IsLoopbackAddress(const TIpAddress& address);

class THttpServer {
public:
    // Checks the options and binds the port: throws std::invalid_argument for an
    // address that is not one, TLS missing off loopback or a certificate that cannot
    // be used, std::system_error when the port cannot be bound.
    THttpServer(THttpHandler handler, THttpServerOptions options);
    ~THttpServer(); // Stop()
    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

    // Starts accepting on the I/O thread.
    void Start();
    // Closes the listening socket and every idle connection, waits for the handler
    // calls queued and running and lets their answers go out (each its connection's
    // last), then closes what is left.
    void Stop();

    // Who may connect from now on (AllowedPeers and the connection limits of
    // options); connections already open stay.
    void SetAccess(const THttpServerOptions& options);

    std::uint16_t Port() const;
    bool Tls() const;

    class TImpl; // its connections reach it too

private:
    std::unique_ptr<TImpl> FImpl;
};
