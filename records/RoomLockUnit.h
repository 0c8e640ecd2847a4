#pragma once
// The room lock: on the PostgreSQL store shared by several desks, the check-in time
// rule for a room runs while holding a lock on that room that every Korvane on the
// same database respects, so two desks take the same room in turn and never wait
// for each other on different rooms. On Client.mdb there is nothing to take: one desk
// is already serialised by its card operation lock.
//
// Lock order: card operation lock, then the room lock, then the record store's lock,
// then the daily log's lock (see records/CardOperationLockUnit.h). The room lock lives
// in the store's database session: it is taken and released by store operations
// (waiting inside the store's lock, as every statement of that session must), and held
// between them.

#include <cstdint>
#include <string>
#include <string_view>

enum class TRoomLockResult;

// Takes the room's lock through DoorlockRecordManager, waiting at most waitSeconds;
// releases it when destroyed. A wait that runs out is logged.
class TRoomLock {
public:
    TRoomLock(const std::string& roomNo, std::int32_t waitSeconds);
    ~TRoomLock();
    TRoomLock(const TRoomLock&) = delete;
    TRoomLock& operator=(const TRoomLock&) = delete;

    // Another desk held the room for the whole wait: the rule must not run.
    bool TimedOut() const;

private:
    TRoomLockResult FResult;
};

// The key every desk locks for a room: the 64-bit FNV-1a hash of the room key's bytes.
std::int64_t RoomLockKey(std::string_view roomNo);
