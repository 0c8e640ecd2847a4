// SPDX-License-Identifier: Apache-2.0
#include "api/HttpServerUnit.h"

#include "api/TlsStreamUnit.h"
#include "net/AcceptLoopUnit.h"
#include "net/AsioAddressUnit.h"
#include "net/ConnectionGateUnit.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <malloc.h>
#include <map>
#include <mutex>
#include <openssl/ssl.h>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using TErrorCode = boost::system::error_code;

// How long an answer's write may take.
constexpr std::chrono::seconds ExchangeLimit{30};
// TLS 1.2 suites: forward secret and AEAD only (TLS 1.3 has no others).
constexpr const char* Tls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";
// After a burst of connections, freed memory goes back to the system once fewer
// than half of the most open since are left (glibc keeps it otherwise).
constexpr std::size_t TrimAfterPeak = 64;
// At a stop, how long the answers of requests handled meanwhile may take to go out.
constexpr std::chrono::seconds StopAnswerLimit{5};

std::string PeerText(const TIpAddress& address, std::uint16_t port) {
    const std::string text = IpAddressText(address);
    return (text.find(':') != std::string::npos ? "[" + text + "]" : text) + ":" + std::to_string(port);
}

std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

TConnectionLimits LimitsOf(const THttpServerOptions& options) {
    return {options.AllowedPeers, options.MaxConnections, options.MaxConnectionsPerPeer};
}

// What a client hears when its request cannot be read.
THttpAnswer ReadFailureAnswer(int status, const std::string& title, const std::string& detail) {
    THttpAnswer answer;
    answer.Status = status;
    answer.ContentType = "application/problem+json";
    answer.Body = R"({"type":"about:blank","title":")" + title + R"(","status":)" + std::to_string(status) +
                  R"(,"detail":")" + detail + R"("})";
    return answer;
}

using TParser = http::request_parser<http::string_body>;

void Limit(TParser& parser, const THttpServerOptions& options) {
    parser.header_limit(static_cast<std::uint32_t>(options.MaxHeaderBytes));
    parser.body_limit(options.MaxBodyBytes);
}

// What a read that ended with error (none: the message is complete) gives.
THttpRead ReadOutcome(const TErrorCode& error, TParser& parser, const THttpServerOptions& options) {
    THttpRead read;
    if (error == http::error::body_limit) {
        read.Refusal =
            ReadFailureAnswer(413, "Payload Too Large",
                              "the body is larger than " + std::to_string(options.MaxBodyBytes) + " bytes");
        return read;
    }
    if (error == http::error::header_limit) {
        read.Refusal = ReadFailureAnswer(431, "Request Header Fields Too Large",
                                         "the header is larger than " +
                                             std::to_string(options.MaxHeaderBytes) + " bytes");
        return read;
    }
    if (error && error.category() == make_error_code(http::error::bad_target).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message) {
        read.Refusal = ReadFailureAnswer(400, "Bad Request", "the request is not HTTP/1.1");
        return read;
    }
    if (error) {
        return read; // closed, timed out or reset: nothing to answer
    }
    http::request<http::string_body> message = parser.release();
    // HTTP/1.1 only, as the OpenAPI document says; one Host (RFC 9112, 3.2).
    if (message.version() != 11) {
        read.Refusal = ReadFailureAnswer(400, "Bad Request", "the request is not HTTP/1.1");
        return read;
    }
    if (message.count(http::field::host) != 1) {
        read.Refusal = ReadFailureAnswer(400, "Bad Request", "the request needs one Host header");
        return read;
    }
    THttpRequest& request = read.Request.emplace();
    request.Method = std::string(message.method_string());
    request.Target = std::string(message.target());
    for (const auto& field : message) {
        request.Headers.emplace_back(LowerAscii(std::string(field.name_string())),
                                     std::string(field.value()));
    }
    request.Body = std::move(message.body());
    read.KeepAlive = message.keep_alive();
    return read;
}

} // namespace

THttpRead ReadHttpRequest(std::string_view bytes, const THttpServerOptions& options) {
    TParser parser;
    Limit(parser, options);
    parser.eager(true);
    TErrorCode error;
    while (!parser.is_done()) {
        const std::size_t used = parser.put(net::buffer(bytes.data(), bytes.size()), error);
        bytes.remove_prefix(used);
        if (error == http::error::need_more || (!error && used == 0)) {
            // All there is: the peer closed here.
            error = {};
            parser.put_eof(error);
            break;
        }
        if (error) {
            break;
        }
    }
    return ReadOutcome(error, parser, options);
}

