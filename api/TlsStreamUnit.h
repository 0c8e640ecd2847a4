// SPDX-License-Identifier: Apache-2.0
#pragma once
// A server's TLS stream straight on its TCP socket (OpenSSL reads and writes the
// socket itself, non-blocking, and Asio only waits for it to be ready), for Beast's
// HTTP reads. Unlike Asio's ssl::stream it holds no record buffers of its own: with
// SSL_MODE_RELEASE_BUFFERS an idle connection keeps only OpenSSL's session state.
// Its deadline (expires_after) closes the socket, as beast::tcp_stream's does.

#include <algorithm>
#include <array>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>

class TTlsStream {
public:
    using TSocket = boost::asio::ip::tcp::socket;
    using executor_type = TSocket::executor_type;
    using TErrorCode = boost::system::error_code;

    // Throws std::bad_alloc when OpenSSL cannot make the connection's state.
    TTlsStream(TSocket socket, SSL_CTX* context)
        : FSocket(std::move(socket)), FTimer(FSocket.get_executor()), FSsl(SSL_new(context)) {
        if (!FSsl) {
            throw std::bad_alloc();
        }
        TErrorCode ignored;
        FSocket.non_blocking(true, ignored);
        SSL_set_fd(FSsl.get(), static_cast<int>(FSocket.native_handle()));
        SSL_set_accept_state(FSsl.get());
    }

    executor_type get_executor() noexcept { return FSocket.get_executor(); }
    TSocket& socket() noexcept { return FSocket; }

    // The socket is closed when the time runs out: what waits on it ends with an error.
    void expires_after(std::chrono::steady_clock::duration limit) {
        FTimer.expires_after(limit);
        FTimer.async_wait([this](const TErrorCode& error) {
            if (!error) {
                TErrorCode ignored;
                FSocket.close(ignored);
            }
        });
    }
    void expires_never() { FTimer.cancel(); }

    // Reads what the peer sent and TLS did not take (after a failed handshake), so
    // that closing ends the connection with a FIN rather than a reset.
    void DiscardInput() {
        std::array<char, 4096> sink{};
        TErrorCode error;
        while (FSocket.is_open() && FSocket.available(error) > 0 && !error) {
            FSocket.read_some(boost::asio::buffer(sink), error);
        }
    }

    template <class TToken> auto async_handshake(TToken&& token) {
        return Run([](SSL* ssl) { return SSL_do_handshake(ssl); }, SIZE_MAX, std::forward<TToken>(token));
    }

    // Sends close_notify; does not wait for the peer's.
    template <class TToken> auto async_shutdown(TToken&& token) {
        return Run(
            [](SSL* ssl) {
                const int result = SSL_shutdown(ssl);
                return result == 0 ? 1 : result;
            },
            SIZE_MAX, std::forward<TToken>(token));
    }

    template <class TBuffers, class TToken> auto async_read_some(const TBuffers& buffers, TToken&& token) {
        const boost::asio::mutable_buffer buffer = First<boost::asio::mutable_buffer>(buffers);
        return Run(
            [buffer](SSL* ssl) {
                return buffer.size() == 0 ? 1 : SSL_read(ssl, buffer.data(), Size(buffer));
            },
            buffer.size(), std::forward<TToken>(token));
    }

    template <class TBuffers, class TToken> auto async_write_some(const TBuffers& buffers, TToken&& token) {
        const boost::asio::const_buffer buffer = First<boost::asio::const_buffer>(buffers);
        return Run(
            [buffer](SSL* ssl) {
                return buffer.size() == 0 ? 1 : SSL_write(ssl, buffer.data(), Size(buffer));
            },
            buffer.size(), std::forward<TToken>(token));
    }

private:
    struct TSslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };

    // The first buffer that is not empty (one TLS call takes one buffer, as Asio's ssl::stream does).
    template <class TBuffer, class TBuffers> static TBuffer First(const TBuffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            if (TBuffer buffer(*it); buffer.size() != 0) {
                return buffer;
            }
        }
        return {};
    }
    template <class TBuffer> static int Size(const TBuffer& buffer) {
        return static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    }

    // One OpenSSL call, repeated each time the socket is ready as it asks, until it
    // gets through; never completes inside the call that starts it.
    template <class TCall> class TOperation {
    public:
        // limit: the size of the buffer (an empty one completes at once with 0 bytes).
        TOperation(TTlsStream& stream, TCall call, std::size_t limit)
            : FStream(stream), FCall(call), FLimit(limit) {}

        template <class TSelf> void operator()(TSelf& self, const TErrorCode& error = {}) {
            if (!FStarted) {
                FStarted = true;
                boost::asio::post(FStream.FSocket.get_executor(), std::move(self));
                return;
            }
            if (error) {
                self.complete(error, 0);
                return;
            }
            if (!FStream.FSocket.is_open()) {
                self.complete(boost::asio::error::operation_aborted, 0);
                return;
            }
            ERR_clear_error();
            const int result = FCall(FStream.FSsl.get());
            if (result > 0) {
                self.complete({}, std::min(static_cast<std::size_t>(result), FLimit));
                return;
            }
            switch (SSL_get_error(FStream.FSsl.get(), result)) {
            case SSL_ERROR_WANT_READ:
                FStream.FSocket.async_wait(TSocket::wait_read, std::move(self));
                return;
            case SSL_ERROR_WANT_WRITE:
                FStream.FSocket.async_wait(TSocket::wait_write, std::move(self));
                return;
            case SSL_ERROR_ZERO_RETURN:
                self.complete(boost::asio::error::eof, 0);
                return;
            default:
                // A failed handshake, a reset, a record that does not decrypt: the connection is over.
                ERR_clear_error();
                self.complete(boost::asio::error::connection_reset, 0);
                return;
            }
        }

    private:
        TTlsStream& FStream;
        TCall FCall;
        std::size_t FLimit;
        bool FStarted = false;
    };

    template <class TCall, class TToken> auto Run(TCall call, std::size_t limit, TToken&& token) {
        return boost::asio::async_compose<TToken, void(TErrorCode, std::size_t)>(
            TOperation<TCall>(*this, call, limit), token, FSocket);
    }

    TSocket FSocket;
    boost::asio::steady_timer FTimer;
    std::unique_ptr<SSL, TSslFree> FSsl;
};
