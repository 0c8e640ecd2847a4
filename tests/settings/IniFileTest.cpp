// SPDX-License-Identifier: Apache-2.0
#include "settings/IniFileUnit.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::string_literals;

// "W1K7": key 7 of writer 1 (appended piece by piece: GCC 12 warns falsely on string + string).
std::string KeyName(const char* prefix, int writer, int key) {
    // Each writer and key pair gives a distinct name, so the concurrent-writer tests can tell
    // exactly which write was lost.
    std::string name = prefix;
    name += std::to_string(writer);
    name += 'K';
    name += std::to_string(key);
    return name;
}

// Each test gets a fresh temporary data folder. FPath names Option.ini inside it, and that file
// exists only once a test writes it or a write creates it.
class IniFileTest : public ::testing::Test {
protected:
    // Names in the data folder, sorted: no temporary file may stay behind.
    std::vector<std::string> FolderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(FFolder.Path())) {
            names.push_back(entry.path().filename().string());
        }
        // Sorted so the result can be compared with an expected list whatever order the directory
        // iterator returns.
        std::sort(names.begin(), names.end());
        return names;
    }

    TTempDataFolder FFolder;
    // Initialised after FFolder because members are built in declaration order; swapping the two
    // declarations would read the folder's path before the folder exists.
    std::string FPath = FFolder.File("Option.ini");
};

TEST_F(IniFileTest, ReadsTextIntegersAndBooleans) {
    // Section and key names are spelled in other cases than the reads below use, and values carry
    // blanks around them. This shows that lookups ignore case and values are trimmed: "PortName =
    // COM3  " reads back as COM3.
    WriteFileText(FPath, "; settings\r\n"
                         "[DoorLockOption]\r\n"
                         "PortName =  COM3  \r\n"
                         "AgentNum=\r\n"
                         "Hex1=0x22B6\r\n"
                         "Hex2=$22b6\r\n"
                         "Hex3=0X22B6\r\n"
                         "Neg=-30\r\n"
                         "Word=abc\r\n"
                         "Empty=\r\n"
                         "True=true\r\n"
                         "Two=2\r\n"
                         "Big=4294967296\r\n"
                         "[sysoption]\r\n"
                         "password=kostel\r\n");
    const TIniFile ini(FPath);
    EXPECT_EQ(ini.ReadString("DoorlockOption", "portname", "COM1"), "COM3");
    EXPECT_EQ(ini.ReadString("DoorlockOption", "AgentNum", "x"), ""); // present and empty is not the default
    EXPECT_EQ(ini.ReadString("DoorlockOption", "Missing", "dflt"), "dflt");
    EXPECT_EQ(ini.ReadString("SysOption", "Password", ""), "kostel");
    EXPECT_EQ(ini.ReadString("NoSection", "Password", "d"), "d");

    struct Case {
        const char* Key;
        std::int32_t Expected;
    };
    // 0x22B6, $22b6 and 0X22B6 are all the hexadecimal 8886. A word, an empty value, a missing key
    // and 4294967296, which is past the 32-bit range, all return the default instead.
    const Case integers[] = {{"Hex1", 8886}, {"Hex2", 8886},  {"Hex3", 8886},    {"Neg", -30},
                             {"Word", 8886}, {"Empty", 8886}, {"Missing", 8886}, {"Big", 8886}};
    for (const Case& c : integers) {
        EXPECT_EQ(ini.ReadInteger("doorlockoption", c.Key, 8886), c.Expected) << c.Key;
    }

    EXPECT_FALSE(ini.ReadBool("DoorlockOption", "True", false)); // the word true is no integer
    // ReadBool takes any non-zero integer as true, so 2 counts. A missing key returns the default
    // it was given.
    EXPECT_TRUE(ini.ReadBool("DoorlockOption", "Two", false));
    EXPECT_TRUE(ini.ReadBool("DoorlockOption", "Missing", true));
    // A file that does not exist reads as having no sections, so every read returns its default.
    EXPECT_FALSE(TIniFile(FFolder.File("absent.ini")).ReadBool("A", "B", false));
}