std::string THttpRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : Headers) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

bool THttpRequest::HasHeader(const std::string& name) const {
    return std::any_of(Headers.begin(), Headers.end(),
                       [&name](const auto& header) { return header.first == name; });
}

bool IsLoopbackAddress(const TIpAddress& address) {
    const TIpAddress v6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const TIpAddress mapped = IpAddressOfV4({127, 0, 0, 0});
    return address == v6Loopback || std::equal(mapped.begin(), mapped.begin() + 13, address.begin());
}

class TSessionBase {
public:
    TSessionBase() = default;
    TSessionBase(const TSessionBase&) = delete;
    TSessionBase& operator=(const TSessionBase&) = delete;
    virtual ~TSessionBase() = default;
    virtual void Close() = 0; // on the I/O thread
    // Close unless a request of it is being handled or answered; on the I/O thread.
    virtual void CloseIdle() = 0;
};

class THttpServer::TImpl {
public:
    TImpl(THttpHandler handler, THttpServerOptions options)
        : FHandler(std::move(handler)), FOptions(std::move(options)),
          FGate({"API refused a connection from ", "API refused connections from more than "},
                LimitsOf(FOptions)),
          FPool(std::max<std::size_t>(FOptions.HandlerThreads, 1)) {}

    void Open();
    void OnAccepted(tcp::socket socket);
    void Refuse(tcp::socket& socket, const TIpAddress& peer, const std::string& reason);
    // Queues the handler call for the pool; done gets the answer on the pool thread.
    // False when the server is stopping.
    bool RunHandler(THttpRequest request, std::function<void(THttpAnswer)> done);
    void Keep(const std::shared_ptr<TSessionBase>& session);
    void Forget(TSessionBase* session);
    void Stop();
    bool Stopping();

    const THttpHandler FHandler;
    const THttpServerOptions FOptions; // the gate holds the access fields, SetAccess changes them

    // Before the I/O context: sessions it still holds are destroyed with it and use these.
    TConnectionGate FGate;
    std::mutex FLock;
    std::map<TSessionBase*, std::weak_ptr<TSessionBase>> FSessions;
    std::size_t FPeakSessions = 0;         // the most open since memory was last given back
    std::size_t FHandlersRunning = 0;      // queued for the pool or running there
    std::condition_variable FHandlersDone; // also when a connection is forgotten
    bool FStopping = false;
    std::unique_ptr<net::ssl::context> FSsl;
    // The handler calls: a fixed number of threads, whatever the number of requests.
    // A request beyond them waits in the pool's queue, as a client expects, rather than
    // being refused; the queue holds at most one request of each open connection (a
    // connection's next request is read once its answer is written), so MaxConnections
    // bounds it.
    net::thread_pool FPool;

    net::io_context FIo;
    // Keeps the I/O thread running while no connection waits for I/O, e.g. at a stop
    // while a handler still works on the answer it will post.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> FWork;
    tcp::acceptor FAcceptor{FIo};
    TAcceptLoop FAcceptLoop{FAcceptor,
                            {[this](tcp::socket socket) { OnAccepted(std::move(socket)); },
                             [this](tcp::socket& socket, const tcp::endpoint& remote) {
                                 Refuse(socket, IpAddressOf(remote.address()), "out of file descriptors");
                             },
                             [this](const std::string& line) {
                                 if (FOptions.Report) {
                                     FOptions.Report("API: " + line);
                                 }
                             }}};
    std::thread FIoThread;
    std::uint16_t FPort = 0;
};

namespace {

template <class TStream> constexpr bool IsTls = std::is_same_v<TStream, TTlsStream>;

// One connection: requests read one after another, each answered before the next is read.
template <class TStream>
class TSession : public TSessionBase, public std::enable_shared_from_this<TSession<TStream>> {
public:
    template <class... TArgs>
    TSession(THttpServer::TImpl& server, TConnectionGate::TPlace place, const TIpAddress& peer,
             std::uint16_t port, TArgs&&... streamArgs)
        : FServer(server), FStream(std::forward<TArgs>(streamArgs)...), FPlace(std::move(place)), FPeer(peer),
          FPeerText(PeerText(peer, port)) {}
    ~TSession() override { FServer.Forget(this); }

