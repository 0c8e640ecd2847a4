// SPDX-License-Identifier: Apache-2.0
#include "records/StoreSpoolUnit.h"

#include "base/FileWriteUnit.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Written at the start of the file whenever it is empty or rewritten; Load skips it as a '#'
// comment.
const char* const Header =
    "# Korvane store spool: records waiting for the room record store, replayed in order\n";
const char* const TimePattern = "yyyy-mm-dd hh:nn:ss";

// The reflected CRC-32 with the zlib polynomial, computed bit by bit: 0u - (crc & 1u) is all ones
// when the low bit is set, so the polynomial is applied only then.
std::uint32_t Crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Eight lowercase hex digits with leading zeros, so a check value always has the same width; the
// ninth byte holds the terminator.
std::string Hex8(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// Only '%', bytes below 0x20 and DEL are escaped, as %XX in uppercase hex; for example "a\tb"
// becomes "a%09b". No encoded field can then hold a TAB or newline, and bytes from 0x80 up pass
// through unchanged.
std::string Encode(std::string_view field) {
    std::string out;
    for (const char c : field) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '%' || byte < 0x20 || byte == 0x7F) {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// Fails when a '%' has fewer than two bytes after it or they are not hex digits; "%4" at the end
// of a field gives nullopt. Lowercase hex is read as well as the uppercase that Encode writes.
std::optional<std::string> Decode(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            out += field[i];
            continue;
        }
        unsigned value = 0;
        if (i + 2 >= field.size()) {
            return std::nullopt;
        }
        const auto [end, error] = std::from_chars(field.data() + i + 1, field.data() + i + 3, value, 16);
        if (error != std::errc() || end != field.data() + i + 3) {
            return std::nullopt;
        }
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

// The check value covers the encoded body without its final TAB, which is the exact span Fields
// recomputes.
std::string Line(const std::vector<std::string>& fields) {
    std::string body;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            body += '\t';
        }
        body += Encode(fields[i]);
    }
    return body + '\t' + Hex8(Crc32(body)) + '\n';
}

// A value outside the three operations gives an empty name, which EntryOf matches to no operation.
const char* OperationName(TSpoolOperation operation) {
    switch (operation) {
    case TSpoolOperation::SetLastCheckInTime:
        return "SetLastCheckInTime";
    case TSpoolOperation::AddRoom:
        return "AddRoom";
    case TSpoolOperation::AddIssueCardRecord:
        return "AddIssueCardRecord";
    }
    return "";
}

// Writes 12 fields for an issue record and 4 for a room entry, the two sizes EntryOf accepts.
std::string EntryLine(const TSpoolEntry& e) {
    std::vector<std::string> fields{OperationName(e.Operation), std::to_string(e.Id)};
    if (e.Operation == TSpoolOperation::AddIssueCardRecord) {
        fields.insert(fields.end(), {e.RegisterId, e.CardNo, e.RoomNo, std::to_string(e.CardType),
                                     SpoolTimeText(e.LastCheckInTime), SpoolTimeText(e.CheckInTime),
                                     SpoolTimeText(e.CheckOutTime), e.IsCopy ? "1" : "0", e.GuestName,
                                     SpoolTimeText(e.OpratingTime)});
    } else {
        fields.insert(fields.end(), {e.RoomNo, SpoolTimeText(e.LastCheckInTime)});
    }
    return Line(fields);
}

std::optional<TDateTime> Time(const std::string& text) {
    return ParseDateTime(text);
}

// The fields of a line whose check value holds; nothing for a damaged line.
std::optional<std::vector<std::string>> Fields(std::string_view line) {
    // The last TAB separates the check value. A line with no TAB, or whose stored value differs
    // from the CRC of everything before it, counts as damaged before any field is decoded.
    const std::size_t lastTab = line.rfind('\t');
    if (lastTab == std::string_view::npos ||
        Hex8(Crc32(line.substr(0, lastTab))) != line.substr(lastTab + 1)) {
        return std::nullopt;
    }
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        // The last tab cannot be passed, so the final field ends there; the loop stops once the
        // field that ends at the last TAB has been added.
        const auto field = Decode(line.substr(start, std::min(tab, lastTab) - start));
        if (!field) {
            return std::nullopt;
        }
        fields.push_back(*field);
        if (tab == lastTab) {
            return fields;
        }
        start = tab + 1;
    }
}

