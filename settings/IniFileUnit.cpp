#include "settings/IniFileUnit.h"

#include "shell/FileWriteUnit.h"
#include "shell/NumberTextUnit.h"
#include "shell/TextUnit.h"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t MaxValueBytes = 2047;

struct TIniLines {
    std::vector<std::string> Lines; // without their line ends
    std::vector<std::string> Ends;  // each line's own end, so untouched lines stay byte for byte
    std::string LineEnd = "\n";     // for added lines
};

std::string ReadWholeFile(const std::string& fileName, bool& exists) {
    std::ifstream in(fileName, std::ios::binary);
    exists = static_cast<bool>(in);
    if (!in)
        return {};
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

TIniLines SplitLines(const std::string& text) {
    TIniLines result;
    if (text.find("\r\n") != std::string::npos)
        result.LineEnd = "\r\n";
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            result.Lines.push_back(text.substr(pos));
            result.Ends.emplace_back();
            break;
        }
        std::size_t stop = end > pos && text[end - 1] == '\r' ? end - 1 : end;
        result.Lines.push_back(text.substr(pos, stop - pos));
        result.Ends.push_back(text.substr(stop, end + 1 - stop));
        pos = end + 1;
    }
    return result;
}

// The section name of a header line, or nothing.
bool SectionName(const std::string& line, std::string& name) {
    const std::string trimmed = Trim(line);
    if (trimmed.size() < 2 || trimmed.front() != '[')
        return false;
    const std::size_t close = trimmed.find(']');
    if (close == std::string::npos)
        return false;
    name = Trim(std::string_view(trimmed).substr(1, close - 1));
    return true;
}

bool KeyOfLine(const std::string& line, std::string_view key, std::string* value) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos)
        return false;
    if (!SameTextAscii(Trim(std::string_view(line).substr(0, eq)), Trim(key)))
        return false;
    if (value != nullptr)
        *value = Trim(std::string_view(line).substr(eq + 1));
    return true;
}

struct TKeyPlace {
    int SectionLine = -1; // header line of the first matching section
    int KeyLine = -1;
    int LastContentLine = -1; // last non-blank line of that section
};

TKeyPlace FindKey(const TIniLines& ini, std::string_view section, std::string_view key, std::string* value) {
    TKeyPlace place;
    bool inSection = false;
    for (int i = 0; i < static_cast<int>(ini.Lines.size()); ++i) {
        std::string name;
        if (SectionName(ini.Lines[i], name)) {
            if (inSection)
                break;
            if (place.SectionLine < 0 && SameTextAscii(name, Trim(section))) {
                inSection = true;
                place.SectionLine = place.LastContentLine = i;
            }
            continue;
        }
        if (!inSection)
            continue;
        if (!Trim(ini.Lines[i]).empty())
            place.LastContentLine = i;
        if (place.KeyLine < 0 && KeyOfLine(ini.Lines[i], key, value))
            place.KeyLine = i;
    }
    return place;
}

// Cuts at most MaxValueBytes without splitting a UTF-8 character.
std::string LimitValue(std::string value) {
    if (value.size() <= MaxValueBytes)
        return value;
    std::size_t cut = MaxValueBytes;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80)
        --cut;
    value.resize(cut);
    return value;
}

bool WriteAllAndSync(int fd, const std::string& content) {
    return WriteAll(fd, content) && ::fsync(fd) == 0;
}

// Replaces the file as a whole through a temporary file, so a crash never leaves
// half a settings file. Where the folder takes no new file but the file itself is
// writable, the file is rewritten in place, as the private-profile functions do.
bool ReplaceFile(const std::string& fileName, const std::string& content, bool exists) {
    mode_t mode = 0644;
    if (exists) {
        struct stat st {};
        if (::stat(fileName.c_str(), &st) == 0)
            mode = st.st_mode & 07777;
        if (::access(fileName.c_str(), W_OK) != 0)
            return false;
    }
    const std::string temp = fileName + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd >= 0) {
        bool ok = WriteAllAndSync(fd, content);
        ok = ::close(fd) == 0 && ok;
        if (ok && ::rename(temp.c_str(), fileName.c_str()) == 0)
            return true;
        ::unlink(temp.c_str());
        return false;
    }
    if (!exists)
        return false;
    fd = ::open(fileName.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = WriteAllAndSync(fd, content);
    ok = ::close(fd) == 0 && ok;
    return ok;
}

} // namespace

EIniWriteError::EIniWriteError(const std::string& fileName)
    : std::runtime_error("Unable to write to " + fileName) {}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
    bool exists = false;
    const TIniLines ini = SplitLines(ReadWholeFile(FFileName, exists));
    std::string value;
    if (FindKey(ini, section, key, &value).KeyLine < 0)
        return std::string(def);
    return LimitValue(std::move(value));
}

std::int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, std::int32_t def) const {
    std::int32_t value = def;
    return TryParseIniInteger(ReadString(section, key, ""), value) ? value : def;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

std::vector<std::pair<std::string, std::string>> TIniFile::ReadSection(std::string_view section) const {
    bool exists = false;
    const TIniLines ini = SplitLines(ReadWholeFile(FFileName, exists));
    std::vector<std::pair<std::string, std::string>> keys;
    const TKeyPlace place = FindKey(ini, section, {}, nullptr);
    if (place.SectionLine < 0)
        return keys;
    for (int i = place.SectionLine + 1; i <= place.LastContentLine; ++i) {
        const std::string& line = ini.Lines[i];
        const std::size_t eq = line.find('=');
        const std::string key = Trim(std::string_view(line).substr(0, eq));
        if (eq == std::string::npos || key.empty() || key.front() == ';')
            continue;
        keys.emplace_back(key, LimitValue(Trim(std::string_view(line).substr(eq + 1))));
    }
    return keys;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) const {
    bool exists = false;
    TIniLines ini = SplitLines(ReadWholeFile(FFileName, exists));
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
        const int at = place.LastContentLine + 1;
        std::string end = ini.LineEnd;
        if (ini.Ends[at - 1].empty()) // the file's last line, without an end: the new line becomes last
            std::swap(end, ini.Ends[at - 1]);
        ini.Lines.insert(ini.Lines.begin() + at, std::move(line));
        ini.Ends.insert(ini.Ends.begin() + at, std::move(end));
    } else {
        if (!ini.Ends.empty() && ini.Ends.back().empty())
            ini.Ends.back() = ini.LineEnd;
        std::string header = "[";
        header.append(Trim(section)).append("]");
        ini.Lines.push_back(std::move(header));
        ini.Ends.push_back(ini.LineEnd);
        ini.Lines.push_back(std::move(line));
        ini.Ends.push_back(ini.LineEnd);
    }
    std::string content;
    for (std::size_t i = 0; i < ini.Lines.size(); ++i)
        content.append(ini.Lines[i]).append(ini.Ends[i]);
    if (!ReplaceFile(FFileName, content, exists))
        throw EIniWriteError(FFileName);
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) const {
    WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) const {
    WriteString(section, key, value ? "1" : "0");
}
