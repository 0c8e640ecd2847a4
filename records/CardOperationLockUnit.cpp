#include "records/CardOperationLockUnit.h"

TCardOperationLock CardOperationLock;

void TCardOperationLock::lock() {
    std::unique_lock guard(FMutex);
    const std::uint64_t ticket = FNextTicket++;
    FTurnChanged.wait(guard, [&] { return FServing == ticket; });
}

void TCardOperationLock::unlock() {
    {
        std::lock_guard guard(FMutex);
        ++FServing;
    }
    // Every waiter checks its ticket; only the next in line goes on.
    FTurnChanged.notify_all();
}

bool TCardOperationLock::try_lock() {
    std::lock_guard guard(FMutex);
    if (FServing != FNextTicket)
        return false; // held, or others are queued ahead
    ++FNextTicket;
    return true;
}

std::uint64_t TCardOperationLock::Waiting() {
    std::lock_guard guard(FMutex);
    const std::uint64_t queued = FNextTicket - FServing; // the holder and its waiters
    return queued > 0 ? queued - 1 : 0;
}
