/*
 * Tests TIniFile against files written into a temporary folder: section and key names match
 * whatever their case, values are trimmed, integers are read in decimal or hex and fall back to
 * the default when unreadable, and booleans are read as integers. It also covers sections read in
 * file order, values cut at 2047 bytes, and writes that leave the file's other lines and line ends
 * as they were. Each test first writes its own file at FPath and then reads or writes it through a
 * fresh TIniFile, so no test depends on another's file.
 */
#include "settings/IniFileUnit.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace {

using namespace testsupport;

class IniFileTest : public ::testing::Test {
protected:
    // Each test gets its own folder, so FPath never holds a file left by another test.
    TTempDataFolder FFolder;
    std::string FPath = FFolder.File("Option.ini");
};

TEST_F(IniFileTest, ReadsTextIntegersAndBooleans) {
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
    // The file spells the section DoorLockOption and the key PortName, and the value carries
    // blanks on both sides: the read matches names without regard to case and trims the value.
    EXPECT_EQ(ini.ReadString("DoorlockOption", "portname", "COM1"), "COM3");
    EXPECT_EQ(ini.ReadString("DoorlockOption", "AgentNum", "x"), ""); // present and empty is not the default
    EXPECT_EQ(ini.ReadString("DoorlockOption", "Missing", "dflt"), "dflt");
    EXPECT_EQ(ini.ReadString("SysOption", "Password", ""), "kostel");
    EXPECT_EQ(ini.ReadString("NoSection", "Password", "d"), "d");

    struct Case {
        const char* Key;
        std::int32_t Expected;
    };
    // 0x22B6, $22b6 and 0X22B6 each come to 2*4096 + 2*256 + 11*16 + 6 = 8886. A word, an empty
    // value, a missing key and 4294967296 (one past the 32-bit unsigned range) all give back the
    // default.
    const Case integers[] = {{"Hex1", 8886}, {"Hex2", 8886},  {"Hex3", 8886},    {"Neg", -30},
                             {"Word", 8886}, {"Empty", 8886}, {"Missing", 8886}, {"Big", 8886}};
    for (const Case& c : integers)
        EXPECT_EQ(ini.ReadInteger("doorlockoption", c.Key, 8886), c.Expected) << c.Key;

    EXPECT_FALSE(ini.ReadBool("DoorlockOption", "True", false)); // the word true is no integer
    // A boolean is an integer, and any non-zero value reads as true.
    EXPECT_TRUE(ini.ReadBool("DoorlockOption", "Two", false));
    EXPECT_TRUE(ini.ReadBool("DoorlockOption", "Missing", true));
    // A file that does not exist reads like a file without the key.
    EXPECT_FALSE(TIniFile(FFolder.File("absent.ini")).ReadBool("A", "B", false));
}

TEST_F(IniFileTest, ReadsTheKeysOfASectionInFileOrder) {
    // Keys and values are trimmed. Lines starting with ';', lines without '=', blank lines and a
    // line with an empty key are skipped. A key with an empty value is kept. The second
    // [fiasroommap] section is not merged into the first.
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
    // [Last] ends with a bare LF and its value has no line end at all, yet both are still read.
    const TIniFile ini(FPath);
    using TKeys = std::vector<std::pair<std::string, std::string>>;
    // The first section of the name, as the single-key reads use.
    EXPECT_EQ(ini.ReadSection("FIASROOMMAP"),
              (TKeys{{"2781", "002781"}, {"Suite A", "020310"}, {"501", ""}}));
    EXPECT_EQ(ini.ReadSection("Other"), (TKeys{{"9", "090909"}}));
    ASSERT_EQ(ini.ReadSection("Last").size(), 1u);
    // The 3000-byte value is cut to 2047 bytes here too, as in the single-key read below.
    EXPECT_EQ(ini.ReadSection("Last")[0].second.size(), 2047u);
    EXPECT_EQ(ini.ReadSection("Absent"), TKeys{});
    EXPECT_EQ(TIniFile(FFolder.File("absent.ini")).ReadSection("FiasRoomMap"), TKeys{});
}

TEST_F(IniFileTest, LongValuesAreCutAt2047Bytes) {
    WriteFileText(FPath, "[S]\nK=" + std::string(3000, 'x') + "\n");
    EXPECT_EQ(TIniFile(FPath).ReadString("S", "K", "").size(), 2047u);
}

TEST_F(IniFileTest, WritesInPlaceAtSectionEndOrInANewSection) {
    WriteFileText(FPath, "; keep me\r\n"
                         "[DoorLockOption]\r\n"
                         "PortName=COM1\r\n"
                         "LLock=0\r\n"
                         "\r\n"
                         "[Other]\r\n"
                         "Thing=1\r\n");
    const TIniFile ini(FPath);
    // An existing key is rewritten on its own line. A new key goes after the section's last key,
    // ahead of the blank line. A section that is missing is added at the end of the file, and the
    // comment line stays.
    ini.WriteString("DoorlockOption", "portname", "COM7");
    ini.WriteInteger("DoorlockOption", "DelayMinutes", -5);
    // WriteBool writes true as 1, which ReadBool reads back as true.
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
    // The first line ends in CRLF, the second in LF, and the last has no end.
    WriteFileText(FPath, "[A]\r\nK=1\nL=2"); // edited by hand: mixed ends, none after the last line
    const TIniFile ini(FPath);
    ini.WriteString("A", "K", "9");
    ini.WriteString("A", "M", "3");
    ini.WriteString("B", "N", "4");
    // The rewritten K keeps its LF. L gains a CRLF once a line follows it, and the added lines end
    // in CRLF.
    EXPECT_EQ(ReadFileText(FPath), "[A]\r\nK=9\nL=2\r\nM=3\r\n[B]\r\nN=4\r\n");
}

TEST_F(IniFileTest, CreatesAMissingFile) {
    TIniFile(FPath).WriteString("DoorlockOption", "PortName", "COM2");
    // A file made from nothing uses LF line ends, and the section keeps the spelling it was
    // written with.
    EXPECT_EQ(ReadFileText(FPath), "[DoorlockOption]\nPortName=COM2\n");
}

TEST_F(IniFileTest, RewritesInPlaceWhenNoTemporaryFileCanBeMade) {
    WriteFileText(FPath, "[S]\nK=1\n");
    // A folder where the temporary file would go stands in for a folder that takes no new file.
    std::filesystem::create_directory(FPath + ".tmp");
    // The write then falls back to rewriting the file itself, and the result is the same.
    TIniFile(FPath).WriteString("S", "K", "2");
    EXPECT_EQ(ReadFileText(FPath), "[S]\nK=2\n");
}

TEST_F(IniFileTest, UnwritableFileGivesTheExactError) {
    WriteFileText(FFolder.File("file"), "x");
    // The path runs through a regular file as if it were a folder, so the file can be neither
    // created nor written.
    const std::string path = FFolder.File("file") + "/Option.ini";
    try {
        TIniFile(path).WriteString("S", "K", "V");
        FAIL() << "no error";
    } catch (const EIniWriteError& error) {
        EXPECT_EQ(std::string(error.what()), "Unable to write to " + path);
    }
}

} // namespace