TEST_F(IniFileTest, ReadsTheKeysOfASectionInFileOrder) {
    WriteFileText(FPath, "[FiasRoomMap]\r\n"
                         " 2781 = 002781 \r\n"
                         "; a comment=not a key\r\n"
                         "no key on this line\r\n"
                         "\r\n"
                         "Suite A=020310\r\n"
                         "=nameless\r\n"
                         "501=\r\n"
                         "[Other]\r\n"
                         "9=090909\r\n"
                         "[fiasroommap]\r\n"
                         "777=070707\r\n"
                         "[Last]\n"
                         "K=" +
                             std::string(3000, 'x'));
    // ReadSection trims names and values. It skips comment lines, lines without an equals sign,
    // blank lines and a line with an empty name. It keeps a key with an empty value and ignores a
    // later section whose name differs only in case.
    const TIniFile ini(FPath);
    using TKeys = std::vector<std::pair<std::string, std::string>>;
    // The first section of the name, as the single-key reads use.
    EXPECT_EQ(ini.ReadSection("FIASROOMMAP"),
              (TKeys{{"2781", "002781"}, {"Suite A", "020310"}, {"501", ""}}));
    EXPECT_EQ(ini.ReadSection("Other"), (TKeys{{"9", "090909"}}));
    ASSERT_EQ(ini.ReadSection("Last").size(), 1u);
    // The last section ends its header with a bare LF and its value has no line end at all. The
    // value is still cut at 2047 bytes, the same limit single-key reads use.
    EXPECT_EQ(ini.ReadSection("Last")[0].second.size(), 2047u);
    EXPECT_EQ(ini.ReadSection("Absent"), TKeys{});
    EXPECT_EQ(TIniFile(FFolder.File("absent.ini")).ReadSection("FiasRoomMap"), TKeys{});
}

TEST_F(IniFileTest, ReadsPastAByteOrderMarkAndStopsAValueAtANul) {
    struct Case {
        const char* Name;
        std::string File;
        const char* Section;
        const char* Key;
        std::string Expected;
    };
    // The s suffix makes std::string literals that keep the embedded NUL; without it the text
    // would end at the NUL before the file is written. A NUL ends the value and blanks before it
    // are trimmed. The rest of that line is dropped, while the next line is still read.
    const Case cases[] = {
        {"UTF-8 byte-order mark before the first section", "\xEF\xBB\xBF[Guest]\r\nName=A\r\n", "Guest",
         "Name", "A"},
        {"NUL inside a value", "[Guest]\r\nName=Zhang\0San\r\nGenderID=1\r\n"s, "Guest", "Name", "Zhang"},
        {"NUL after blanks", "[Guest]\nName=Li \0\n"s, "Guest", "Name", "Li"},
        {"line after the NUL still read", "[Guest]\nName=\0x\nGenderID=1\n"s, "Guest", "GenderID", "1"},
    };
    for (const Case& c : cases) {
        WriteFileText(FPath, c.File);
        EXPECT_EQ(TIniFile(FPath).ReadString(c.Section, c.Key, "<default>"), c.Expected) << c.Name;
        EXPECT_TRUE(TIniFile(FPath).SectionExists(c.Section)) << c.Name;
        EXPECT_TRUE(TIniFile(FPath).ValueExists(c.Section, c.Key)) << c.Name;
    }
    // FPath still holds the last case's file, whose Guest section has only Name and GenderID.
    EXPECT_FALSE(TIniFile(FPath).ValueExists("Guest", "Missing"));
    EXPECT_FALSE(TIniFile(FPath).SectionExists("Other"));
}

TEST_F(IniFileTest, LongValuesAreCutAt2047Bytes) {
    const std::string room = "\xE6\x88\xBF"; // 房, three bytes
    struct Case {
        const char* Name;
        std::string Value;
        std::size_t Expected; // bytes read
    };
    // The cut is at 2047 bytes but never inside a UTF-8 character. With 2046 x's, the three-byte 房
    // would end at byte 2049, so it is dropped whole and 2046 bytes remain; with 2044 x's it ends
    // exactly at 2047 and stays. Bytes that are not UTF-8 are cut plainly, except that a lead byte
    // 0xE6 landing at byte 2047 is dropped.
    const Case cases[] = {
        {"ASCII", std::string(3000, 'x'), 2047},
        {"3000 bytes that are not UTF-8", std::string(3000, '\x80'), 2047},
        {"not UTF-8, lead bytes only", std::string(3000, '\xE6'), 2046},
        {"a character cut after one byte goes whole", std::string(2046, 'x') + room + "tail", 2046},
        {"a character cut after two bytes goes whole", std::string(2045, 'x') + room + "tail", 2045},
        {"a character that ends at the limit stays", std::string(2044, 'x') + room + "tail", 2047},
        {"a four-byte character", std::string(2044, 'x') + "\xF0\x9F\x94\x91" + "tail", 2044},
    };
    for (const Case& c : cases) {
        WriteFileText(FPath, "[S]\nK=" + c.Value + "\n");
        const std::string read = TIniFile(FPath).ReadString("S", "K", "");
        EXPECT_EQ(read.size(), c.Expected) << c.Name;
        // The result must be a prefix of what was written, so no byte is replaced or added at the
        // cut.
        EXPECT_EQ(read, c.Value.substr(0, c.Expected)) << c.Name;
    }
}