    void Run() {
        if constexpr (IsTls<TStream>) {
            // A client that never finishes its handshake is cut like one that never sends its request.
            FStream.expires_after(FServer.FOptions.ReadTimeout);
            FStream.async_handshake([self = this->shared_from_this()](const TErrorCode& error, std::size_t) {
                if (!error) {
                    self->Read();
                } else {
                    self->FStream.DiscardInput();
                }
            });
        } else {
            Read();
        }
    }

    void Close() override {
        TErrorCode ignored;
        beast::get_lowest_layer(FStream).socket().close(ignored);
    }

    void CloseIdle() override {
        if (!FAnswering) {
            Close();
        }
    }

private:
    void Read() {
        FParser.emplace();
        Limit(*FParser, FServer.FOptions);
        beast::get_lowest_layer(FStream).expires_after(FServer.FOptions.ReadTimeout);
        http::async_read(
            FStream, FBuffer, *FParser,
            [self = this->shared_from_this()](const TErrorCode& error, std::size_t) { self->OnRead(error); });
    }

    void OnRead(const TErrorCode& error) {
        THttpRead read = ReadOutcome(error, *FParser, FServer.FOptions);
        FParser.reset();
        if (FBuffer.size() == 0) {
            FBuffer.shrink_to_fit(); // an idle connection keeps no read buffer
        }
        if (read.Refusal) {
            Write(std::move(*read.Refusal), false);
            return;
        }
        if (!read.Request) {
            Shutdown();
            return;
        }
        THttpRequest request = std::move(*read.Request);
        request.Peer = FPeerText;
        request.PeerAddress = FPeer;
        const bool keepAlive = read.KeepAlive;
        // The read deadline does not run while the handler works.
        beast::get_lowest_layer(FStream).expires_never();
        FAnswering = true;
        const bool started = FServer.RunHandler(std::move(request), [self = this->shared_from_this(),
                                                                     keepAlive](THttpAnswer answer) {
            net::post(self->FStream.get_executor(), [self, answer = std::move(answer), keepAlive]() mutable {
                self->Write(std::move(answer), keepAlive);
            });
        });
        if (!started) {
            Write(ReadFailureAnswer(503, "Service Unavailable", "the server is stopping or out of threads"),
                  false);
        }
    }

    // Answers are HTTP/1.1, the only version served.
    void Write(THttpAnswer answer, bool keepAlive) {
        // At a stop the answer is the connection's last.
        keepAlive = keepAlive && !FServer.Stopping();
        http::response<http::string_body> message;
        message.version(11);
        message.result(static_cast<http::status>(answer.Status));
        message.set(http::field::server, "Korvane");
        message.set(http::field::content_type, answer.ContentType);
        for (const auto& [name, value] : answer.Headers) {
            message.set(name, value);
        }
        message.body() = std::move(answer.Body);
        message.keep_alive(keepAlive);
        message.prepare_payload();
        // In one piece: one write (one TLS record) that no delayed ACK holds back.
        std::ostringstream text;
        text << message;
        FAnswer = std::move(text).str();
        beast::get_lowest_layer(FStream).expires_after(ExchangeLimit);
        net::async_write(FStream, net::buffer(FAnswer),
                         [self = this->shared_from_this(), keepAlive](const TErrorCode& error, std::size_t) {
                             self->FAnswering = false;
                             std::string().swap(self->FAnswer);
                             if (error) {
                                 self->Close();
                             } else if (keepAlive) {
                                 self->Read();
                             } else {
                                 self->Shutdown();
                             }
                         });
    }

    void Shutdown() {
        if constexpr (IsTls<TStream>) {
            FStream.expires_after(std::chrono::seconds(5));
            FStream.async_shutdown(
                [self = this->shared_from_this()](const TErrorCode&, std::size_t) { self->Close(); });
        } else {
            TErrorCode ignored;
            FStream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            Close();
        }
    }

    THttpServer::TImpl& FServer;
    TStream FStream;
    beast::flat_buffer FBuffer;
    std::optional<http::request_parser<http::string_body>> FParser;
    std::string FAnswer;                  // the answer as sent, kept until its write completes
    bool FAnswering = false;              // a request is being handled or its answer written
    const TConnectionGate::TPlace FPlace; // under the connection limits until the session ends
    const TIpAddress FPeer;
    const std::string FPeerText;
};

} // namespace

