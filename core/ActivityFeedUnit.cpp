// SPDX-License-Identifier: Apache-2.0
#include "core/ActivityFeedUnit.h"

#include "base/DateTimeUnit.h"
#include "base/FileWriteUnit.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

namespace {

// The whole days of a time, rounded down: times of 45000.1 and 45000.9 both give day 45000, which
// is how the feed tells today's rows from those of earlier days.
int DayOf(TDateTime time) {
    return static_cast<int>(std::floor(time));
}

// A line of the file: the record's fields separated by tabs, each with its
// backslashes, tabs and line ends escaped.
constexpr std::size_t FileFields = 10;

// Each tab, line end and backslash in a field becomes a backslash and a letter, so a raw tab in
// the line is always a separator and a raw line end always ends the line. For example, a field
// a<tab>b is appended as a, backslash, t, b. The backslash itself is escaped so that Unescaped can
// read every field back exactly.
void AppendEscaped(std::string& line, std::string_view field) {
    for (const char c : field) {
        switch (c) {
        case '\\':
            line += "\\\\";
            break;
        case '\t':
            line += "\\t";
            break;
        case '\n':
            line += "\\n";
            break;
        case '\r':
            line += "\\r";
            break;
        default:
            line += c;
        }
    }
}

// The inverse of AppendEscaped. It gives nullopt for a lone backslash at the end or for any escape
// other than the four written, so a damaged line is rejected rather than misread.
std::optional<std::string> Unescaped(std::string_view field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            text += field[i];
            continue;
        }
        // The backslash was the field's last character, with nothing after it to escape.
        if (++i == field.size()) {
            return std::nullopt;
        }
        switch (field[i]) {
        case '\\':
            text += '\\';
            break;
        case 't':
            text += '\t';
            break;
        case 'n':
            text += '\n';
            break;
        case 'r':
            text += '\r';
            break;
        default:
            return std::nullopt;
        }
    }
    return text;
}

// The whole text must be the number: "12x" fails because end stops short of the text's end, and
// the empty text also fails.
template <class T> std::optional<T> Number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::string ActivityLineOf(const TActivityRecord& record) {
    char time[32];
    // Seventeen significant digits are enough for any double to read back unchanged through
    // strtod, so a row's time survives the file.
    std::snprintf(time, sizeof time, "%.17g", record.Time);
    const std::string fields[FileFields] = {time,
                                            record.Peer,
                                            record.RequestType,
                                            record.Room,
                                            record.Succeeded ? "1" : "0",
                                            record.Result,
                                            record.CardNo,
                                            std::to_string(record.DurationMs),
                                            record.Reason,
                                            std::to_string(record.CardsIssued)};
    std::string line;
    for (const std::string& field : fields) {
        // The fields are compared by address, so only the first field has no tab before it.
        if (&field != &fields[0]) {
            line += '\t';
        }
        AppendEscaped(line, field);
    }
    line += '\n';
    return line;
}

// Splits the line at every raw tab, which can only be a separator, and unescapes each piece. The
// pieces are matched to the fields by position, in the order ActivityLineOf writes them.
std::optional<TActivityRecord> ActivityRecordOf(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        // With no further tab, the substring runs to the line's end and becomes the last field.
        const std::optional<std::string> field = Unescaped(
            line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (!field) {
            return std::nullopt;
        }
        fields.push_back(*field);
        if (tab == std::string_view::npos) {
            break;
        }
        start = tab + 1;
    }
    // A line with exactly nine tabs gives the ten fields. The success flag must be exactly "0" or
    // "1".
    if (fields.size() != FileFields || (fields[4] != "0" && fields[4] != "1")) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double time = std::strtod(fields[0].c_str(), &end);
    const std::optional<std::int64_t> duration = Number<std::int64_t>(fields[7]);
    const std::optional<int> cards = Number<int>(fields[9]);
    // The time must be non-empty, wholly consumed by strtod and finite, so text such as "inf" or
    // "nan" is rejected.
    if (fields[0].empty() || end != fields[0].c_str() + fields[0].size() || !std::isfinite(time) ||
        !duration || !cards) {
        return std::nullopt;
    }
    TActivityRecord record;
    record.Time = time;
    record.Peer = fields[1];
    record.RequestType = fields[2];
    record.Room = fields[3];
    record.Succeeded = fields[4] == "1";
    record.Result = fields[5];
    record.CardNo = fields[6];
    record.DurationMs = *duration;
    record.Reason = fields[8];
    record.CardsIssued = *cards;
    return record;
}