// One file shows three placements. An existing key gets its value replaced on its own line, a new
// key lands after the section's last key and before the blank line, and a missing section is added
// at the end. WriteInteger writes -5 in decimal and WriteBool writes true as 1.
TEST_F(IniFileTest, WritesInPlaceAtSectionEndOrInANewSection) {
    WriteFileText(FPath, "; keep me\r\n"
                         "[DoorLockOption]\r\n"
                         "PortName=COM1\r\n"
                         "LLock=0\r\n"
                         "\r\n"
                         "[Other]\r\n"
                         "Thing=1\r\n");
    const TIniFile ini(FPath);
    ini.WriteString("DoorlockOption", "portname", "COM7");
    ini.WriteInteger("DoorlockOption", "DelayMinutes", -5);
    ini.WriteBool("SysOption", "Flag", true);
    EXPECT_EQ(ReadFileText(FPath), "; keep me\r\n"
                                   "[DoorLockOption]\r\n"
                                   "PortName=COM7\r\n" // the key keeps its spelling in the file
                                   "LLock=0\r\n"
                                   "DelayMinutes=-5\r\n"
                                   "\r\n"
                                   "[Other]\r\n"
                                   "Thing=1\r\n"
                                   "[SysOption]\r\n"
                                   "Flag=1\r\n");
}

TEST_F(IniFileTest, OtherLinesKeepTheirOwnLineEnds) {
    // Only the rewritten line changes, so K=9 keeps its LF. The unterminated L=2 gets a CR LF
    // before M=3 is added, and the new section and key also end in CR LF, the ending of the file's
    // first line.
    WriteFileText(FPath, "[A]\r\nK=1\nL=2"); // edited by hand: mixed ends, none after the last line
    const TIniFile ini(FPath);
    ini.WriteString("A", "K", "9");
    ini.WriteString("A", "M", "3");
    ini.WriteString("B", "N", "4");
    EXPECT_EQ(ReadFileText(FPath), "[A]\r\nK=9\nL=2\r\nM=3\r\n[B]\r\nN=4\r\n");
}

// A missing file is created holding just the new section and key with CR LF ends. The section is
// spelled as the caller gave it, and nothing else is left in the folder.
TEST_F(IniFileTest, CreatesAMissingFile) {
    TIniFile(FPath).WriteString("DoorlockOption", "PortName", "COM2");
    EXPECT_EQ(ReadFileText(FPath), "[DoorlockOption]\r\nPortName=COM2\r\n");
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"Option.ini"});
}

