// SPDX-License-Identifier: Apache-2.0
// The INI reader and writer: any file content, then one read and one write of a
// key; every other line survives the write and a plain value reads back.

#include "fuzz/FuzzSupport.h"
#include "settings/IniFileUnit.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fuzzer/FuzzedDataProvider.h>
#include <vector>

namespace {

constexpr std::size_t MaxValueBytes = 2047;

// Lines with their own ends; the last may have none.
std::vector<std::string> LinesWithEnds(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
        lines.emplace_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return lines;
}

// Old line i kept in the new file: the same bytes, or, for a last line without
// an end, the same bytes with an end added.
bool Kept(const std::vector<std::string>& before, std::size_t i, const std::string& now) {
    const std::string& old = before[i];
    if (now == old) {
        return true;
    }
    const bool openLast = i + 1 == before.size() && old.back() != '\n';
    return openLast && (now == old + "\n" || now == old + "\r\n");
}

// The write changed one line, inserted one, or appended a section and its key;
// every other line is as it was.
bool OtherLinesSurvive(std::string_view beforeText, std::string_view afterText) {
    // A byte-order mark is no line of its own to the layer; it must stay (checked apart).
    const std::string_view bom = "\xEF\xBB\xBF";
    if (beforeText.substr(0, bom.size()) == bom && afterText.substr(0, bom.size()) == bom) {
        beforeText.remove_prefix(bom.size());
        afterText.remove_prefix(bom.size());
    }
    const std::vector<std::string> before = LinesWithEnds(beforeText);
    const std::vector<std::string> after = LinesWithEnds(afterText);
    if (after.size() < before.size() || after.size() > before.size() + 2) {
        return false;
    }
    std::size_t prefix = 0;
    while (prefix < before.size() && Kept(before, prefix, after[prefix])) {
        ++prefix;
    }
    std::size_t suffix = 0;
    while (suffix < before.size() - prefix &&
           Kept(before, before.size() - 1 - suffix, after[after.size() - 1 - suffix])) {
        ++suffix;
    }
    const std::size_t added = after.size() - before.size();
    const std::size_t changed = before.size() - prefix - suffix;
    if (added == 2) {
        return changed == 0 && suffix == 0;
    }
    return changed + added <= 1;
}

// Names and a value that make one line each and read back as written.
bool Plain(std::string_view section, std::string_view key, std::string_view value) {
    const std::string s = Trim(section);
    const std::string k = Trim(key);
    return !s.empty() && s.find_first_of("]\n") == std::string::npos && !k.empty() && k.front() != '[' &&
           k.find_first_of("=\n") == std::string::npos &&
           value.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos;
}

struct TWorld {
    testsupport::TTempDataFolder Folder;
    std::string Path = Folder.File("Option.ini");
};

TWorld& World() {
    static TWorld world;
    return world;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PreferMemoryTempFolder();
    World();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = World().Path;
    FuzzedDataProvider input(data, size);
    const std::string section = input.ConsumeRandomLengthString(40);
    const std::string key = input.ConsumeRandomLengthString(40);
    const std::string value = input.ConsumeRandomLengthString(3000);
    const std::string before = input.ConsumeRemainingBytesAsString();
    testsupport::WriteFileText(path, before);

    const TIniFile ini(path);
    const std::string absent = "\x01"; // no value read can start with a control character
    const std::string read = ini.ReadString(section, key, absent);
    FUZZ_CHECK(ini.ValueExists(section, key) == (read != absent), read);
    if (read != absent) {
        FUZZ_CHECK(read.size() <= MaxValueBytes && read.find('\0') == std::string::npos, read);
        FUZZ_CHECK(read.empty() || static_cast<unsigned char>(read.front()) > ' ', read);
    }
    FUZZ_CHECK(!ini.ValueExists(section, key) || ini.SectionExists(section), section);
    ini.ReadBool(section, key, ini.ReadInteger(section, key, 0) != 0);

    try {
        ini.WriteString(section, key, value);
    } catch (const EIniWriteError& error) {
        FUZZ_CHECK(false, error.what()); // the folder is ours: every write must succeed
    }
    const std::string after = testsupport::ReadFileText(path);
    if (Plain(section, key, value)) {
        FUZZ_CHECK(OtherLinesSurvive(before, after), after);
        const std::string expected = Trim(value);
        const std::string again = ini.ReadString(section, key, absent);
        if (expected.size() <= MaxValueBytes) {
            FUZZ_CHECK(again == expected, again);
        } else {
            FUZZ_CHECK(again.size() + 3 >= MaxValueBytes && expected.compare(0, again.size(), again) == 0,
                       again);
        }
    }
    // A byte-order mark stays where it was.
    FUZZ_CHECK(before.rfind("\xEF\xBB\xBF", 0) != 0 || after.rfind("\xEF\xBB\xBF", 0) == 0, after);
    // No temporary file stays behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(World().Folder.Path())) {
        ++entries;
    }
    FUZZ_CHECK(entries == 1, std::to_string(entries));
    return 0;
}
