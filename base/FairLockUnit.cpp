// SPDX-License-Identifier: Apache-2.0
#include "base/FairLockUnit.h"

void TFairLock::lock() {
    std::unique_lock guard(FMutex);
    const std::uint64_t ticket = FNextTicket++;
    FTurnChanged.wait(guard, [&] { return FServing == ticket; });
}

void TFairLock::unlock() {
    {
        std::lock_guard guard(FMutex);
        ++FServing;
        SkipAbandoned();
    }
    // Every waiter checks its ticket; only the next in line goes on.
    FTurnChanged.notify_all();
}

bool TFairLock::try_lock() {
    std::lock_guard guard(FMutex);
    if (FServing != FNextTicket) {
        return false; // held, or others are queued ahead
    }
    ++FNextTicket;
    return true;
}

bool TFairLock::TryLockUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(FMutex);
    const std::uint64_t ticket = FNextTicket++;
    if (FTurnChanged.wait_until(guard, deadline, [&] { return FServing == ticket; })) {
        return true;
    }
    return GiveUp(ticket);
}

bool TFairLock::TryLockUnlessStopped(const std::stop_token& stop,
                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock guard(FMutex);
    const std::uint64_t ticket = FNextTicket++;
    const auto myTurn = [&] { return FServing == ticket; };
    const bool taken = deadline ? FTurnChanged.wait_until(guard, stop, *deadline, myTurn)
                                : FTurnChanged.wait(guard, stop, myTurn);
    return taken || GiveUp(ticket);
}

bool TFairLock::GiveUp(std::uint64_t ticket) {
    // Not its turn (the waits above end on their predicate): the ticket stays in the count, and unlock()
    // steps over it.
    FAbandoned.insert(ticket);
    return false;
}

void TFairLock::SkipAbandoned() {
    while (!FAbandoned.empty() && *FAbandoned.begin() == FServing) {
        FAbandoned.erase(FAbandoned.begin());
        ++FServing;
    }
}

std::uint64_t TFairLock::Waiting() {
    std::lock_guard guard(FMutex);
    const std::uint64_t queued = FNextTicket - FServing - FAbandoned.size(); // the holder and its waiters
    return queued > 0 ? queued - 1 : 0;
}