TEST_F(IniFileTest, WritesLinesAndPlacesKeysAsWindowsDoes) {
    struct Case {
        const char* Name;
        std::string Before;
        const char *Section, *Key, *Value;
        std::string After;
    };
    // Each case writes one value and reads it back. A new key goes after the last key of its
    // section, before any comments and blank lines that follow, since those may introduce the next
    // section. A section of comments alone takes the key right after its header, and a UTF-8
    // byte-order mark at the start is kept.
    const Case cases[] = {
        {"a new section in a CR LF file", "[A]\r\nK=1\r\n", "B", "N", "2", "[A]\r\nK=1\r\n[B]\r\nN=2\r\n"},
        {"an LF file keeps LF", "[A]\nK=1\n", "A", "M", "2", "[A]\nK=1\nM=2\n"},
        {"an LF file gets an LF section", "[A]\nK=1\n", "B", "N", "2", "[A]\nK=1\n[B]\nN=2\n"},
        {"a file without any line end gets CR LF", "[A]", "B", "N", "2", "[A]\r\n[B]\r\nN=2\r\n"},
        {"a new key goes before a trailing comment", "[A]\r\nK=1\r\n; about section B\r\n\r\n[B]\r\nN=2\r\n",
         "A", "M", "3", "[A]\r\nK=1\r\nM=3\r\n; about section B\r\n\r\n[B]\r\nN=2\r\n"},
        {"a comment between keys stays between them", "[A]\r\nK=1\r\n; note\r\nL=2\r\n; end\r\n", "A", "M",
         "3", "[A]\r\nK=1\r\n; note\r\nL=2\r\nM=3\r\n; end\r\n"},
        {"a section of comments only: right after the header", "[A]\r\n; none yet\r\n", "A", "K", "1",
         "[A]\r\nK=1\r\n; none yet\r\n"},
        {"the byte-order mark is kept", "\xEF\xBB\xBF[A]\r\nK=1\r\n", "a", "k", "2",
         "\xEF\xBB\xBF[A]\r\nK=2\r\n"},
        {"the byte-order mark before a new section", "\xEF\xBB\xBF; settings\r\n", "A", "K", "1",
         "\xEF\xBB\xBF; settings\r\n[A]\r\nK=1\r\n"},
    };
    for (const Case& c : cases) {
        WriteFileText(FPath, c.Before);
        TIniFile(FPath).WriteString(c.Section, c.Key, c.Value);
        EXPECT_EQ(ReadFileText(FPath), c.After) << c.Name;
        EXPECT_EQ(TIniFile(FPath).ReadString(c.Section, c.Key, ""), c.Value) << c.Name;
    }
}

// The folder is read-only while the file is writable, so no new file can be created beside
// Option.ini and the write has to rewrite the file itself. The child drops to nobody because root
// would ignore these mode bits.
TEST_F(IniFileTest, RewritesInPlaceWhenTheFolderTakesNoNewFile) {
    WriteFileText(FPath, "[S]\nK=1\n");
    std::filesystem::permissions(FPath, std::filesystem::perms(0666));
    std::filesystem::permissions(FFolder.Path(), std::filesystem::perms(0555));
    TChildProcess child;
    child.Fork([&] {
        DropToNobody();
        TIniFile(FPath).WriteString("S", "K", "2");
        return 0;
    });
    EXPECT_EQ(child.Wait(), 0);
    // Write permission is given back before the file and folder are checked.
    std::filesystem::permissions(FFolder.Path(), std::filesystem::perms(0700));
    EXPECT_EQ(ReadFileText(FPath), "[S]\nK=2\n");
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"Option.ini"});
}

// Nobody may write the file but not read it, and the folder is open to all. Writing would mean
// replacing a file whose other keys cannot be seen, so the write must fail with the exact message
// and leave Other=keep me in place.
TEST_F(IniFileTest, AFileThatCannotBeReadIsRefusedAndLeftAsItWas) {
    const std::string original = "[S]\r\nOther=keep me\r\n";
    WriteFileText(FPath, original);
    std::filesystem::permissions(FPath, std::filesystem::perms(0222)); // writable, not readable
    std::filesystem::permissions(FFolder.Path(), std::filesystem::perms(0777));
    TChildProcess child;
    child.Fork([&] {
        DropToNobody();
        // Exit 0 means the expected error, 2 a different message and 3 no error at all; the parent
        // sees only the code.
        try {
            TIniFile(FPath).WriteString("S", "K", "V");
        } catch (const EIniWriteError& error) {
            return std::string(error.what()) == "Unable to write to " + FPath ? 0 : 2;
        }
        return 3; // written over a file it could not read
    });
    EXPECT_EQ(child.Wait(), 0);
    std::filesystem::permissions(FFolder.Path(), std::filesystem::perms(0700));
    EXPECT_EQ(ReadFileText(FPath), original);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"Option.ini"});
}

TEST_F(IniFileTest, AFailedWriteLeavesTheFileAsItWasAndNoTemporaryFile) {
    const std::string original = "[S]\r\nK=1\r\n";
    WriteFileText(FPath, original);
    TChildProcess child;
    child.Fork([&] {
        // Files of this process may not grow past 64 bytes: the new content cannot be written.
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored above, a write past this 64-byte limit fails with an error rather
        // than killing the child, and the new content with 200 x's cannot fit. Exit 4 means the
        // limit could not be set, and 3 means no error was thrown.
        const rlimit limit{64, 64};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 4;
        }
        try {
            TIniFile(FPath).WriteString("S", "Long", std::string(200, 'x'));
        } catch (const EIniWriteError&) {
            return 0;
        }
        return 3;
    });
    EXPECT_EQ(child.Wait(), 0);
    // The parent, under no limit, checks that the original text is intact and that no temporary
    // file was left.
    EXPECT_EQ(ReadFileText(FPath), original);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"Option.ini"});
}

