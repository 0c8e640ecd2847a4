#include "shell/ListenerUnit.h"

#include "shell/TextUnit.h"

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using asio::ip::tcp;

constexpr std::size_t InitialBufferBytes = 1024;
constexpr std::size_t BufferLimit = MaxRequestBytes + 1; // the longest request and its NUL
// Bytes already received after the answer that are discarded before closing, so
// that the close is an orderly one; anything beyond is cut off.
constexpr std::size_t DrainLimit = 64 * 1024;

} // namespace

class TTcpServer::TImpl {
public:
    explicit TImpl(THandlerFactory factory) : FFactory(std::move(factory)) {}
    ~TImpl() { Stop(); }

    void Start(std::uint16_t port);
    void Stop();
    bool Active() const { return FActive; }
    std::uint16_t Port() const { return FPort; }

private:
    // One accepted connection. While reading it belongs to the I/O thread; once
    // its request is complete it belongs to its handler thread. FLock guards the
    // hand-over and the close against Stop.
    struct TSession : std::enable_shared_from_this<TSession> {
        TSession(TImpl& owner, tcp::socket socket) : FOwner(owner), FSocket(std::move(socket)) {}
        ~TSession() { FOwner.Unregister(this); }

        TImpl& FOwner;
        tcp::socket FSocket;
        std::vector<char> FBuffer;
        std::size_t FFilled = 0;
        std::mutex FLock;
        bool FHandling = false;
        bool FClosed = false;
    };

    // The handler's view of its connection: synchronous writes on the socket.
    class TSocketConnection : public TConnection {
    public:
        explicit TSocketConnection(tcp::socket& socket) : FSocket(socket) {}
        void Write(std::string_view bytes) override {
            asio::write(FSocket, asio::buffer(bytes.data(), bytes.size()));
        }
        std::string PeerAddress() const override {
            std::error_code error;
            const tcp::endpoint peer = FSocket.remote_endpoint(error);
            if (error)
                return {};
            return peer.address().to_string() + ":" + std::to_string(peer.port());
        }

    private:
        tcp::socket& FSocket;
    };

    void Accept();
    void ReadSome(const std::shared_ptr<TSession>& session);
    void OnRead(const std::shared_ptr<TSession>& session, const std::error_code& error, std::size_t count);
    void StartHandler(const std::shared_ptr<TSession>& session, std::string requestBytes);
    void RunHandler(TSession& session, const std::string& requestBytes);
    void CloseSession(TSession& session, bool orderly);
    void CloseAll();
    void Unregister(TSession* session);
    void ReapFinishedThreads();

    THandlerFactory FFactory;
    asio::io_context FIo;
    tcp::acceptor FAcceptor{FIo};
    asio::steady_timer FRetryTimer{FIo};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> FWork;
    std::thread FIoThread;
    std::atomic<bool> FStopping{false};
    bool FActive = false;
    std::uint16_t FPort = 0;

    std::mutex FSessionsLock; // open connections, so that Stop can close them
    std::unordered_map<TSession*, std::weak_ptr<TSession>> FSessions;

    std::mutex FThreadsLock; // handler threads, joined when they end and at Stop
    std::map<std::uint64_t, std::thread> FThreads;
    std::vector<std::uint64_t> FFinished;
    std::uint64_t FNextThreadId = 0;
};

void TTcpServer::TImpl::Start(std::uint16_t port) {
    if (FActive)
        return;
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    try {
        FAcceptor.open(endpoint.protocol());
        // Allows a restart while old connections linger in TIME_WAIT; a port that
        // another socket listens on still fails to bind.
        FAcceptor.set_option(tcp::acceptor::reuse_address(true));
        FAcceptor.bind(endpoint);
        FAcceptor.listen(asio::socket_base::max_listen_connections);
        FPort = FAcceptor.local_endpoint().port();
    } catch (const std::system_error& error) {
        std::error_code ignored;
        FAcceptor.close(ignored);
        // Asio's socket errors are errno values; give callers the standard category.
        throw std::system_error(std::error_code(error.code().value(), std::system_category()),
                                "Could not listen on port " + std::to_string(port));
    }
    FStopping = false;
    FIo.restart();
    FWork.emplace(FIo.get_executor());
    Accept();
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
    if (!FActive)
        return;
    FStopping = true;
    asio::post(FIo, [this] { CloseAll(); });
    FWork.reset();
    FIoThread.join();

    // No new handler thread can start now: only the I/O thread starts them.
    std::map<std::uint64_t, std::thread> threads;
    {
        std::lock_guard lock(FThreadsLock);
        threads.swap(FThreads);
        FFinished.clear();
    }
    for (auto& [id, thread] : threads)
        thread.join();
    FActive = false;
}

