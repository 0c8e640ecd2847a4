// SPDX-License-Identifier: Apache-2.0
#pragma once
// The store spool: room times and issue records that the room record store could
// not take, kept in order until it takes them again. It knows nothing of the
// store behind it, only the inputs of the store's write operations.
//
// The queue lives in memory and in a text file (one line per event, each with a
// CRC-32, flushed to disk before Append returns), so a restart picks up what was
// left. When the file cannot be written the queue still holds the entries and
// Persist() tries again later. Not thread-safe: the spooled writer's lock guards it.
//
// File lines, fields separated by TAB (%, TAB, CR, LF and other control bytes
// percent-encoded), the last field the CRC-32 of the line before it:
//   SetLastCheckInTime  id RoomNo LastCheckInTime
//   AddRoom             id RoomNo LastCheckInTime
//   AddIssueCardRecord  id RegisterId CardNo RoomNo CardType LastCheckInTime
//                          CheckInTime CheckOutTime IsCopy GuestName OpratingTime
//   Replaying           id RowsBefore   (a replay of the record may have been committed)
//   Done                id              (the store took the entry)
// Times are "yyyy-mm-dd hh:nn:ss", as the store keeps them. Lines starting with '#'
// are comments. A line cut short by a crash is dropped; the file is deleted once
// nothing waits.

#include "base/DateTimeUnit.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class TSpoolOperation { SetLastCheckInTime, AddRoom, AddIssueCardRecord };

struct TSpoolEntry {
    std::uint64_t Id = 0; // given by Append
    TSpoolOperation Operation = TSpoolOperation::AddRoom;
    std::string RoomNo;
    TDateTime LastCheckInTime = 0;
    // AddIssueCardRecord only
    std::string RegisterId;
    std::string CardNo;
    std::int32_t CardType = 0;
    TDateTime CheckInTime = 0;
    TDateTime CheckOutTime = 0;
    bool IsCopy = false;
    std::string GuestName;
    TDateTime OpratingTime = 0;
    // Set while a replay of this record may already be in the store: how many
    // equal records the store held just before that replay began.
    std::optional<std::int64_t> RowsBefore;
    bool InFile = false; // the file holds this entry
};

class TStoreSpool {
public:
    // Loads what an earlier run left in the file.
    explicit TStoreSpool(std::string fileName);
    TStoreSpool(const TStoreSpool&) = delete;
    TStoreSpool& operator=(const TStoreSpool&) = delete;

    const std::string& FileName() const { return FFileName; }
    bool Empty() const { return FEntries.empty(); }
    std::size_t Size() const { return FEntries.size(); }
    const TSpoolEntry& Front() const { return FEntries.front(); }

    // Queues the entry (times kept to the second, as the store keeps them) and
    // puts it in the file; false when the file could not take it.
    bool Append(TSpoolEntry entry);
    // Records in the file that the front entry's replay begins; false when the
    // file could not take that (the front entry is then not replayed).
    bool MarkReplaying(std::int64_t rowsBefore);
    // The store took the front entry: drops it; false when the file could not record that.
    bool PopFront();
    // Rewrites the file with every queued entry when it misses some; true when it holds them all.
    bool Persist();
    // Every queued entry is in the file.
    bool OnDisk() const { return FOnDisk; }
    // Whether a queued entry matches.
    bool Holds(const std::function<bool(const TSpoolEntry&)>& match) const;
    // The room's time of the latest queued SetLastCheckInTime or AddRoom.
    std::optional<TDateTime> LatestRoomTime(const std::string& roomNo) const;

    // The reason of the last failed file operation.
    const std::string& LastError() const { return FLastError; }
    // Lines of the file that were damaged and skipped when it was loaded.
    std::size_t DamagedLines() const { return FDamagedLines; }

private:
    void Load();
    bool AppendLine(const std::string& line);
    bool Fail(const std::string& what, int error);

    std::string FFileName;
    std::deque<TSpoolEntry> FEntries;
    std::uint64_t FNextId = 1;
    bool FOnDisk = true;
    std::string FLastError;
    std::string FUnreadable; // why an existing file could not be read; it is then never written
    std::size_t FDamagedLines = 0;
};

// Spool text of a time and back, to the second.
std::string SpoolTimeText(TDateTime value);
// A time as the spool and the store keep it: to the second.
TDateTime SpoolTime(TDateTime value);
// One line of the spool's form (fields percent-encoded, TAB-separated, CRC-32 last),
// and the fields of such a line; none when it is damaged.
std::string SpoolLine(const std::vector<std::string>& fields);
std::optional<std::vector<std::string>> SpoolLineFields(std::string_view line);
// A whole number field of such a line; none unless the whole text is one.
template <class T> std::optional<T> SpoolNumber(const std::string& text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}
