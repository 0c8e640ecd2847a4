// SPDX-License-Identifier: Apache-2.0
#include "net/ListenerUnit.h"

#include "base/TextUnit.h"
#include "net/AcceptLoopUnit.h"
#include "net/AsioAddressUnit.h"
#include "net/ConnectionGateUnit.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using TErrorCode = boost::system::error_code;

constexpr std::size_t InitialBufferBytes = 1024;
constexpr std::size_t BufferLimit = MaxRequestBytes + 1; // the longest request and its NUL
// Bytes already received after the answer that are discarded before closing, so
// that the close is an orderly one; anything beyond is cut off.
constexpr std::size_t DrainLimit = std::size_t{64} * 1024;
// A handler thread that has answered waits this long for the next request before it
// ends, so that a stream of requests does not start a thread for each; at most
// MaxWaitingHandlers wait at a time.
constexpr std::chrono::milliseconds HandlerKeepAlive{1000};
constexpr std::size_t MaxWaitingHandlers = 64;
// At Stop, how long running handlers may take to finish and answer before their
// connections are cut; below a service manager's usual 30 s stop timeout.
constexpr std::chrono::seconds StopGrace{20};

TConnectionLimits LimitsOf(const TListenerOptions& options) {
    return {options.AllowedPeers, options.MaxConnections, options.MaxConnectionsPerPeer};
}

// The address ListenAddress names; every local IPv4 address when it is empty.
asio::ip::address ListenAddressOf(const std::string& text) {
    if (text.empty()) {
        return asio::ip::address_v4::any();
    }
    TErrorCode error;
    asio::ip::address address = asio::ip::make_address(text, error);
    if (error) {
        throw std::invalid_argument("ListenAddress \"" + text + "\" is not an IPv4 or IPv6 address");
    }
    return address;
}

} // namespace

void CheckListenAddress(const std::string& listenAddress) {
    ListenAddressOf(listenAddress);
}

class TTcpServer::TImpl {
public:
    explicit TImpl(THandlerFactory factory) : FFactory(std::move(factory)) {}
    ~TImpl() { Stop(); }

    void Start(std::uint16_t port, TListenerOptions options);
    void Stop();
    void SetAccess(const TListenerOptions& options);
    bool Active() const { return FActive; }
    std::uint16_t Port() const { return FPort; }

private:
    // One accepted connection. While reading it belongs to the I/O thread; once
    // its request is complete it belongs to its handler thread. FLock guards the
    // hand-over and the close against Stop.
    struct TSession : std::enable_shared_from_this<TSession> {
        TSession(TImpl& owner, tcp::socket socket, TConnectionGate::TPlace place, const tcp::endpoint& remote)
            : FOwner(owner), FSocket(std::move(socket)), FPlace(std::move(place)), FRemote(remote),
              FRequestTimer(owner.FIo) {}
        ~TSession() { FOwner.Unregister(*this); }

        TImpl& FOwner;
        tcp::socket FSocket;
        TConnectionGate::TPlace FPlace;   // under the connection limits until the session ends
        tcp::endpoint FRemote;            // as accepted: the handler's peer text needs no further system call
        asio::steady_timer FRequestTimer; // RequestTimeout; used on the I/O thread only
        std::vector<char> FBuffer;
        std::size_t FFilled = 0;
        std::mutex FLock;
        bool FHandling = false;
        bool FClosed = false;
    };

    // The handler's view of its connection: synchronous writes on the socket.
    class TSocketConnection : public TConnection {
    public:
        TSocketConnection(tcp::socket& socket, const tcp::endpoint& remote)
            : FSocket(socket), FRemote(remote) {}
        void Write(std::string_view bytes) override {
            asio::write(FSocket, asio::buffer(bytes.data(), bytes.size()));
        }
        std::string PeerAddress() const override {
            return FRemote.address().to_string() + ":" + std::to_string(FRemote.port());
        }
        // A PMS sends its one request and waits for the answer without closing its side;
        // its end of stream (bytes after the NUL are no sign) or an error means it gave up.
        bool Gone() const override {
            pollfd polled{FSocket.native_handle(), POLLRDHUP, 0};
            return ::poll(&polled, 1, 0) == 1 && (polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        }

    private:
        tcp::socket& FSocket;
        const tcp::endpoint& FRemote;
    };

