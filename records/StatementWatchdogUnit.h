// SPDX-License-Identifier: Apache-2.0
#pragma once
// The client's own deadline for statements on a PostgreSQL server: a server that
// has stopped answering cannot time a statement out itself, so a watchdog thread
// cuts the connection of a statement that outlives its limit, and the statement
// fails instead of hanging. Used by the store and by the card records reader.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

struct pg_conn; // libpq's PGconn
namespace soci {
class session;
}

// Time the server gets to time a statement out by itself before its connection is cut.
constexpr std::chrono::seconds WatchdogGrace{1};

// The server's own libpq connection behind a SOCI session, null when closed.
pg_conn* ServerConnection(soci::session& session);

class TStatementWatchdog {
public:
    TStatementWatchdog();
    ~TStatementWatchdog();
    TStatementWatchdog(const TStatementWatchdog&) = delete;
    TStatementWatchdog& operator=(const TStatementWatchdog&) = delete;

    // The socket is shut down once limit has passed, unless disarmed before.
    void Arm(int socket, std::chrono::steady_clock::duration limit);
    // True when the deadline passed and the connection was cut.
    bool Disarm();

private:
    void Run();

    std::mutex FMutex;
    std::condition_variable FWake;
    std::optional<std::chrono::steady_clock::time_point> FDeadline;
    int FSocket = -1;
    bool FFired = false;
    bool FStop = false;
    std::thread FThread; // last: starts after the fields above exist
};