// The XML reader's descriptions of a request that is not XML.

TActivityFeed::TActivityFeed(std::string fileName, int limit)
    : FFileName(std::move(fileName)), FLimit(limit) {
    // With no file name, nothing is read and no writing thread starts. A file that cannot be
    // opened makes getline fail at once, which leaves no rows.
    if (!FFileName.empty()) {
        std::ifstream file(FFileName, std::ios::binary);
        const int today = DayOf(Now());
        std::string line;
        // Run writes the rows newest first, so reading stops after the newest Limit rows of today.
        while (static_cast<int>(FRows.size()) < FLimit && std::getline(file, line)) {
            const std::optional<TActivityRecord> record = ActivityRecordOf(line);
            // Rows of an earlier day are dropped, so a start after midnight begins with an empty
            // feed.
            if (record && DayOf(record->Time) == today) {
                FRows.push_back(*record);
            }
        }
        // When rows were read, the first pass of Run rewrites the file with just these rows.
        FDirty = !FRows.empty();
        // Only a feed that keeps its rows has anything to write.
        FThread = std::thread([this] { Run(); });
    }
}

// FStop is set under FLock so that the wait predicates in Run see it. Run then writes any pending
// rows before it returns.
TActivityFeed::~TActivityFeed() {
    {
        const std::lock_guard lock(FLock);
        FStop = true;
    }
    FWake.notify_one();
    // A feed without a file name has no thread to join.
    if (FThread.joinable()) {
        FThread.join(); // what waits is written first
    }
}

void TActivityFeed::SetListener(std::function<void(const TActivityRecord&)> listener) {
    const std::lock_guard lock(FListenerLock);
    FListener = std::move(listener);
}

// The newest row goes to the front. With Limit 1000, the 1001st row drops the oldest row from the
// back.
void TActivityFeed::Post(const TActivityRecord& record) {
    bool first = false;
    {
        const std::lock_guard lock(FLock);
        FRows.push_front(record);
        if (FRows.size() > static_cast<std::size_t>(FLimit)) {
            FRows.pop_back();
        }
        // first is true only when no write was already pending.
        first = !FDirty;
        FDirty = true;
    }
    // Only the first row of a batch wakes the writer: a burst costs no thread switch per row.
    if (first && !FFileName.empty()) {
        FWake.notify_one();
    }
    // The listener runs outside FLock, so it may call Rows without a deadlock. Holding
    // FListenerLock makes SetListener wait for a running call to finish.
    const std::lock_guard lock(FListenerLock);
    if (FListener) {
        FListener(record);
    }
}

std::vector<TActivityRecord> TActivityFeed::Rows() const {
    const std::lock_guard lock(FLock);
    // Returns a copy, made under the lock, so the caller's rows do not change while Post runs.
    return {FRows.begin(), FRows.end()};
}

void TActivityFeed::Run() {
    using TClock = std::chrono::steady_clock;
    // Starting from now means the first write is not held back.
    TClock::time_point nextSave = TClock::now();
    std::unique_lock lock(FLock);
    for (;;) {
        // Sleeps until there are rows to write or a stop is asked.
        FWake.wait(lock, [this] { return FStop || FDirty; });
        if (!FStop) {
            // At most one write a second: the rows of a busy second ride along.
            FWake.wait_until(lock, nextSave, [this] { return FStop; });
        }
        if (FDirty) {
            // Today is taken again at each write, so after midnight the rows of the day before are
            // left out of the file, although they stay in FRows.
            const int today = DayOf(Now());
            std::string text;
            for (const TActivityRecord& record : FRows) {
                if (DayOf(record.Time) == today) {
                    text += ActivityLineOf(record);
                }
            }
            // The flag is cleared before unlocking, so a Post made during the write sets it again
            // and causes another pass.
            FDirty = false;
            // The disk write happens without FLock, so Post never waits for the disk.
            lock.unlock();
            // The view's copy only: a failed write loses nothing the daily log has.
            ReplaceFileDurably(FFileName, text, 0644);
            lock.lock();
            nextSave = TClock::now() + std::chrono::milliseconds(SaveIntervalMs);
        }
        // After a stop, the loop ends only once nothing is pending. A row posted during the last
        // write causes one more pass, with no one-second wait.
        if (FStop && !FDirty) {
            return;
        }
    }
}
