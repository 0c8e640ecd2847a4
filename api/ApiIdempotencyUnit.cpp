// SPDX-License-Identifier: Apache-2.0
#include "api/ApiIdempotencyUnit.h"

#include "base/FileWriteUnit.h"
#include "base/OperatorAlarmUnit.h"
#include "log/LogFileUnit.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace {

using TJson = nlohmann::json;
using TClock = std::chrono::system_clock;

std::int64_t Seconds(TClock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// For example, 200, 404 and 422 are kept and replayed. A 409 or any 5xx is dropped, so the same
// key runs again.
bool Kept(const THttpAnswer& answer) {
    return answer.Status != 409 && answer.Status < 500;
}

std::string EntryLine(const std::string& key, const std::string& fingerprint, TClock::time_point time,
                      const THttpAnswer& answer) {
    TJson headers = TJson::array();
    for (const auto& [name, value] : answer.Headers) {
        headers.push_back({name, value});
    }
    const TJson line = {{"key", key},
                        {"fingerprint", fingerprint},
                        {"time", Seconds(time)},
                        {"status", answer.Status},
                        {"contentType", answer.ContentType},
                        {"headers", headers},
                        {"body", answer.Body}};
    return line.dump() + "\n";
}

} // namespace

TApiIdempotency::TApiIdempotency(std::string fileName) : FFileName(std::move(fileName)) {
    std::ifstream file(FFileName);
    std::string line;
    const auto oldest = TClock::now() - KeepFor;
    // A key on a later line overwrites an earlier one, so the last line for a key wins. Entries
    // older than KeepFor are read but not kept.
    while (std::getline(file, line)) {
        try {
            const TJson entry = TJson::parse(line);
            TEntry kept;
            kept.Fingerprint = entry.at("fingerprint").get<std::string>();
            kept.Time = TClock::time_point(std::chrono::seconds(entry.at("time").get<std::int64_t>()));
            kept.Answer.Status = entry.at("status").get<int>();
            kept.Answer.ContentType = entry.at("contentType").get<std::string>();
            for (const TJson& header : entry.at("headers")) {
                kept.Answer.Headers.emplace_back(header.at(0).get<std::string>(),
                                                 header.at(1).get<std::string>());
            }
            kept.Answer.Body = entry.at("body").get<std::string>();
            if (kept.Time >= oldest) {
                FEntries[entry.at("key").get<std::string>()] = std::move(kept);
            }
        } catch (const TJson::exception&) {
            // A line cut by a crash: the entries before it stand.
        }
    }
    // Rewriting compacts the file down to the loaded, unexpired entries. A failure is reported,
    // and the old file stays in use.
    Reported(Rewrite());
}

TApiIdempotency::TClaimResult TApiIdempotency::Claim(const std::string& key, const std::string& fingerprint) {
    std::unique_lock lock(FLock);
    // Each pass looks again after a wakeup. A Finish that dropped the answer, or an Abandon,
    // erases the key, so a waiter then claims it and runs. A kept answer is replayed, and a
    // different fingerprint is refused.
    for (;;) {
        const auto found = FEntries.find(key);
        // An entry older than KeepFor counts as absent, so a key reused after 24 hours starts a
        // new run.
        if (found == FEntries.end() || found->second.Time < TClock::now() - KeepFor) {
            // The entry is marked running with an empty answer. Rewrite skips it until Finish
            // stores the answer.
            FEntries[key] = TEntry{fingerprint, TClock::now(), true, {}};
            return {TClaim::Run, {}};
        }
        if (found->second.Fingerprint != fingerprint) {
            return {TClaim::Mismatch, {}};
        }
        if (!found->second.Running) {
            return {TClaim::Replay, found->second.Answer};
        }
        FFinished.wait(lock);
    }
}

void TApiIdempotency::Finish(const std::string& key, const THttpAnswer& answer) {
    {
        const std::lock_guard lock(FLock);
        const auto found = FEntries.find(key);
        // A key no longer in the map, for example one abandoned meanwhile, is left alone.
        if (found == FEntries.end()) {
            return;
        }
        if (!Kept(answer)) {
            FEntries.erase(found);
        } else {
            found->second.Running = false;
            found->second.Answer = answer;
            // Kept in memory also when the file refuses it: a retry before a restart gets the answer.
            Reported(Append(key, found->second));
        }
    }
    // Waiters are woken after the lock is released, so they can take it at once.
    FFinished.notify_all();
}

void TApiIdempotency::Abandon(const std::string& key) {
    {
        const std::lock_guard lock(FLock);
        FEntries.erase(key);
    }
    FFinished.notify_all();
}

int TApiIdempotency::Append(const std::string& key, const TEntry& entry) const {
    // O_APPEND adds each entry at the end of the file. O_CREAT with 0600 makes a missing file
    // readable by its owner only.
    const int fd = ::open(FFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno;
    }
    int error = WriteDurably(fd, EntryLine(key, entry.Fingerprint, entry.Time, entry.Answer));
    // A close error is reported only when the write itself succeeded, so the first errno is the
    // one kept.
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

int TApiIdempotency::Rewrite() const {
    std::string text;
    for (const auto& [key, entry] : FEntries) {
        // Running entries are left out, because they have no answer yet.
        if (!entry.Running) {
            text += EntryLine(key, entry.Fingerprint, entry.Time, entry.Answer);
        }
    }
    // On failure the old file stays and appends go on.
    return ReplaceFileDurably(FFileName, text, 0600);
}

void TApiIdempotency::Reported(int error) const {
    // Each successful write clears the alarm, so the first success after a failure lowers it.
    if (error == 0) {
        ClearOperatorAlarm(WriteAlarm, "API幂等记录恢复写入: " + FFileName);
        return;
    }
    const std::string text = "API幂等记录无法写入: " + FFileName + ": " + std::strerror(error);
    WriteLog(text);
    RaiseOperatorAlarm(WriteAlarm, text);
}
