// SPDX-License-Identifier: Apache-2.0
#include "settings/IniFileUnit.h"

#include "base/FileWriteUnit.h"
#include "base/NumberTextUnit.h"
#include "base/TextUnit.h"
#include "log/LogFileUnit.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t MaxValueBytes = MaxIniValueBytes;
constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";

struct TIniLines {
    bool Bom = false;                  // a leading UTF-8 byte-order mark, written back as it was
    std::vector<std::string> Lines;    // without their line ends
    std::vector<std::string> Ends;     // each line's own end, so untouched lines stay byte for byte
    std::string_view LineEnd = "\r\n"; // for added lines
};

enum class TReadResult { Read, Missing, Failed };

// The whole file; Missing only when it does not exist, Failed for any other
// reason it cannot be read (no permission, not a regular file, an I/O error).
TReadResult ReadWholeFile(const std::string& fileName, std::string& content) {
    content.clear();
    // Non-blocking, so that a FIFO in the file's place cannot hang the caller.
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return errno == ENOENT ? TReadResult::Missing : TReadResult::Failed;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[8192];
    while (ok) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!ok) {
        content.clear();
    }
    return ok ? TReadResult::Read : TReadResult::Failed;
}

TIniLines SplitLines(std::string_view text) {
    TIniLines result;
    if (text.substr(0, Utf8Bom.size()) == Utf8Bom) {
        result.Bom = true;
        text.remove_prefix(Utf8Bom.size());
    }
    bool anyEnd = false;
    bool anyCrLf = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            result.Lines.emplace_back(text.substr(pos));
            result.Ends.emplace_back();
            break;
        }
        std::size_t stop = end > pos && text[end - 1] == '\r' ? end - 1 : end;
        result.Lines.emplace_back(text.substr(pos, stop - pos));
        result.Ends.emplace_back(text.substr(stop, end + 1 - stop));
        anyEnd = true;
        anyCrLf = anyCrLf || stop != end;
        pos = end + 1;
    }
    // Added lines end with CR LF as Windows writes them, unless every line of the file ends with LF alone.
    if (anyEnd && !anyCrLf) {
        result.LineEnd = "\n";
    }
    return result;
}

// The section name of a header line, or nothing.
bool SectionName(const std::string& line, std::string& name) {
    const std::string trimmed = Trim(line);
    if (trimmed.size() < 2 || trimmed.front() != '[') {
        return false;
    }
    const std::size_t close = trimmed.find(']');
    if (close == std::string::npos) {
        return false;
    }
    name = Trim(std::string_view(trimmed).substr(1, close - 1));
    return true;
}

bool KeyOfLine(const std::string& line, std::string_view key, std::string* value) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    if (!SameTextAscii(Trim(std::string_view(line).substr(0, eq)), Trim(key))) {
        return false;
    }
    if (value != nullptr) {
        // A value ends at a NUL, as the C string a private-profile reader hands out does.
        std::string_view text = std::string_view(line).substr(eq + 1);
        text = text.substr(0, text.find('\0'));
        *value = Trim(text);
    }
    return true;
}

// A line that holds a key: neither blank nor a comment.
bool IsKeyLine(const std::string& line) {
    const std::string trimmed = Trim(line);
    return !trimmed.empty() && trimmed.front() != ';';
}

struct TKeyPlace {
    int SectionLine = -1; // header line of the first matching section
    int KeyLine = -1;
    int LastKeyLine = -1; // last key line of that section, or its header; a new key goes after it
};

TKeyPlace FindKey(const TIniLines& ini, std::string_view section, std::string_view key, std::string* value) {
    TKeyPlace place;
    bool inSection = false;
    for (int i = 0; i < static_cast<int>(ini.Lines.size()); ++i) {
        std::string name;
        if (SectionName(ini.Lines[i], name)) {
            if (inSection) {
                break;
            }
            if (place.SectionLine < 0 && SameTextAscii(name, Trim(section))) {
                inSection = true;
                place.SectionLine = place.LastKeyLine = i;
            }
            continue;
        }
        if (!inSection) {
            continue;
        }
        if (IsKeyLine(ini.Lines[i])) {
            place.LastKeyLine = i;
        }
        if (place.KeyLine < 0 && KeyOfLine(ini.Lines[i], key, value)) {
            place.KeyLine = i;
        }
    }
    return place;
}

TIniLines ReadLines(const std::string& fileName) {
    std::string content;
    ReadWholeFile(fileName, content); // a missing or unreadable file reads as empty
    return SplitLines(content);
}

// Cuts at most MaxValueBytes. A UTF-8 character cut in two goes whole: the cut
// backs off to its lead byte, at most three bytes, so that bytes that are not
// UTF-8 are cut right at the limit.
std::string LimitValue(std::string value) {
    if (value.size() <= MaxValueBytes) {
        return value;
    }
    std::size_t cut = MaxValueBytes;
    for (std::size_t back = 1; back <= 3; ++back) {
        const auto c = static_cast<unsigned char>(value[MaxValueBytes - back]);
        if ((c & 0xC0) == 0x80) {
            continue;
        }
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (length > back) {
            cut = MaxValueBytes - back;
        }
        break;
    }
    value.resize(cut);
    return value;
}

// The file a path names after following its symbolic links, so that a linked
// file is updated where it lives and the link stays a link. A dangling link
// names the file to create; a loop is left to fail at open.
std::string ResolveLinks(std::string path) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            break;
        }
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
            break;
        }
        target.resize(static_cast<std::size_t>(length));
        const std::size_t slash = path.rfind('/');
        path =
            target.front() == '/' || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
    }
    return path;
}