void THttpServer::TImpl::Open() {
    const std::optional<TIpAddress> address = ParseIpAddress(FOptions.ListenAddress);
    if (!address) {
        throw std::invalid_argument("ListenAddress in [ApiOption] is not an IP address: " +
                                    FOptions.ListenAddress);
    }
    if (FOptions.CertFile.empty() != FOptions.KeyFile.empty()) {
        throw std::invalid_argument("[ApiOption] needs both CertFile and KeyFile, or neither");
    }
    if (FOptions.CertFile.empty() && !IsLoopbackAddress(*address)) {
        throw std::invalid_argument("[ApiOption] ListenAddress " + FOptions.ListenAddress +
                                    " is not a loopback address: TLS is required, name CertFile and KeyFile");
    }
    if (!FOptions.CertFile.empty()) {
        FSsl = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
        // TLS 1.2 or newer only, with forward secret AEAD suites.
        SSL_CTX* const context = FSsl->native_handle();
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        FSsl->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                          net::ssl::context::no_sslv3 | net::ssl::context::single_dh_use);
        SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
        if (SSL_CTX_set_cipher_list(context, Tls12Ciphers) != 1) {
            throw std::invalid_argument(std::string("OpenSSL does not know the ciphers ") + Tls12Ciphers);
        }
        // An idle connection gives its record buffers back (TTlsStream holds none of its own).
        SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                      SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        TErrorCode error;
        FSsl->use_certificate_chain_file(FOptions.CertFile, error);
        if (error) {
            throw std::invalid_argument("[ApiOption] CertFile " + FOptions.CertFile +
                                        " cannot be used: " + error.message());
        }
        FSsl->use_private_key_file(FOptions.KeyFile, net::ssl::context::pem, error);
        if (error) {
            throw std::invalid_argument("[ApiOption] KeyFile " + FOptions.KeyFile +
                                        " cannot be used: " + error.message());
        }
        if (SSL_CTX_check_private_key(FSsl->native_handle()) != 1) {
            throw std::invalid_argument("[ApiOption] KeyFile " + FOptions.KeyFile +
                                        " does not match CertFile " + FOptions.CertFile);
        }
    }
    const tcp::endpoint endpoint(net::ip::make_address(FOptions.ListenAddress), FOptions.Port);
    FAcceptor.open(endpoint.protocol());
    FAcceptor.set_option(net::socket_base::reuse_address(true));
    TErrorCode error;
    FAcceptor.bind(endpoint, error);
    if (!error) {
        FAcceptor.listen(net::socket_base::max_listen_connections, error);
    }
    if (error) {
        throw std::system_error(error.value(), std::generic_category(),
                                "The API cannot listen on " + FOptions.ListenAddress + ":" +
                                    std::to_string(FOptions.Port));
    }
    FPort = FAcceptor.local_endpoint().port();
}

void THttpServer::TImpl::OnAccepted(tcp::socket socket) {
    TErrorCode error;
    const tcp::endpoint remote = socket.remote_endpoint(error);
    if (error) {
        socket.close(error);
        return;
    }
    // Answers go out at once, not after the peer's delayed ACK.
    socket.set_option(tcp::no_delay(true), error);
    const TIpAddress peer = IpAddressOf(remote.address());
    TConnectionGate::TAdmission admission = FGate.Admit(peer);
    if (!admission.Place) {
        Refuse(socket, peer, admission.Refusal);
        return;
    }
    std::shared_ptr<TSessionBase> session;
    if (FSsl != nullptr) {
        auto tls = std::make_shared<TSession<TTlsStream>>(
            *this, std::move(admission.Place), peer, remote.port(), std::move(socket), FSsl->native_handle());
        session = tls;
        Keep(session);
        tls->Run();
    } else {
        auto plain = std::make_shared<TSession<beast::tcp_stream>>(*this, std::move(admission.Place), peer,
                                                                   remote.port(), std::move(socket));
        session = plain;
        Keep(session);
        plain->Run();
    }
}

