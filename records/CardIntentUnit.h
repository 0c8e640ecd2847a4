// SPDX-License-Identifier: Apache-2.0
#pragma once
// The card intent journal: before a card write or erase is sent to an encoder, what
// the operation means to do (room, times, the card number it writes, the door and
// request) is put in CardIntents.txt beside the store spool, flushed with its folder;
// the operation's record completes it. An intent whose operation ended without its
// record (the process was killed, the write threw) is an orphan: the store turns it
// into a record of unknown outcome (DoorlockRecordManagerUnit), never into a new card.
//
// The file holds the open intents only, rewritten whole at each change (a temporary
// file renamed over it) and removed when none is open; one line per intent in the
// spool's line form. Thread-safe: one leaf mutex around the map and the file.

#include "base/DateTimeUnit.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

enum class TCardIntentKind { Issue, Erase };

struct TCardIntent {
    std::uint64_t Id = 0; // given by Begin
    TCardIntentKind Kind = TCardIntentKind::Issue;
    TDateTime Time = 0; // when the card was about to be written, to the second
    std::string RoomNo;
    std::string RegisterId;
    std::string GuestName;
    TDateTime CardCheckInTime = 0; // the time the card carries (T)
    TDateTime CheckInTime = 0;     // the request's (shifted) check-in time
    TDateTime CheckOutTime = 0;
    bool IsCopy = false;
    std::int64_t CardNo = 0; // the number the card carries once written (0: not known)
    std::string Door;        // the door and request that asked for it
};

class TCardIntentJournal {
public:
    // Loads what an earlier run left: each such intent is an orphan.
    explicit TCardIntentJournal(std::string fileName);
    TCardIntentJournal(const TCardIntentJournal&) = delete;
    TCardIntentJournal& operator=(const TCardIntentJournal&) = delete;

    const std::string& FileName() const { return FFileName; }
    // Keeps the intent (its times to the second) and rewrites the file; the intent's id.
    // A file that cannot be written is logged; the intent is still kept in memory.
    std::uint64_t Begin(TCardIntent intent);
    // Its record is stored or spooled: the intent is done.
    void Complete(std::uint64_t id);
    // Its operation ended without its record: an orphan from now on.
    void Abandon(std::uint64_t id);
    std::vector<TCardIntent> Orphans();
    bool HasOrphans();

private:
    struct TOpen {
        TCardIntent Intent;
        bool Orphan = false;
    };
    void Load();
    void Persist(); // under FLock

    const std::string FFileName;
    std::mutex FLock;
    std::map<std::uint64_t, TOpen> FOpen;
    std::uint64_t FNextId = 1;
};
