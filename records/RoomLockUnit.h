// SPDX-License-Identifier: Apache-2.0
#pragma once
// The room lock, in two layers that an issue takes one after the other:
//
// - In this process (TRoomHold): one lock per room key while anyone uses it, so two
//   encoders of one Korvane never run the check-in time rule of one room at once.
//   A plain mutex of its own guards the table of held rooms.
// - Across desks (TRoomLock): on the PostgreSQL store shared by several desks, the
//   rule for a room runs while holding a lock on that room that every Korvane on the
//   same database respects (pg_advisory_lock on RoomLockKey). It lives in the
//   session of the card operation that took it (TStoreOperation), so several rooms
//   can be held at once, one per encoder at work, and each is released only by its
//   own operation. Desks take the same room in turn and never wait for each other on
//   different rooms. On Client.mdb there is nothing to take.
//
// Lock order: card operation lock, then the room's hold in this process, then the
// operation's store session (the pool), then the room lock across desks, then the
// spool's locks, then the daily log's lock (see records/CardOperationLockUnit.h).

#include "records/StoreSessionUnit.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

class TStoreOperation;

// Takes the room's lock in the operation's session, waiting at most waitSeconds;
// releases it when destroyed. A wait that runs out is logged.
class TRoomLock {
public:
    TRoomLock(TStoreOperation& operation, const std::string& roomNo, std::int32_t waitSeconds);
    ~TRoomLock();
    TRoomLock(const TRoomLock&) = delete;
    TRoomLock& operator=(const TRoomLock&) = delete;

    // Another desk held the room for the whole wait: the rule must not run.
    bool TimedOut() const;

private:
    TStoreOperation& FOperation;
    TRoomLockResult FResult;
};

// The key every desk locks for a room: the 64-bit FNV-1a hash of the room key's bytes.
std::int64_t RoomLockKey(std::string_view roomNo);

// Holds a room key in this process while it lives; waits as long as another holds it.
class TRoomHold {
public:
    explicit TRoomHold(const std::string& roomKey);
    ~TRoomHold();
    TRoomHold(const TRoomHold&) = delete;
    TRoomHold& operator=(const TRoomHold&) = delete;

private:
    struct TEntry {
        std::mutex Lock;
        int Users = 0; // holders and waiters; the entry goes with the last
    };
    static std::mutex FTableLock;
    static std::map<std::string, TEntry> FRooms;
    std::map<std::string, TEntry>::iterator FEntry;
};
