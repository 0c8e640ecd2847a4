#pragma once
// The one process-wide card operation lock. The door lock handler holds it
// around a whole card operation (the check-in time rule, a read, an erase); the
// door lock test dialog around each device operation it starts.
//
// It is fair: waiters get it in the order in which they asked for it, so a card
// issue queued behind many reads waits for those ahead of it only, never for
// ones that came later. Use it as any mutex (std::lock_guard, std::unique_lock).
//
// Lock order, everywhere: card operation lock, then the room lock (the shared
// store's lock on one room across desks, records/RoomLockUnit.h), then the record
// store's lock, then the daily log's lock, then the operator alarms' lock. Never
// take them in another order.

#include <condition_variable>
#include <cstdint>
#include <mutex>

class TCardOperationLock {
public:
    TCardOperationLock() = default;
    TCardOperationLock(const TCardOperationLock&) = delete;
    TCardOperationLock& operator=(const TCardOperationLock&) = delete;

    void lock();
    void unlock();
    bool try_lock();

    // Threads waiting for their turn now (for tests that build a queue in a known order).
    std::uint64_t Waiting();

private:
    std::mutex FMutex;
    std::condition_variable FTurnChanged;
    std::uint64_t FNextTicket = 0; // handed to the next caller of lock()
    std::uint64_t FServing = 0;    // the ticket that holds or may take the lock
};

extern TCardOperationLock CardOperationLock;
