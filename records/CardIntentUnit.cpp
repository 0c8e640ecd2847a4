// SPDX-License-Identifier: Apache-2.0
#include "records/CardIntentUnit.h"

#include "base/FileWriteUnit.h"
#include "log/LogFileUnit.h"
#include "records/StoreSpoolUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <unistd.h>
#include <utility>

namespace {

// The comment line that opens every rewritten file; Load skips any line starting with '#', so it
// never becomes an intent.
const char* const Header =
    "# Korvane card intents: cards about to be written, until their records are stored\n";

// Erase is written as "Erase" and every other kind as "Issue"; IntentOf accepts these two words
// only.
const char* KindName(TCardIntentKind kind) {
    return kind == TCardIntentKind::Erase ? "Erase" : "Issue";
}

// Twelve fields in the fixed order that IntentOf reads back by position: kind, id, time, room,
// register id, guest, card check-in time, check-in time, check-out time, copy flag ("1" or "0"),
// card number, door. The four times go through SpoolTimeText.
std::string IntentLine(const TCardIntent& i) {
    return SpoolLine({KindName(i.Kind), std::to_string(i.Id), SpoolTimeText(i.Time), i.RoomNo, i.RegisterId,
                      i.GuestName, SpoolTimeText(i.CardCheckInTime), SpoolTimeText(i.CheckInTime),
                      SpoolTimeText(i.CheckOutTime), i.IsCopy ? "1" : "0", std::to_string(i.CardNo), i.Door});
}

// Returns nothing when the line does not have exactly twelve fields, the kind or copy flag is not
// one of its two words, or the id, card number or any of the four times fails to parse. For
// example, a line cut short to eleven fields is rejected, and Load logs and skips it.
std::optional<TCardIntent> IntentOf(const std::vector<std::string>& f) {
    if (f.size() != 12 || (f[0] != "Issue" && f[0] != "Erase") || (f[9] != "0" && f[9] != "1")) {
        return std::nullopt;
    }
    const auto id = SpoolNumber<std::uint64_t>(f[1]);
    const auto cardNo = SpoolNumber<std::int64_t>(f[10]);
    const auto at = ParseDateTime(f[2]), card = ParseDateTime(f[6]), in = ParseDateTime(f[7]),
               out = ParseDateTime(f[8]);
    if (!id || !cardNo || !at || !card || !in || !out) {
        return std::nullopt;
    }
    return TCardIntent{.Id = *id,
                       .Kind = f[0] == "Erase" ? TCardIntentKind::Erase : TCardIntentKind::Issue,
                       .Time = *at,
                       .RoomNo = f[3],
                       .RegisterId = f[4],
                       .GuestName = f[5],
                       .CardCheckInTime = *card,
                       .CheckInTime = *in,
                       .CheckOutTime = *out,
                       .IsCopy = f[9] == "1",
                       .CardNo = *cardNo,
                       .Door = f[11]};
}

} // namespace

TCardIntentJournal::TCardIntentJournal(std::string fileName) : FFileName(std::move(fileName)) {
    Load();
}

// A missing file means no intent was left open. The whole file is read, and only text followed by
// '\n' forms a line.
void TCardIntentJournal::Load() {
    std::ifstream file(FFileName, std::ios::binary);
    if (!file) {
        return; // none yet
    }
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string_view line(text.data() + start, end - start);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const auto fields = SpoolLineFields(line);
        const auto intent = fields ? IntentOf(*fields) : std::nullopt;
        if (!intent) {
            WriteLog("Card intent journal: a damaged line was skipped (" + FFileName + ")");
            continue;
        }
        // Keeps new ids past every loaded one, so Begin never reuses an id from an earlier run.
        // For example, loaded ids 3 and 7 make the next id 8. A repeated id keeps its last line.
        FNextId = std::max(FNextId, intent->Id + 1);
        // The flag is set on every loaded intent: its operation belonged to an earlier run and can
        // no longer complete it.
        FOpen[intent->Id] = {*intent, true};
    }
}

// With no open intent, the file is removed and its folder synced; ENOENT means it was already gone
// and is not an error. Otherwise the file is rewritten whole: the header, then one line per open
// intent in ascending id order, since FOpen is an ordered map. A failure is only logged, and the
// in-memory map stays as it is.
void TCardIntentJournal::Persist() {
    int error = 0;
    if (FOpen.empty()) {
        if (::unlink(FFileName.c_str()) == 0) {
            SyncFolderOf(FFileName);
        } else if (errno != ENOENT) {
            error = errno;
        }
    } else {
        std::string text = Header;
        for (const auto& [id, open] : FOpen) {
            text += IntentLine(open.Intent);
        }
        error = ReplaceFileDurably(FFileName, text, 0600);
    }
    if (error != 0) {
        WriteLog("Card intent journal cannot be written: " + FFileName + ": " + std::strerror(error));
    }
}

// The four times pass through SpoolTime before the lock is taken. The id is drawn under the lock,
// so concurrent calls get distinct, increasing ids.
std::uint64_t TCardIntentJournal::Begin(TCardIntent intent) {
    for (TDateTime* time :
         {&intent.Time, &intent.CardCheckInTime, &intent.CheckInTime, &intent.CheckOutTime}) {
        *time = SpoolTime(*time);
    }
    const std::lock_guard lock(FLock);
    intent.Id = FNextId++;
    const std::uint64_t id = intent.Id;
    // A new intent is not an orphan. The file is rewritten before the id is returned, so the
    // intent is on disk before the caller touches the card.
    FOpen[id] = {std::move(intent), false};
    Persist();
    return id;
}

void TCardIntentJournal::Complete(std::uint64_t id) {
    const std::lock_guard lock(FLock);
    // An unknown or already completed id changes nothing and leaves the file untouched; removing
    // the last open intent deletes the file.
    if (FOpen.erase(id) != 0) {
        Persist();
    }
}

// Only the in-memory flag changes and the file is not rewritten. The file keeps no orphan flag,
// and Load marks every reloaded intent an orphan anyway.
void TCardIntentJournal::Abandon(std::uint64_t id) {
    const std::lock_guard lock(FLock);
    if (const auto at = FOpen.find(id); at != FOpen.end()) {
        at->second.Orphan = true;
    }
}

// Copies taken under the lock, in ascending id order.
std::vector<TCardIntent> TCardIntentJournal::Orphans() {
    const std::lock_guard lock(FLock);
    std::vector<TCardIntent> orphans;
    for (const auto& [id, open] : FOpen) {
        if (open.Orphan) {
            orphans.push_back(open.Intent);
        }
    }
    return orphans;
}

bool TCardIntentJournal::HasOrphans() {
    const std::lock_guard lock(FLock);
    for (const auto& [id, open] : FOpen) {
        if (open.Orphan) {
            return true;
        }
    }
    return false;
}
