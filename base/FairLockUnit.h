// SPDX-License-Identifier: Apache-2.0
#pragma once
// A fair mutex: waiters get it in the order in which they asked for it, so a
// card operation queued behind others waits for those ahead of it only, never
// for ones that came later. A timed attempt that gives up leaves the queue
// without holding up anyone behind it. Use it as any timed mutex
// (std::lock_guard, std::unique_lock, try_lock_for). A wait may also be given a
// stop token: a stop request ends the wait at once, as a timeout would.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

class TFairLock {
public:
    TFairLock() = default;
    TFairLock(const TFairLock&) = delete;
    TFairLock& operator=(const TFairLock&) = delete;

    void lock();
    void unlock();
    // Takes the lock only when it is free and nobody is queued for it.
    bool try_lock();
    // Queues like lock(); gives up when its turn has not come within the time.
    template <class TRep, class TPeriod> bool try_lock_for(const std::chrono::duration<TRep, TPeriod>& wait) {
        return TryLockUntil(std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
    }

    // Queues like lock(); gives up when stop is requested before its turn comes, or
    // (with a deadline) when the deadline passes first.
    bool TryLockUnlessStopped(const std::stop_token& stop,
                              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    // Threads waiting for their turn now (for tests that build a queue in a known order).
    std::uint64_t Waiting();

private:
    bool TryLockUntil(std::chrono::steady_clock::time_point deadline);
    bool GiveUp(std::uint64_t ticket); // FMutex held; false
    void SkipAbandoned();              // FMutex held

    std::mutex FMutex;
    std::condition_variable_any FTurnChanged; // _any: a stop token can end its wait
    std::uint64_t FNextTicket = 0;            // handed to the next caller of lock()
    std::uint64_t FServing = 0;               // the ticket that holds or may take the lock
    std::set<std::uint64_t> FAbandoned; // tickets of timed attempts that gave up, still ahead of FServing
};