void TTcpServer::TImpl::Accept() {
    FAcceptor.async_accept([this](const std::error_code& error, tcp::socket socket) {
        if (FStopping)
            return;
        if (error) {
            // Out of descriptors or a transient network error: try again shortly
            // instead of spinning.
            if (error == asio::error::operation_aborted)
                return;
            FRetryTimer.expires_after(std::chrono::milliseconds(50));
            FRetryTimer.async_wait([this](const std::error_code& timerError) {
                if (!timerError && !FStopping)
                    Accept();
            });
            return;
        }
        auto session = std::make_shared<TSession>(*this, std::move(socket));
        {
            std::lock_guard lock(FSessionsLock);
            FSessions.emplace(session.get(), session);
        }
        ReadSome(session);
        Accept();
    });
}

void TTcpServer::TImpl::ReadSome(const std::shared_ptr<TSession>& session) {
    auto& buffer = session->FBuffer;
    if (session->FFilled == buffer.size())
        buffer.resize(std::min(std::max(buffer.size() * 2, InitialBufferBytes), BufferLimit));
    session->FSocket.async_read_some(
        asio::buffer(buffer.data() + session->FFilled, buffer.size() - session->FFilled),
        [this, session](const std::error_code& error, std::size_t count) { OnRead(session, error, count); });
}

void TTcpServer::TImpl::OnRead(const std::shared_ptr<TSession>& session, const std::error_code& error,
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
        std::lock_guard lock(FThreadsLock);
        const std::uint64_t id = FNextThreadId++;
        std::thread thread([this, session, id, request = std::move(requestBytes)] {
            RunHandler(*session, request);
            std::lock_guard finishedLock(FThreadsLock);
            FFinished.push_back(id);
        });
        FThreads.emplace(id, std::move(thread));
    } catch (...) {
        CloseSession(*session, false); // no thread to be had: the request goes unanswered
    }
}

void TTcpServer::TImpl::RunHandler(TSession& session, const std::string& requestBytes) {
    try {
        const std::string request = DecodeWireText(requestBytes);
        const std::unique_ptr<TMessageHandler> handler = FFactory();
        TSocketConnection connection(session.FSocket);
        handler->HandleMessage(connection, request);
    } catch (...) {
        // Any failure of one request ends it without a word; the others go on.
    }
    CloseSession(session, true);
}

void TTcpServer::TImpl::CloseSession(TSession& session, bool orderly) {
    std::lock_guard lock(session.FLock);
    if (session.FClosed)
        return;
    session.FClosed = true;
    std::error_code ignored;
    if (orderly) {
        // Send FIN after the answer, then discard what the peer already sent
        // after its NUL: closing with unread data would reset the connection
        // and could cost the peer the answer.
        session.FSocket.shutdown(tcp::socket::shutdown_send, ignored);
        session.FSocket.non_blocking(true, ignored);
        char scrap[4096];
        std::size_t drained = 0;
        while (drained < DrainLimit) {
            const std::size_t n = session.FSocket.read_some(asio::buffer(scrap), ignored);
            if (ignored || n == 0)
                break;
            drained += n;
        }
    }
    session.FSocket.close(ignored);
}

void TTcpServer::TImpl::CloseAll() {
    std::error_code ignored;
    FAcceptor.close(ignored);
    FRetryTimer.cancel();
    std::vector<std::shared_ptr<TSession>> sessions;
    {
        std::lock_guard lock(FSessionsLock);
        for (auto& [key, weak] : FSessions)
            if (auto session = weak.lock())
                sessions.push_back(std::move(session));
    }
    for (const auto& session : sessions) {
        std::lock_guard lock(session->FLock);
        if (session->FClosed)
            continue;
        if (session->FHandling) {
            // Its handler thread owns the socket: cut the connection under it so a
            // pending write fails at once; the thread closes the socket itself.
            ::shutdown(session->FSocket.native_handle(), SHUT_RDWR);
        } else {
            session->FClosed = true;
            session->FSocket.close(ignored); // cancels the pending read
        }
    }
}

void TTcpServer::TImpl::Unregister(TSession* session) {
    std::lock_guard lock(FSessionsLock);
    FSessions.erase(session);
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
    for (auto& thread : finished)
        thread.join(); // already at its very end
}

TTcpServer::TTcpServer(THandlerFactory factory) : FImpl(std::make_unique<TImpl>(std::move(factory))) {}

TTcpServer::~TTcpServer() = default;

void TTcpServer::Start(std::uint16_t port) {
    FImpl->Start(port);
}

void TTcpServer::Stop() {
    FImpl->Stop();
}

bool TTcpServer::Active() const {
    return FImpl->Active();
}

std::uint16_t TTcpServer::Port() const {
    return FImpl->Port();
}