    void OnAccepted(tcp::socket socket);
    void Refuse(tcp::socket& socket, const TIpAddress& peer, const std::string& reason);
    void OnRequestTimeout(const std::shared_ptr<TSession>& session);
    void ReadSome(const std::shared_ptr<TSession>& session);
    void OnRead(const std::shared_ptr<TSession>& session, const TErrorCode& error, std::size_t count);
    void StartHandler(const std::shared_ptr<TSession>& session, std::string requestBytes);
    void ServeRequests(std::uint64_t id, std::shared_ptr<TSession> session, std::string requestBytes);
    // Under FThreadsLock: the handler thread id is done, Stop may join it.
    void Finished(std::uint64_t id);
    void RunHandler(TSession& session, const std::string& requestBytes);
    void CloseSession(TSession& session, bool orderly);
    // The connections still open, each kept alive for the caller.
    std::vector<std::shared_ptr<TSession>> LiveSessions();
    void CloseAll();
    void CutHandling();
    void Unregister(TSession& session);
    void ReapFinishedThreads();

    THandlerFactory FFactory;
    TListenerOptions FOptions; // its access fields are the gate's
    // Before the I/O context: sessions hold places in it.
    TConnectionGate FGate{{"Refused a connection from ", "Refused connections from more than "}};
    asio::io_context FIo;
    tcp::acceptor FAcceptor{FIo};
    TAcceptLoop FAcceptLoop{FAcceptor,
                            {[this](tcp::socket socket) { OnAccepted(std::move(socket)); },
                             [this](tcp::socket& socket, const tcp::endpoint& remote) {
                                 Refuse(socket, IpAddressOf(remote.address()), "out of file descriptors");
                             },
                             [this](const std::string& line) {
                                 if (FOptions.Report) {
                                     FOptions.Report(line);
                                 }
                             }}};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> FWork;
    std::thread FIoThread;
    std::atomic<bool> FStopping{false};
    bool FActive = false;
    std::uint16_t FPort = 0;

    std::mutex FSessionsLock; // open connections, so that Stop can close them
    std::unordered_map<TSession*, std::weak_ptr<TSession>> FSessions;

    // A complete request that waits for a handler thread.
    struct TPendingRequest {
        std::shared_ptr<TSession> Session;
        std::string Bytes;
    };