TEST_F(IniFileTest, TwoProcessesWritingDifferentKeysLoseNone) {
    WriteFileText(FPath, "[S]\r\nFirst=1\r\n");
    // Two forked processes each add 40 keys to one section at the same time, so writes from
    // separate processes must be kept from overlapping.
    constexpr int KeysEach = 40;
    TChildProcess writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w].Fork([&, w] {
            const TIniFile ini(FPath);
            for (int k = 0; k < KeysEach;
                 ++k) { // every write reads the file afresh: a lost update loses a key
                ini.WriteInteger("S", KeyName("W", w, k), k);
            }
            return 0;
        });
    }
    for (TChildProcess& writer : writers) {
        EXPECT_EQ(writer.Wait(60000ms), 0);
    }
    const TIniFile ini(FPath);
    EXPECT_EQ(ini.ReadString("S", "First", ""), "1");
    int missing = 0;
    for (int w = 0; w < 2; ++w) {
        for (int k = 0; k < KeysEach; ++k) {
            // The comparison is 0 or 1, so this counts keys that are missing or hold the wrong
            // number; -1 never equals any k.
            missing += ini.ReadInteger("S", KeyName("W", w, k), -1) != k;
        }
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"Option.ini"});
}

TEST_F(IniFileTest, ThreadsWritingDifferentKeysLoseNone) {
    // Three threads, each with its own TIniFile on the same path, add 25 keys apiece. All 75 must
    // survive, so writes from different objects in one process must not overlap either.
    constexpr int KeysEach = 25;
    std::vector<std::thread> threads;
    threads.reserve(3);
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            const TIniFile ini(FPath);
            for (int k = 0; k < KeysEach; ++k) {
                ini.WriteInteger("S", KeyName("T", t, k), k);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const TIniFile ini(FPath);
    for (int t = 0; t < 3; ++t) {
        for (int k = 0; k < KeysEach; ++k) {
            EXPECT_EQ(ini.ReadInteger("S", KeyName("T", t, k), -1), k);
        }
    }
}

TEST_F(IniFileTest, ASymlinkedFileIsWrittenThroughItsLink) {
    std::filesystem::create_directory(FFolder.File("shared"));
    const std::string target = FFolder.File("shared/Option.ini");
    WriteFileText(target, "[S]\r\nK=1\r\n");
    std::filesystem::permissions(target, std::filesystem::perms(0640));
    std::filesystem::create_symlink("shared/Option.ini", FPath); // relative, as an installer makes it
    TIniFile(FPath).WriteString("S", "K", "2");
    EXPECT_TRUE(std::filesystem::is_symlink(FPath));
    EXPECT_EQ(ReadFileText(target), "[S]\r\nK=2\r\n");
    // The link stays a link and the target keeps mode 0640, which a write that replaced FPath with
    // a new file would not give.
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0640));

    // A dangling link: the file it names is created.
    std::filesystem::remove(target);
    // The target was removed, so the link dangles. The write creates the file the link names and
    // leaves no other file beside it.
    TIniFile(FPath).WriteString("S", "K", "3");
    EXPECT_TRUE(std::filesystem::is_symlink(FPath));
    EXPECT_EQ(ReadFileText(target), "[S]\r\nK=3\r\n");
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"Option.ini", "shared"}));
}

TEST_F(IniFileTest, UnwritableFileGivesTheExactError) {
    WriteFileText(FFolder.File("file"), "x");
    // The parent of this path is a regular file, so the path cannot be created. The error text
    // must be exactly "Unable to write to" followed by the path.
    const std::string path = FFolder.File("file") + "/Option.ini";
    try {
        TIniFile(path).WriteString("S", "K", "V");
        FAIL() << "no error";
    } catch (const EIniWriteError& error) {
        EXPECT_EQ(std::string(error.what()), "Unable to write to " + path);
    }
}

} // namespace