void THttpServer::TImpl::Refuse(tcp::socket& socket, const TIpAddress& peer, const std::string& reason) {
    TErrorCode ignored;
    socket.close(ignored);
    if (!FOptions.Report) {
        return;
    }
    if (const std::optional<std::string> line = FGate.RefusalLine(peer, reason)) {
        FOptions.Report(*line);
    }
}

bool THttpServer::TImpl::RunHandler(THttpRequest request, std::function<void(THttpAnswer)> done) {
    {
        const std::lock_guard lock(FLock);
        if (FStopping) {
            return false;
        }
        ++FHandlersRunning;
    }
    net::post(FPool, [this, request = std::move(request), done = std::move(done)] {
        THttpAnswer answer;
        try {
            answer = FHandler(request);
        } catch (...) {
            answer = ReadFailureAnswer(500, "Internal Server Error", "the request failed");
        }
        done(std::move(answer));
        const std::lock_guard lock(FLock);
        --FHandlersRunning;
        FHandlersDone.notify_all();
    });
    return true;
}

void THttpServer::TImpl::Keep(const std::shared_ptr<TSessionBase>& session) {
    const std::lock_guard lock(FLock);
    FSessions.emplace(session.get(), session);
    FPeakSessions = std::max(FPeakSessions, FSessions.size());
}

void THttpServer::TImpl::Forget(TSessionBase* session) {
    bool trim = false;
    {
        const std::lock_guard lock(FLock);
        FSessions.erase(session);
        FHandlersDone.notify_all();
        if (FPeakSessions >= TrimAfterPeak && FSessions.size() * 2 < FPeakSessions) {
            FPeakSessions = FSessions.size();
            trim = true;
        }
    }
    if (trim) {
        ::malloc_trim(0);
    }
}

bool THttpServer::TImpl::Stopping() {
    const std::lock_guard lock(FLock);
    return FStopping;
}

void THttpServer::TImpl::Stop() {
    {
        const std::lock_guard lock(FLock);
        if (FStopping) {
            return;
        }
        FStopping = true;
    }
    const auto closeAll = [this](bool idleOnly) {
        net::post(FIo, [this, idleOnly] {
            TErrorCode ignored;
            FAcceptor.close(ignored);
            FAcceptLoop.Cancel();
            std::vector<std::shared_ptr<TSessionBase>> open;
            {
                const std::lock_guard lock(FLock);
                for (const auto& [raw, weak] : FSessions) {
                    if (auto session = weak.lock()) {
                        open.push_back(std::move(session));
                    }
                }
            }
            for (const auto& session : open) {
                if (idleOnly) {
                    session->CloseIdle();
                } else {
                    session->Close();
                }
            }
        });
    };
    // Requests being handled finish and their answers go out, as the connection's last.
    closeAll(true);
    {
        std::unique_lock lock(FLock);
        FHandlersDone.wait(lock, [this] { return FHandlersRunning == 0; });
        FHandlersDone.wait_for(lock, StopAnswerLimit, [this] { return FSessions.empty(); });
    }
    // A client that does not take its answer in time is cut off.
    closeAll(false);
    FWork.reset();
    net::post(FIo, [this] { FIo.stop(); });
    if (FIoThread.joinable()) {
        FIoThread.join();
    }
    FPool.join(); // idle by now: every handler call has ended
    FAcceptLoop.Release();
}

THttpServer::THttpServer(THttpHandler handler, THttpServerOptions options)
    : FImpl(std::make_unique<TImpl>(std::move(handler), std::move(options))) {
    FImpl->Open();
}

THttpServer::~THttpServer() {
    Stop();
}

void THttpServer::Start() {
    if (FImpl->FIoThread.joinable()) {
        return;
    }
    FImpl->FAcceptLoop.Start();
    FImpl->FWork.emplace(FImpl->FIo.get_executor());
    FImpl->FIoThread = std::thread([impl = FImpl.get()] { impl->FIo.run(); });
}

void THttpServer::Stop() {
    if (!FImpl->FIoThread.joinable()) {
        TErrorCode ignored;
        FImpl->FAcceptor.close(ignored);
        return;
    }
    FImpl->Stop();
}

void THttpServer::SetAccess(const THttpServerOptions& options) {
    FImpl->FGate.SetLimits(LimitsOf(options));
}

std::uint16_t THttpServer::Port() const {
    return FImpl->FPort;
}

bool THttpServer::Tls() const {
    return FImpl->FSsl != nullptr;
}
