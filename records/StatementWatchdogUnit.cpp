// SPDX-License-Identifier: Apache-2.0
#include "records/StatementWatchdogUnit.h"

#include "records/SociUnit.h"

#include <soci/postgresql/soci-postgresql.h>
#include <sys/socket.h>

// The libpq connection sits in SOCI's postgresql backend; a session with no backend yields null
// instead of a dereference.
pg_conn* ServerConnection(soci::session& session) {
    auto* backend = static_cast<soci::postgresql_session_backend*>(session.get_backend());
    return backend != nullptr ? backend->conn_ : nullptr;
}

// The thread starts in the initializer list, so Run may lock FMutex before the constructor body
// runs.
TStatementWatchdog::TStatementWatchdog() : FThread([this] { Run(); }) {}

TStatementWatchdog::~TStatementWatchdog() {
    {
        std::lock_guard lock(FMutex);
        FStop = true;
    }
    FWake.notify_one();
    FThread.join();
}

// A new Arm replaces the socket and deadline and clears FFired; the notify wakes Run so that it
// waits for this deadline rather than an older one or none.
void TStatementWatchdog::Arm(int socket, std::chrono::steady_clock::duration limit) {
    {
        std::lock_guard lock(FMutex);
        FSocket = socket;
        FDeadline = std::chrono::steady_clock::now() + limit;
        FFired = false;
    }
    FWake.notify_one();
}

// Clearing the deadline under the lock means Run cannot cut the socket after this returns; FFired
// keeps its value until the next Arm.
bool TStatementWatchdog::Disarm() {
    std::lock_guard lock(FMutex);
    FDeadline.reset();
    return FFired;
}

void TStatementWatchdog::Run() {
    std::unique_lock lock(FMutex);
    while (!FStop) {
        // wait_until can report a timeout after Disarm or a new Arm changed the deadline, so the
        // branch below checks again that one is set and has passed; a notify or spurious wake just
        // loops to wait anew.
        if (!FDeadline) {
            FWake.wait(lock);
        } else if (FWake.wait_until(lock, *FDeadline) == std::cv_status::timeout && FDeadline &&
                   std::chrono::steady_clock::now() >= *FDeadline) {
            // Only shut down, never closed: the socket stays libpq's, which now sees the end.
            ::shutdown(FSocket, SHUT_RDWR);
            FFired = true;
            // Reset so the loop waits for the next Arm instead of cutting the socket again.
            FDeadline.reset();
        }
    }
}