    std::mutex FThreadsLock; // handler threads, joined when they end and at Stop
    std::condition_variable FThreadEnded;
    std::map<std::uint64_t, std::thread> FThreads;
    std::vector<std::uint64_t> FFinished;
    std::uint64_t FNextThreadId = 0;
    std::deque<TPendingRequest> FPending; // never more than FWaiting
    std::size_t FWaiting = 0;             // handler threads waiting for a request
    bool FEndHandlers = false;            // Stop: waiting threads end
    std::condition_variable FRequestReady;
};

void TTcpServer::TImpl::Start(std::uint16_t port, TListenerOptions options) {
    if (FActive) {
        return;
    }
    const asio::ip::address address = ListenAddressOf(options.ListenAddress);
    const tcp::endpoint endpoint(address, port);
    try {
        FAcceptor.open(endpoint.protocol());
        // Allows a restart while old connections linger in TIME_WAIT; a port that
        // another socket listens on still fails to bind.
        FAcceptor.set_option(tcp::acceptor::reuse_address(true));
        if (address.is_v6() && address.is_unspecified()) {
            FAcceptor.set_option(asio::ip::v6_only(false)); // "::" takes IPv4 peers as well
        }
        FAcceptor.bind(endpoint);
        FAcceptor.listen(asio::socket_base::max_listen_connections);
        FPort = FAcceptor.local_endpoint().port();
    } catch (const boost::system::system_error& error) {
        TErrorCode ignored;
        FAcceptor.close(ignored);
        const std::string where = options.ListenAddress.empty() ? std::string() : options.ListenAddress + " ";
        // Asio's socket errors are errno values; give callers the standard category.
        throw std::system_error(std::error_code(error.code().value(), std::system_category()),
                                "Could not listen on " + where + "port " + std::to_string(port));
    }
    FGate.SetLimits(LimitsOf(options));
    FOptions = std::move(options);
    FStopping = false;
    FIo.restart();
    FWork.emplace(FIo.get_executor());
    FAcceptLoop.Start();
    FIoThread = std::thread([this] {
        for (;;) {
            try {
                FIo.run();
                return;
            } catch (...) {
                // A completion handler never throws by design; keep serving if one does.
            }
        }
    });
    FActive = true;
}

void TTcpServer::TImpl::Stop() {
    if (!FActive) {
        return;
    }
    FStopping = true;
    asio::post(FIo, [this] { CloseAll(); });
    FWork.reset();
    FIoThread.join();

    // No new request can come now: only the I/O thread hands them over. Threads that
    // wait for one end; a request already handed over is still served, and the
    // running ones finish and answer; only one that outlives the grace is cut off.
    {
        std::unique_lock lock(FThreadsLock);
        FEndHandlers = true;
        FRequestReady.notify_all();
        const bool ended =
            FThreadEnded.wait_for(lock, StopGrace, [this] { return FFinished.size() == FThreads.size(); });
        if (!ended) {
            lock.unlock();
            CutHandling();
        }
    }
    std::map<std::uint64_t, std::thread> threads;
    {
        std::lock_guard lock(FThreadsLock);
        threads.swap(FThreads);
        FFinished.clear();
    }
    for (auto& [id, thread] : threads) {
        thread.join();
    }
    {
        std::lock_guard lock(FThreadsLock);
        FFinished.clear();
        FEndHandlers = false;
    }
    FAcceptLoop.Release();
    FActive = false;
}

void TTcpServer::TImpl::SetAccess(const TListenerOptions& options) {
    if (!FActive) {
        return;
    }
    FGate.SetLimits(LimitsOf(options));
    asio::post(FIo, [this, timeout = options.RequestTimeout] { FOptions.RequestTimeout = timeout; });
}

// A new connection: checked against the peer list and the limits before any byte is read.
void TTcpServer::TImpl::OnAccepted(tcp::socket socket) {
    TErrorCode error;
    const tcp::endpoint remote = socket.remote_endpoint(error);
    if (error) {
        socket.close(error); // the peer is gone already
        return;
    }
    const TIpAddress peer = IpAddressOf(remote.address());
    TConnectionGate::TAdmission admission = FGate.Admit(peer);
    if (!admission.Place) {
        Refuse(socket, peer, admission.Refusal);
        return;
    }
    auto session = std::make_shared<TSession>(*this, std::move(socket), std::move(admission.Place), remote);
    {
        std::lock_guard lock(FSessionsLock);
        FSessions.emplace(session.get(), session);
    }
    if (FOptions.RequestTimeout.count() > 0) {
        session->FRequestTimer.expires_after(FOptions.RequestTimeout);
        session->FRequestTimer.async_wait(
            [this, weak = std::weak_ptr<TSession>(session)](const TErrorCode& timerError) {
                if (timerError) {
                    return;
                }
                if (const auto expired = weak.lock()) {
                    OnRequestTimeout(expired);
                }
            });
    }
    ReadSome(session);
}

void TTcpServer::TImpl::Refuse(tcp::socket& socket, const TIpAddress& peer, const std::string& reason) {
    TErrorCode ignored;
    socket.close(ignored); // first: the line's log file may need the descriptor
    if (!FOptions.Report) {
        return;
    }
    if (const std::optional<std::string> line = FGate.RefusalLine(peer, reason)) {
        FOptions.Report(*line);
    }
}

void TTcpServer::TImpl::OnRequestTimeout(const std::shared_ptr<TSession>& session) {
    {
        std::lock_guard lock(session->FLock);
        if (session->FHandling) {
            return; // the request was complete in time
        }
    }
    CloseSession(*session, false); // the pending read ends with an error and releases the session
}

void TTcpServer::TImpl::ReadSome(const std::shared_ptr<TSession>& session) {
    auto& buffer = session->FBuffer;
    if (session->FFilled == buffer.size()) {
        buffer.resize(std::min(std::max(buffer.size() * 2, InitialBufferBytes), BufferLimit));
    }
    session->FSocket.async_read_some(
        asio::buffer(buffer.data() + session->FFilled, buffer.size() - session->FFilled),
        [this, session](const TErrorCode& error, std::size_t count) { OnRead(session, error, count); });
}

void TTcpServer::TImpl::OnRead(const std::shared_ptr<TSession>& session, const TErrorCode& error,
                               std::size_t count) {
    if (error || FStopping) {
        CloseSession(*session, false);
        return;
    }
    const auto first = session->FBuffer.begin() + static_cast<std::ptrdiff_t>(session->FFilled);
    session->FFilled += count;
    const auto last = session->FBuffer.begin() + static_cast<std::ptrdiff_t>(session->FFilled);
    const auto nul = std::find(first, last, '\0');
    if (nul != last) {
        session->FRequestTimer.cancel();
        // Whatever followed the NUL in this read is never looked at.
        std::string request(session->FBuffer.begin(), nul);
        std::vector<char>().swap(session->FBuffer);
        StartHandler(session, std::move(request));
        return;
    }
    if (session->FFilled >= BufferLimit) {
        CloseSession(*session, false); // more than MaxRequestBytes without a NUL
        return;
    }
    ReadSome(session);
}

void TTcpServer::TImpl::StartHandler(const std::shared_ptr<TSession>& session, std::string requestBytes) {
    ReapFinishedThreads();
    {
        std::lock_guard lock(session->FLock);
        session->FHandling = true;
    }
    try {
        std::unique_lock lock(FThreadsLock);
        if (FWaiting > FPending.size()) {
            // A thread that has answered its request takes this one: no new thread.
            FPending.push_back({session, std::move(requestBytes)});
            lock.unlock();
            FRequestReady.notify_one();
            return;
        }
        const std::uint64_t id = FNextThreadId++;
        std::thread thread([this, id, first = session, request = std::move(requestBytes)]() mutable {
            ServeRequests(id, std::move(first), std::move(request));
        });
        FThreads.emplace(id, std::move(thread));
    } catch (...) {
        CloseSession(*session, false); // no thread to be had: the request goes unanswered
    }
}

// A handler thread: its first request, then those handed to it while it waits.
void TTcpServer::TImpl::ServeRequests(std::uint64_t id, std::shared_ptr<TSession> session,
                                      std::string requestBytes) {
    for (;;) {
        RunHandler(*session, requestBytes);
        session.reset(); // the connection is closed: let it go before waiting
        std::unique_lock lock(FThreadsLock);
        if (FEndHandlers || FWaiting >= MaxWaitingHandlers) {
            Finished(id);
            return;
        }
        ++FWaiting;
        FRequestReady.wait_for(lock, HandlerKeepAlive, [this] { return FEndHandlers || !FPending.empty(); });
        --FWaiting;
        if (FPending.empty()) {
            Finished(id);
            return;
        }
        session = std::move(FPending.front().Session);
        requestBytes = std::move(FPending.front().Bytes);
        FPending.pop_front();
    }
}

void TTcpServer::TImpl::Finished(std::uint64_t id) {
    FFinished.push_back(id);
    FThreadEnded.notify_all();
}

void TTcpServer::TImpl::RunHandler(TSession& session, const std::string& requestBytes) {
    try {
        const std::string request = DecodeWireText(requestBytes);
        const std::unique_ptr<TMessageHandler> handler = FFactory();
        TSocketConnection connection(session.FSocket, session.FRemote);
        handler->HandleMessage(connection, request);
    } catch (...) {
        // Any failure of one request ends it without a word; the others go on.
    }
    CloseSession(session, true);
}

void TTcpServer::TImpl::CloseSession(TSession& session, bool orderly) {
    std::lock_guard lock(session.FLock);
    if (session.FClosed) {
        return;
    }
    session.FClosed = true;
    TErrorCode ignored;
    if (orderly) {
        // Send FIN after the answer, then discard what the peer already sent
        // after its NUL: closing with unread data would reset the connection
        // and could cost the peer the answer.
        session.FSocket.shutdown(tcp::socket::shutdown_send, ignored);
        char scrap[4096];
        std::size_t drained = 0;
        while (drained < DrainLimit) {
            // MSG_DONTWAIT: only what has arrived, without a system call to make the socket non-blocking.
            const ssize_t n = ::recv(session.FSocket.native_handle(), scrap, sizeof scrap, MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            drained += static_cast<std::size_t>(n);
        }
    }
    session.FSocket.close(ignored);
}

std::vector<std::shared_ptr<TTcpServer::TImpl::TSession>> TTcpServer::TImpl::LiveSessions() {
    std::vector<std::shared_ptr<TSession>> sessions;
    std::lock_guard lock(FSessionsLock);
    for (auto& [key, weak] : FSessions) {
        if (auto session = weak.lock()) {
            sessions.push_back(std::move(session));
        }
    }
    return sessions;
}

void TTcpServer::TImpl::CloseAll() {
    TErrorCode ignored;
    FAcceptor.close(ignored);
    FAcceptLoop.Cancel();
    const std::vector<std::shared_ptr<TSession>> sessions = LiveSessions();
    for (const auto& session : sessions) {
        session->FRequestTimer.cancel(); // else the I/O thread would wait for it
        std::lock_guard lock(session->FLock);
        if (session->FClosed) {
            continue;
        }
        // A connection whose handler runs keeps its socket: the handler answers and closes it.
        if (!session->FHandling) {
            session->FClosed = true;
            session->FSocket.close(ignored); // cancels the pending read
        }
    }
}

void TTcpServer::TImpl::CutHandling() {
    const std::vector<std::shared_ptr<TSession>> sessions = LiveSessions();
    for (const auto& session : sessions) {
        std::lock_guard lock(session->FLock);
        if (!session->FClosed && session->FHandling) {
            // Its handler thread owns the socket: cut the connection under it so a
            // pending write fails at once; the thread closes the socket itself.
            ::shutdown(session->FSocket.native_handle(), SHUT_RDWR);
        }
    }
}

void TTcpServer::TImpl::Unregister(TSession& session) {
    std::lock_guard lock(FSessionsLock);
    FSessions.erase(&session);
}

void TTcpServer::TImpl::ReapFinishedThreads() {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(FThreadsLock);
        for (const std::uint64_t id : FFinished) {
            const auto it = FThreads.find(id);
            if (it != FThreads.end()) {
                finished.push_back(std::move(it->second));
                FThreads.erase(it);
            }
        }
        FFinished.clear();
    }
    for (auto& thread : finished) {
        thread.join(); // already at its very end
    }
}

TTcpServer::TTcpServer(THandlerFactory factory) : FImpl(std::make_unique<TImpl>(std::move(factory))) {}

TTcpServer::~TTcpServer() = default;

void TTcpServer::Start(std::uint16_t port, TListenerOptions options) {
    FImpl->Start(port, std::move(options));
}

void TTcpServer::Stop() {
    FImpl->Stop();
}

void TTcpServer::SetAccess(const TListenerOptions& options) {
    FImpl->SetAccess(options);
}

bool TTcpServer::Active() const {
    return FImpl->Active();
}

std::uint16_t TTcpServer::Port() const {
    return FImpl->Port();
}
