// SPDX-License-Identifier: Apache-2.0
#include "records/RoomLockUnit.h"

#include "log/LogFileUnit.h"
#include "records/DoorlockRecordManagerUnit.h"

TRoomLock::TRoomLock(TStoreOperation& operation, const std::string& roomNo, std::int32_t waitSeconds)
    : FOperation(operation), FResult(operation.LockRoom(RoomLockKey(roomNo), waitSeconds)) {
    // Only a timed-out wait is logged. The destructor releases only a lock that was Held.
    if (FResult == TRoomLockResult::TimedOut) {
        WriteLog("Room " + roomNo + " was held by another desk for more than " + std::to_string(waitSeconds) +
                 " s; no card written");
    }
}

TRoomLock::~TRoomLock() {
    if (FResult == TRoomLockResult::Held) {
        FOperation.UnlockRoom();
    }
}

bool TRoomLock::TimedOut() const {
    return FResult == TRoomLockResult::TimedOut;
}

std::int64_t RoomLockKey(std::string_view roomNo) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : roomNo) {
        // Each byte is taken unsigned, so the key does not depend on whether char is signed. The
        // multiplication wraps modulo 2^64.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    // The bits are kept unchanged, so a hash at or above 2^63 becomes a negative key.
    return static_cast<std::int64_t>(hash);
}

std::mutex TRoomHold::FTableLock;
std::map<std::string, TRoomHold::TEntry> TRoomHold::FRooms;

TRoomHold::TRoomHold(const std::string& roomKey) {
    {
        const std::lock_guard guard(FTableLock);
        FEntry = FRooms.try_emplace(roomKey).first;
        // Users counts a waiter before it blocks, so the entry cannot be erased under it. The wait
        // itself runs outside the table lock, so other rooms are not held up.
        ++FEntry->second.Users;
    }
    FEntry->second.Lock.lock();
}

TRoomHold::~TRoomHold() {
    FEntry->second.Lock.unlock();
    const std::lock_guard guard(FTableLock);
    if (--FEntry->second.Users == 0) {
        FRooms.erase(FEntry);
    }
}