// Expects at least two fields, which Load ensures. The name, the field count and every number and
// time must all hold, and IsCopy must be exactly "0" or "1", or the line is rejected.
std::optional<TSpoolEntry> EntryOf(const std::vector<std::string>& f) {
    TSpoolEntry e;
    const auto id = SpoolNumber<std::uint64_t>(f[1]);
    if (!id) {
        return std::nullopt;
    }
    e.Id = *id;
    if ((f[0] == "SetLastCheckInTime" || f[0] == "AddRoom") && f.size() == 4) {
        e.Operation = f[0] == "AddRoom" ? TSpoolOperation::AddRoom : TSpoolOperation::SetLastCheckInTime;
        e.RoomNo = f[2];
        const auto time = Time(f[3]);
        if (!time) {
            return std::nullopt;
        }
        e.LastCheckInTime = *time;
        return e;
    }
    if (f[0] == "AddIssueCardRecord" && f.size() == 12) {
        e.Operation = TSpoolOperation::AddIssueCardRecord;
        e.RegisterId = f[2];
        e.CardNo = f[3];
        e.RoomNo = f[4];
        const auto cardType = SpoolNumber<std::int32_t>(f[5]);
        const auto last = Time(f[6]), in = Time(f[7]), out = Time(f[8]), at = Time(f[11]);
        if (!cardType || !last || !in || !out || !at || (f[9] != "0" && f[9] != "1")) {
            return std::nullopt;
        }
        e.CardType = *cardType;
        e.LastCheckInTime = *last;
        e.CheckInTime = *in;
        e.CheckOutTime = *out;
        e.IsCopy = f[9] == "1";
        e.GuestName = f[10];
        e.OpratingTime = *at;
        return e;
    }
    return std::nullopt;
}

} // namespace

std::string SpoolTimeText(TDateTime value) {
    return FormatDateTime(TimePattern, value);
}

// Rounds a time to the second by printing it in the spool's pattern and parsing it back; text that
// does not parse gives 0.
TDateTime SpoolTime(TDateTime value) {
    return Time(SpoolTimeText(value)).value_or(0);
}

std::string SpoolLine(const std::vector<std::string>& fields) {
    return Line(fields);
}

std::optional<std::vector<std::string>> SpoolLineFields(std::string_view line) {
    return Fields(line);
}

TStoreSpool::TStoreSpool(std::string fileName) : FFileName(std::move(fileName)) {
    Load();
}

// A missing file (ENOENT) simply means nothing waits. Any other open error marks the file
// unreadable, so every later write is refused.
void TStoreSpool::Load() {
    const int fd = ::open(FFileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error != ENOENT) {
            // What it holds must not be overwritten: the file is left alone while this run lasts.
            Fail("cannot read", error);
            FUnreadable = FLastError;
            FOnDisk = false;
        }
        return;
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal is retried; an end of file or any other error stops
        // reading what is there.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);

    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string_view line(text.data() + start, end - start);
        // Lines are applied in file order: an entry line queues it, a later Replaying line sets
        // its RowsBefore, and a later Done line removes it. A Done whose id is not queued is
        // ignored, while a Replaying for an unknown id counts as damaged.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const auto fields = Fields(line);
        if (!fields || fields->size() < 2) {
            ++FDamagedLines;
            continue;
        }
        const auto id = SpoolNumber<std::uint64_t>((*fields)[1]);
        const auto byId = [&](std::uint64_t wanted) {
            return std::find_if(FEntries.begin(), FEntries.end(),
                                [&](const TSpoolEntry& e) { return e.Id == wanted; });
        };
        if ((*fields)[0] == "Done" && id && fields->size() == 2) {
            if (const auto at = byId(*id); at != FEntries.end()) {
                FEntries.erase(at);
            }
        } else if ((*fields)[0] == "Replaying" && id && fields->size() == 3) {
            const auto rows = SpoolNumber<std::int64_t>((*fields)[2]);
            const auto at = byId(*id);
            if (rows && at != FEntries.end()) {
                at->RowsBefore = *rows;
            } else {
                ++FDamagedLines;
            }
        } else if (auto entry = EntryOf(*fields)) {
            entry->InFile = true;
            // Keeps new ids above every id loaded, so Done and Replaying lines can never name the
            // wrong entry.
            FNextId = std::max(FNextId, entry->Id + 1);
            FEntries.push_back(std::move(*entry));
        } else {
            ++FDamagedLines;
        }
    }
    if (start < text.size()) {
        // A line cut short by a crash: cut it off so that the next line starts clean.
        if (::truncate(FFileName.c_str(), static_cast<off_t>(start)) != 0) {
            // Clearing FOnDisk makes the next Append rewrite the whole file through Persist.
            Fail("cannot cut a damaged line from", errno);
            FOnDisk = false;
        }
    }
}

// Always returns false, so callers can return its result directly.
bool TStoreSpool::Fail(const std::string& what, int error) {
    FLastError = what + " " + FFileName + ": " + std::strerror(error);
    return false;
}