// An exclusive advisory lock on the file's folder for one read-modify-write.
// flock on a descriptor of its own serialises threads of this process as well
// as other programs, and the folder outlives every rename of the file in it.
// Where the folder cannot be opened or locked the write goes on unlocked.
class TFolderLock {
public:
    explicit TFolderLock(const std::string& folder)
        : FFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (FFd >= 0) {
            while (::flock(FFd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~TFolderLock() {
        if (FFd >= 0) {
            ::close(FFd); // releases the lock
        }
    }
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;

private:
    int FFd;
};

// Replaces the file as a whole through a temporary file, so a crash never leaves
// half a settings file. Where the folder takes no new file but the file itself is
// writable, the file is rewritten in place, as the private-profile functions do.
bool ReplaceFile(const std::string& fileName, const std::string& content, bool exists) {
    struct stat st {};
    if (exists) {
        if (::stat(fileName.c_str(), &st) != 0 || ::access(fileName.c_str(), W_OK) != 0) {
            return false;
        }
    }
    // The replacement keeps the file's mode and, where allowed, its owner.
    const int error = ReplaceFileDurably(fileName, content, 0644, exists ? &st : nullptr);
    if (error == 0) {
        return true;
    }
    if (!exists || (error != EACCES && error != EPERM)) {
        return false;
    }
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = WriteDurably(fd, content) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok;
}

} // namespace

EIniWriteError::EIniWriteError(const std::string& fileName)
    : std::runtime_error("Unable to write to " + fileName) {}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
    std::string value;
    if (FindKey(ReadLines(FFileName), section, key, &value).KeyLine < 0) {
        return std::string(def);
    }
    return LimitValue(std::move(value));
}

bool TIniFile::SectionExists(std::string_view section) const {
    return FindKey(ReadLines(FFileName), section, {}, nullptr).SectionLine >= 0;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
    return FindKey(ReadLines(FFileName), section, key, nullptr).KeyLine >= 0;
}

std::int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, std::int32_t def) const {
    std::int32_t value = def;
    return TryParseIniInteger(ReadString(section, key, ""), value) ? value : def;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

std::vector<std::pair<std::string, std::string>> TIniFile::ReadSection(std::string_view section) const {
    const TIniLines ini = ReadLines(FFileName);
    std::vector<std::pair<std::string, std::string>> keys;
    const TKeyPlace place = FindKey(ini, section, {}, nullptr);
    if (place.SectionLine < 0) {
        return keys;
    }
    for (int i = place.SectionLine + 1; i <= place.LastKeyLine; ++i) {
        const std::string& line = ini.Lines[i];
        const std::size_t eq = line.find('=');
        if (!IsKeyLine(line) || eq == std::string::npos) {
            continue;
        }
        std::string key = Trim(std::string_view(line).substr(0, eq));
        std::string value;
        if (key.empty() || !KeyOfLine(line, key, &value)) {
            continue;
        }
        keys.emplace_back(std::move(key), LimitValue(std::move(value)));
    }
    return keys;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) const {
    const std::string target = ResolveLinks(FFileName);
    const TFolderLock folder(FolderOf(target));
    std::string original;
    const TReadResult read = ReadWholeFile(target, original);
    // Only a file that does not exist may be created: one that cannot be read would lose every other key.
    if (read == TReadResult::Failed) {
        throw EIniWriteError(FFileName);
    }
    TIniLines ini = SplitLines(original);
    const TKeyPlace place = FindKey(ini, section, key, nullptr);
    // Only a value is replaced: a key already in the file keeps its spelling there.
    std::string line =
        place.KeyLine >= 0
            ? Trim(std::string_view(ini.Lines[place.KeyLine]).substr(0, ini.Lines[place.KeyLine].find('=')))
            : Trim(key);
    line.append("=").append(value);
    if (place.KeyLine >= 0) {
        ini.Lines[place.KeyLine] = std::move(line);
    } else if (place.SectionLine >= 0) {
        const int at = place.LastKeyLine + 1;
        std::string end(ini.LineEnd);
        if (ini.Ends[at - 1].empty()) { // the file's last line, without an end: the new line becomes last
            std::swap(end, ini.Ends[at - 1]);
        }
        ini.Lines.insert(ini.Lines.begin() + at, std::move(line));
        ini.Ends.insert(ini.Ends.begin() + at, std::move(end));
    } else {
        if (!ini.Ends.empty() && ini.Ends.back().empty()) {
            ini.Ends.back() = std::string(ini.LineEnd);
        }
        std::string header = "[";
        header.append(Trim(section)).append("]");
        ini.Lines.push_back(std::move(header));
        ini.Ends.emplace_back(ini.LineEnd);
        ini.Lines.push_back(std::move(line));
        ini.Ends.emplace_back(ini.LineEnd);
    }
    std::string content;
    if (ini.Bom) {
        content.append(Utf8Bom);
    }
    for (std::size_t i = 0; i < ini.Lines.size(); ++i) {
        content.append(ini.Lines[i]).append(ini.Ends[i]);
    }
    if (!ReplaceFile(target, content, read == TReadResult::Read)) {
        throw EIniWriteError(FFileName);
    }
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) const {
    WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) const {
    WriteString(section, key, value ? "1" : "0");
}

std::string ReadDeviceString(const TIniFile& ini, std::string_view section, std::string_view key) {
    TTextRepair repair = TTextRepair::None;
    std::string text = DeviceTextToSystem(ini.ReadString(section, key, ""), repair);
    if (repair != TTextRepair::None) {
        std::string line =
            ini.FileName() + " [" + std::string(section) + "] " + std::string(key) + ": not UTF-8, ";
        line += repair == TTextRepair::Gb18030 ? "read as GB18030" : "invalid bytes replaced by U+FFFD";
        WriteLog(line);
    }
    return text;
}
