// SPDX-License-Identifier: Apache-2.0
#include "settings/SettingReaderUnit.h"

#include "base/JournalUnit.h"
#include "base/NumberTextUnit.h"
#include "base/TextUnit.h"
#include "log/LogFileUnit.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// For example "[SysOption] PoolSize=abc".
std::string KeyText(std::string_view section, std::string_view key, std::string_view value) {
    std::string text = "[";
    text.append(section).append("] ").append(key).append("=").append(value);
    return text;
}

// The fallback of each key and value is told once per process.
bool FirstTelling(const std::string& line) {
    // One set shared by every reader, under a mutex so concurrent readers can use it. The line
    // includes the value and the default, so the same key with a different bad value is told
    // again. insert().second is true only the first time.
    static std::mutex lock;
    static std::set<std::string> told;
    const std::lock_guard guard(lock);
    return told.insert(line).second;
}

} // namespace

ESettingError::ESettingError(std::string_view section, std::string_view key, std::string_view value,
                             std::string_view why)
    : std::runtime_error(KeyText(section, key, value) + ": " + std::string(why)) {}

// Under Strict nothing is logged here; the exception carries the whole text to the caller.
void TSettingReader::Unusable(std::string_view section, std::string_view key, const std::string& value,
                              std::string_view why, const std::string& def) const {
    if (FRule == TSettingRule::Strict) {
        throw ESettingError(section, key, value, why);
    }
    // For example "Option.ini: [DoorlockOption] LLock=yes: not a whole number; the default 0 is
    // used".
    const std::string line = "Option.ini: " + KeyText(section, key, value) + ": " + std::string(why) +
                             "; the default " + def + " is used";
    if (FirstTelling(line)) {
        WriteStderrLine(TLinePriority::Warning, line);
        WriteLog(line);
    }
}

std::string TSettingReader::Text(std::string_view section, std::string_view key, std::string_view def) const {
    return FIni.ReadString(section, key, def);
}

std::int32_t TSettingReader::Integer(std::string_view section, std::string_view key, std::int32_t def,
                                     std::int32_t min, std::int32_t max) const {
    // Read as text with an empty default, so an absent key and an empty value both return def
    // without any check.
    const std::string text = FIni.ReadString(section, key, "");
    if (text.empty()) {
        return def;
    }
    std::int32_t value = def;
    if (!TryParseIniInteger(text, value)) {
        Unusable(section, key, text, "not a whole number", std::to_string(def));
        return def;
    }
    // The range is checked only after a successful parse. DbMaxSessions=0 with limits 1 to 1000
    // gives "not within 1 to 1000".
    if (value < min || value > max) {
        Unusable(section, key, text, "not within " + std::to_string(min) + " to " + std::to_string(max),
                 std::to_string(def));
        return def;
    }
    return value;
}

bool TSettingReader::Switch(std::string_view section, std::string_view key, bool def) const {
    // Reuses Integer over the full range: "2" is on, "0" is off, and "yes" is unusable, giving the
    // default.
    return Integer(section, key, def ? 1 : 0) != 0;
}

std::string SettingsFileProblem(const std::string& fileName) {
    // Non-blocking, so that a FIFO in the file's place cannot hang a reload.
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // errno is read straight after the failed open, before any other call can change it.
        return errno == ENOENT ? "missing" : std::string("unreadable: ") + std::strerror(errno);
    }
    struct stat st {};
    std::string problem;
    std::string content;
    // A directory or device is refused. The read loop below is then skipped, but the descriptor is
    // still closed.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = "unreadable: not a regular file";
    }
    char buffer[8192];
    while (problem.empty()) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried, not reported.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            problem = std::string("unreadable: ") + std::strerror(errno);
        }
        // A count of 0 is end of file. After a failed read the problem is already set, so the loop
        // ends either way.
        if (got <= 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!problem.empty()) {
        return problem;
    }
    // A file without any section (no bytes, or only blanks and comments) holds no settings.
    std::size_t start = content.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0; // a UTF-8 byte-order mark

    // Each line is trimmed; the first one starting with '[' counts as a section. A file of only
    // blank lines and "; comment" lines gives "empty". Past the last newline, start moves beyond
    // the size and the loop ends.
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        end = end == std::string::npos ? content.size() : end;
        const std::string line = Trim(std::string_view(content).substr(start, end - start));
        if (!line.empty() && line.front() == '[') {
            return {};
        }
        start = end + 1;
    }
    return "empty";
}