// The stat before opening tells whether this call creates the file, and so whether the folder must
// be synced afterwards to keep the new name.
bool TStoreSpool::AppendLine(const std::string& line) {
    if (!FUnreadable.empty()) {
        FLastError = FUnreadable;
        return false;
    }
    struct stat st {};
    const bool existed = ::stat(FFileName.c_str(), &st) == 0;
    // Guest names are in it: readable by the owner only.
    const int fd = ::open(FFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return Fail("cannot open", errno);
    }
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        const int error = errno;
        ::close(fd);
        return Fail("cannot examine", error);
    }
    // An empty file, whether new or emptied by Persist, gets the header first.
    const std::string bytes = before.st_size == 0 ? Header + line : line;
    const int error = WriteDurably(fd, bytes);
    // A failed write is cut back to the size the file had before; the newline below is written
    // only when that truncation fails too.
    if (error != 0 && ::ftruncate(fd, before.st_size) != 0) {
        // Half a line stays: end it, so that it reads as one damaged line and the next starts clean.
        [[maybe_unused]] const ssize_t n = ::write(fd, "\n", 1);
    }
    ::close(fd);
    if (error != 0) {
        return Fail("cannot write", error);
    }
    if (!existed) {
        SyncFolderOf(FFileName);
    }
    return true;
}

// The id is taken even when the file later refuses the entry. When the file already misses
// entries, Persist rewrites them all together with this one; only when that fails is this single
// line appended.
bool TStoreSpool::Append(TSpoolEntry entry) {
    entry.Id = FNextId++;
    // The spool answers as the store would: to the second.
    for (TDateTime* time :
         {&entry.LastCheckInTime, &entry.CheckInTime, &entry.CheckOutTime, &entry.OpratingTime}) {
        *time = SpoolTime(*time);
    }
    entry.RowsBefore.reset();
    entry.InFile = false;
    FEntries.push_back(std::move(entry));
    if (!FOnDisk && Persist()) {
        return true;
    }
    TSpoolEntry& added = FEntries.back();
    added.InFile = AppendLine(EntryLine(added));
    if (!added.InFile) {
        // The file now misses this entry, so a later Persist rewrites it.
        FOnDisk = false;
    }
    return added.InFile;
}

// Expects a queued front entry. Its RowsBefore is set only once the Replaying line is in the file,
// or right away when the entry never reached the file.
bool TStoreSpool::MarkReplaying(std::int64_t rowsBefore) {
    TSpoolEntry& front = FEntries.front();
    if (front.InFile &&
        !AppendLine(Line({"Replaying", std::to_string(front.Id), std::to_string(rowsBefore)}))) {
        return false;
    }
    front.RowsBefore = rowsBefore;
    return true;
}

// The front is copied before it is popped because its id and InFile are still needed for the Done
// line; the entry leaves memory even when that line cannot be written.
bool TStoreSpool::PopFront() {
    const TSpoolEntry front = FEntries.front();
    FEntries.pop_front();
    if (FEntries.empty()) {
        FOnDisk = false; // nothing waits: Persist removes the file
        return Persist();
    }
    if (front.InFile && !AppendLine(Line({"Done", std::to_string(front.Id)}))) {
        // A replay after a crash would find the record already stored (Replaying) or set the same room time.
        FOnDisk = false;
        return false;
    }
    return true;
}

// Does nothing while the file holds every queued entry.
bool TStoreSpool::Persist() {
    if (FOnDisk) {
        return true;
    }
    if (!FUnreadable.empty()) {
        FLastError = FUnreadable;
        return false;
    }
    if (FEntries.empty()) {
        // A file that is already gone counts as removed.
        if (::unlink(FFileName.c_str()) == 0 || errno == ENOENT) {
            SyncFolderOf(FFileName);
            FOnDisk = true;
            return true;
        }
        // A folder that takes no removal may still take an empty file.
        if (::truncate(FFileName.c_str(), 0) == 0) {
            FOnDisk = true;
            return true;
        }
        return Fail("cannot empty", errno);
    }
    // Rebuilds the file only from what is queued, so no Done lines are needed, and each entry's
    // Replaying line follows it as Load expects.
    std::string text = Header;
    for (const TSpoolEntry& entry : FEntries) {
        text += EntryLine(entry);
        if (entry.RowsBefore) {
            text += Line({"Replaying", std::to_string(entry.Id), std::to_string(*entry.RowsBefore)});
        }
    }
    // Written beside the file and renamed over it, so that the file is always whole.
    if (const int error = ReplaceFileDurably(FFileName, text, 0600); error != 0) {
        return Fail("cannot write", error);
    }
    for (TSpoolEntry& entry : FEntries) {
        entry.InFile = true;
    }
    FOnDisk = true;
    return true;
}

// False for an empty spool.
bool TStoreSpool::Holds(const std::function<bool(const TSpoolEntry&)>& match) const {
    return std::any_of(FEntries.begin(), FEntries.end(), match);
}

// Searches from the newest entry, so the most recently queued SetLastCheckInTime or AddRoom for
// the room wins; issue records are skipped.
std::optional<TDateTime> TStoreSpool::LatestRoomTime(const std::string& roomNo) const {
    for (auto at = FEntries.rbegin(); at != FEntries.rend(); ++at) {
        if (at->Operation != TSpoolOperation::AddIssueCardRecord && at->RoomNo == roomNo) {
            return at->LastCheckInTime;
        }
    }
    return std::nullopt;
}
