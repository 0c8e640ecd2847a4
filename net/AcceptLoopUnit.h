// SPDX-License-Identifier: Apache-2.0
#pragma once
// The accept loop every server shares (Boost.Asio): connections accepted one after
// another on the acceptor's I/O thread, and the rule for running out of descriptors.
//
// A reserve descriptor is kept, so that with every descriptor in use a pending
// connection is still accepted and closed at once rather than left hanging in the
// accept queue; the loop looks again every 100 ms and serves as soon as descriptors
// are free. Accept errors never make it spin; their line is reported at most once a
// minute.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

class TAcceptLoop {
public:
    struct THooks {
        // A new connection to serve.
        std::function<void(boost::asio::ip::tcp::socket)> Accepted;
        // A connection accepted through the reserve while descriptors are short: close
        // it first (the refusal line may need the descriptor), then report it.
        std::function<void(boost::asio::ip::tcp::socket&, const boost::asio::ip::tcp::endpoint&)> Refuse;
        // An accept error line.
        std::function<void(const std::string&)> Report;
    };

    // The acceptor must outlive the loop; the loop runs on its executor.
    TAcceptLoop(boost::asio::ip::tcp::acceptor& acceptor, THooks hooks);
    ~TAcceptLoop();
    TAcceptLoop(const TAcceptLoop&) = delete;
    TAcceptLoop& operator=(const TAcceptLoop&) = delete;

    // Takes the reserve and starts accepting on the open, listening acceptor; before
    // the I/O thread runs or on it. The loop ends when the acceptor is closed.
    void Start();
    // On the I/O thread, with the acceptor's close: no further look after a pause.
    void Cancel();
    // After the I/O thread ended: gives the reserve back.
    void Release();

private:
    void Accept();
    void OnAcceptError(const boost::system::error_code& error);
    void CheckShortage();
    bool RefuseWithReserve();
    void ReportError(const boost::system::error_code& error);
    void After(std::chrono::milliseconds delay, void (TAcceptLoop::*next)());

    boost::asio::ip::tcp::acceptor& FAcceptor;
    THooks FHooks;
    boost::asio::steady_timer FRetryTimer;
    // Used on the I/O thread only.
    int FReserve = -1;
    std::optional<std::chrono::steady_clock::time_point> FLastErrorLine;
};
