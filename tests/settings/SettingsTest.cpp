// SPDX-License-Identifier: Apache-2.0
#include "log/LogFileUnit.h"
#include "settings/ApiOptionUnit.h"
#include "settings/FiasOptionUnit.h"
#include "settings/IniFileUnit.h"
#include "settings/InitialPasswordsUnit.h"
#include "settings/OptionUnit.h"
#include "settings/PasswordUnit.h"
#include "settings/SettingReaderUnit.h"
#include "settings/SysOptionUnit.h"
#include "tests/support/KorvaneProcess.h"
#include "tests/support/TestSupport.h"

#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace testsupport;

class SettingsTest : public ::testing::Test {
protected:
    // Declared before FPath so it is built first, as FPath's initializer uses it.
    TTempDataFolder FFolder;
    std::string FPath = FFolder.File("Option.ini");
};

TEST_F(SettingsTest, DefaultsWithoutAFileAndNoFileCreated) {
    // Both classes read the same missing file.
    TOption option(FPath);
    TSysOption sys(FPath);
    option.Load();
    sys.Load();
    const TOptionValues o = option.Values();
    EXPECT_EQ(o.PortName, "COM1");
    EXPECT_EQ(o.Password, InitialLockPassword);
    EXPECT_EQ(o.AgentNum, "");
    EXPECT_FALSE(o.LLock);
    EXPECT_EQ(o.CurrentCardNo, 1);
    const TSysOptionValues s = sys.Values();
    EXPECT_EQ(std::tie(s.DoorlockPortNo, s.PolicePortNo, s.MemberPortNo, s.ScanPortNo),
              std::make_tuple(8886, 8885, 8883, 8881));
    EXPECT_EQ(std::tie(s.DelayMinutes, s.DelayMinutes2), std::make_tuple(0, 0));
    EXPECT_FALSE(s.UseNativeDoorlockDb || s.SaveDoorlockRecord);
    EXPECT_TRUE(sys.CheckAdminPassword(InitialAdminPassword));
    // Loading alone creates no file.
    EXPECT_FALSE(FileExists(FPath));
}

TEST_F(SettingsTest, FiasSettingsHaveTheirDefaultsAndReadBothSections) {
    // Read before the file exists, so these are the built-in defaults.
    const TFiasOptionValues defaults = LoadFiasOption(FPath);
    EXPECT_FALSE(defaults.Enabled);
    EXPECT_EQ(std::tie(defaults.Host, defaults.Port, defaults.AliveSeconds, defaults.BusySeconds),
              std::make_tuple(std::string("127.0.0.1"), 5010, 60, 20));
    EXPECT_EQ(std::tie(defaults.CheckOutTime, defaults.DefaultBuilding, defaults.Encoding),
              std::make_tuple(std::string("12:00"), std::string("00"), std::string("UTF-8")));
    EXPECT_TRUE(defaults.RoomMap.empty() && defaults.Encoders.empty());
    EXPECT_FALSE(FileExists(FPath));

    // Section and key names use other letter cases than the reader's, and the reads below still
    // find them.
    WriteFileText(FPath, "[fiasoption]\r\nenabled=1\r\nHOST=pms.example\r\nPort=6000\r\nAliveSeconds=5\r\n"
                         "BusySeconds=3\r\nCheckOutTime=11:30\r\nDefaultBuilding=02\r\nEncoding=GB18030\r\n"
                         "[FiasRoomMap]\r\n501=010105\r\n[FiasEncoders]\r\n1=COM1\r\n2=/dev/ttyUSB0\r\n");
    const TFiasOptionValues read = LoadFiasOption(FPath);
    EXPECT_TRUE(read.Enabled);
    EXPECT_EQ(std::tie(read.Host, read.Port, read.AliveSeconds, read.BusySeconds),
              std::make_tuple(std::string("pms.example"), 6000, 5, 3));
    EXPECT_EQ(std::tie(read.CheckOutTime, read.DefaultBuilding, read.Encoding),
              std::make_tuple(std::string("11:30"), std::string("02"), std::string("GB18030")));
    using TKeys = std::vector<std::pair<std::string, std::string>>;
    // The list sections come back as key and value pairs in file order.
    EXPECT_EQ(read.RoomMap, (TKeys{{"501", "010105"}}));
    EXPECT_EQ(read.Encoders, (TKeys{{"1", "COM1"}, {"2", "/dev/ttyUSB0"}}));
}

TEST_F(SettingsTest, ReadsEveryKeyFromAFileWithOtherSpellings) {
    // The section is spelled DoorLockOption with a capital L, and several values use hexadecimal
    // prefixes.
    WriteFileText(FPath, "[DoorLockOption]\r\n"
                         "PortName=\r\n"
                         "Password=123\r\n"
                         "LLock=2\r\n"
                         "CurrentCardNo=$FFFFFFFF\r\n"
                         "DelayMinutes=30\r\n"
                         "DelayMinutes2=0x3C\r\n"
                         "UseNativeDoorlockDb=1\r\n"
                         "[SYSOPTION]\r\n"
                         "DoorlockPortNo=abc\r\n"
                         "PolicePortNo=9000\r\n");
    TOption option(FPath);
    TSysOption sys(FPath);
    option.Load();
    sys.Load();
    const TOptionValues o = option.Values();
    EXPECT_EQ(o.PortName, ""); // present but empty is not "COM1"
    EXPECT_EQ(o.Password, "123");
    // LLock=2, not only 1, reads as true.
    EXPECT_TRUE(o.LLock);
    // $FFFFFFFF is 4294967295; kept as a 32-bit value it reads as -1.
    EXPECT_EQ(o.CurrentCardNo, -1); // sign-extended
    const TSysOptionValues s = sys.Values();
    // DoorlockPortNo=abc falls back to its default 8886 here, while the project's own keys in a
    // later test throw on such values.
    EXPECT_EQ(s.DoorlockPortNo, 8886);
    EXPECT_EQ(s.PolicePortNo, 9000);
    // TSysOption reads DelayMinutes and DelayMinutes2 from the door lock section; 0x3C is 60.
    EXPECT_EQ(s.DelayMinutes, 30);
    EXPECT_EQ(s.DelayMinutes2, 60);
    EXPECT_TRUE(s.UseNativeDoorlockDb);
    // Absent from the file, so off by default.
    EXPECT_FALSE(s.SaveDoorlockRecord);
}

// One reader for every key type: strict, a value that cannot be used throws naming section,
// key and value; with the fallback it gives the default and tells it once in the daily log.
TEST_F(SettingsTest, TheStrictReaderRefusesWhatTheFallbackTellsOnce) {
    // One value for each outcome: hexadecimal, empty, absent, out of range, and a word where a
    // switch is expected.
    WriteFileText(FPath, "[S]\r\nN=abc\r\nHex=0x10\r\nEmpty=\r\nPort=70000\r\nOn=yes\r\nOff=0\r\n");
    const TSettingReader strict(FPath);
    const TSettingReader fallback(FPath, TSettingRule::Fallback);
    // 0x10 reads as 16.
    EXPECT_EQ(strict.Integer("S", "Hex", 1), 16);
    EXPECT_EQ(strict.Integer("S", "Empty", 7), 7); // present but empty: the default
    EXPECT_EQ(strict.Integer("S", "Absent", 7), 7);
    // A switch reads 0 as false, overriding the default of true.
    EXPECT_FALSE(strict.Switch("S", "Off", true));
    // Each entry reads one unusable value and gives the exact error the strict reader must throw.
    const struct {
        std::function<void(const TSettingReader&)> Read;
        std::string Error;
    } unusable[] = {
        {[](const TSettingReader& r) { r.Integer("S", "N", 5); }, "[S] N=abc: not a whole number"},
        {[](const TSettingReader& r) { r.Integer("S", "Port", 8443, 1, 65535); },
         "[S] Port=70000: not within 1 to 65535"},
        {[](const TSettingReader& r) { r.Switch("s", "on", false); }, "[s] on=yes: not a whole number"},
    };
    TLogFile log(FFolder.File("told.LOG"));
    // The fallback reader reports through the global LogFile, so it points at this test's log
    // while the cases run.
    LogFile = &log;
    for (const auto& c : unusable) {
        SCOPED_TRACE(c.Error);
        try {
            c.Read(strict);
            ADD_FAILURE() << "no error";
        } catch (const ESettingError& error) {
            EXPECT_EQ(std::string(error.what()), c.Error);
        }
        c.Read(fallback);
        // The second read of the same value must not add another log line.
        c.Read(fallback); // told once
        // The log line names the file, repeats the thrown error's text and says the default was
        // used.
        EXPECT_EQ(CountOf(ReadFileText(log.FileName()), "Option.ini: " + c.Error + "; the default "), 1)
            << ReadFileText(log.FileName());
    }
    // Reset before log is destroyed at the end of the test, so the global does not point at a
    // freed object.
    LogFile = nullptr;
    // With no log set the fallback still returns defaults: 5 for N and true for On=yes.
    EXPECT_EQ(fallback.Integer("S", "N", 5), 5);
    EXPECT_TRUE(fallback.Switch("S", "On", true));
}

// What a reload refuses to take as the settings.
TEST_F(SettingsTest, AFileThatHoldsNoSettingsIsNamed) {
    EXPECT_EQ(SettingsFileProblem(FPath), "missing");
    // Comment lines, blank lines and a key before any section header all count as empty; a leading
    // UTF-8 byte order mark or indentation before the header does not hide it.
    const struct {
        std::string Content, Problem;
    } cases[] = {
        {"", "empty"},
        {"\r\n  \r\n; [SysOption]\r\nAllowedPeers=127.0.0.1\r\n", "empty"},
        {"\xEF\xBB\xBF[SysOption]\r\n", ""},
        {"; comment\n  [SysOption]", ""},
    };
    for (const auto& c : cases) {
        WriteFileText(FPath, c.Content);
        EXPECT_EQ(SettingsFileProblem(FPath), c.Problem) << c.Content;
    }
    // The file is removed first, as mkdir fails on an existing path.
    std::remove(FPath.c_str());
    ASSERT_EQ(::mkdir(FPath.c_str(), 0755), 0);
    // A folder at the path is reported as unreadable.
    EXPECT_EQ(SettingsFileProblem(FPath), "unreadable: not a regular file");
}

// The project's own keys are read strictly by their loaders: start-up errors.
TEST_F(SettingsTest, OwnKeysThatCannotBeUsedAreErrorsOfTheirLoaders) {
    // Each case writes one unusable own key, the error its loader must throw and the loader to
    // call; DbConnectTimeout in the door lock section is read by TSysOption.
    const struct {
        std::string Ini, Error;
        std::function<void()> Load;
    } cases[] = {
        {"[ApiOption]\r\nPort=abc\r\n", "[ApiOption] Port=abc: not a whole number",
         [this] { LoadApiOption(FPath); }},
        {"[FiasOption]\r\nAliveSeconds=1m\r\n", "[FiasOption] AliveSeconds=1m: not a whole number",
         [this] { LoadFiasOption(FPath); }},
        {"[SysOption]\r\nRequestTimeoutSeconds=30s\r\n",
         "[SysOption] RequestTimeoutSeconds=30s: not a whole number", [this] { TSysOption(FPath).Load(); }},
        {"[SysOption]\r\nMaxConnections=lots\r\n", "[SysOption] MaxConnections=lots: not a whole number",
         [this] { TSysOption(FPath).Load(); }},
        {"[DoorlockOption]\r\nDbConnectTimeout=three\r\n",
         "[DoorlockOption] DbConnectTimeout=three: not a whole number", [this] { TSysOption(FPath).Load(); }},
        {"[FiasRoomMap]\r\n501=010105\r\n502=12\r\n", "[FiasRoomMap] 502=12: not BBFFRR (six digits)",
         [this] { LoadFiasOption(FPath); }},
        {"[FiasEncoders]\r\n1=COM1\r\n2= \r\n", "[FiasEncoders] 2=: no port",
         [this] { LoadFiasOption(FPath); }},
    };
    for (const auto& c : cases) {
        WriteFileText(FPath, c.Ini);
        try {
            c.Load();
            // Reached only if the loader returned without throwing.
            ADD_FAILURE() << "no error: " << c.Ini;
        } catch (const ESettingError& error) {
            EXPECT_EQ(std::string(error.what()), c.Error);
        }
    }
}

TEST_F(SettingsTest, SavesOfOneClassLeaveTheOtherClassKeysAsTheyWere) {
    // Mixes a comment, an unrelated section and hexadecimal values in two styles, to show what
    // each save rewrites and what it keeps.
    const std::string original = "; comment survives\r\n"
                                 "[DoorLockOption]\r\n"
                                 "DelayMinutes=  0x1E \r\n"
                                 "LLock=2\r\n"
                                 "[Unrelated]\r\n"
                                 "Key=Value\r\n"
                                 "[SysOption]\r\n"
                                 "DoorlockPortNo=0x22B6\r\n"
                                 "ScanPortNo=$22B1\r\n";
    WriteFileText(FPath, original);
    TOption option(FPath);
    TSysOption sys(FPath);
    option.Load();
    sys.Load();
    // Only the door lock section changes: LLock=2 becomes 1, its other keys are appended after the
    // existing ones, and the TSysOption key DelayMinutes keeps its spacing and hexadecimal form;
    // the header keeps its DoorLockOption spelling.
    option.Save();
    EXPECT_EQ(ReadFileText(FPath), std::string("; comment survives\r\n"
                                               "[DoorLockOption]\r\n"
                                               "DelayMinutes=  0x1E \r\n"
                                               "LLock=1\r\n"
                                               "PortName=COM1\r\n"
                                               "Password=") +
                                       InitialLockPassword +
                                       "\r\n"
                                       "AgentNum=\r\n"
                                       "HotelNum=\r\n"
                                       "CurrentCardNo=1\r\n"
                                       "[Unrelated]\r\n"
                                       "Key=Value\r\n"
                                       "[SysOption]\r\n"
                                       "DoorlockPortNo=0x22B6\r\n"
                                       "ScanPortNo=$22B1\r\n");

    // The original is written back so the SysOption save starts from the same text.
    WriteFileText(FPath, original);
    sys.Save();
    const std::string saved = ReadFileText(FPath);
    EXPECT_NE(saved.find("LLock=2\r\n"), std::string::npos); // the door lock class keys untouched
    // Both hexadecimal values are rewritten in decimal: 0x22B6 is 8886 and $22B1 is 8881.
    EXPECT_NE(saved.find("DoorlockPortNo=8886\r\nScanPortNo=8881\r\n"), std::string::npos);
    EXPECT_NE(saved.find("[Unrelated]\r\nKey=Value\r\n"), std::string::npos);
    // DelayMinutes, 0x1E, still reads as 30, through a section name spelled differently from the
    // file's.
    EXPECT_EQ(TIniFile(FPath).ReadInteger("DoorlockOption", "DelayMinutes", -1), 30);
}

// Load and Save share one key table: every key saved reads back as it was.
TEST_F(SettingsTest, EverySavedKeyReadsBack) {
    TOption option(FPath);
    TOptionValues o;
    o.PortName = "/dev/ttyUSB1";
    o.Password = "lock pw";
    o.AgentNum = "12";
    o.HotelNum = "34";
    o.LLock = true;
    o.CurrentCardNo = 0x80000001LL; // kept in 32 bits: reads back sign-extended
    option.SetValues(o);
    option.Save();
    TSysOption sys(FPath);
    TSysOptionValues s;
    // Already in hashed form, so it must read back unchanged.
    s.Password = "$argon2id$stored";
    s.DoorlockPortNo = 1001;
    s.PolicePortNo = 1002;
    s.MemberPortNo = 1003;
    s.ScanPortNo = 1004;
    // A negative delay also survives the round trip.
    s.DelayMinutes = -5;
    s.DelayMinutes2 = 7;
    s.UseNativeDoorlockDb = true;
    s.SaveDoorlockRecord = true;
    sys.SetValues(s);
    sys.Save();

    TOption optionBack(FPath);
    optionBack.Load();
    const TOptionValues ob = optionBack.Values();
    EXPECT_EQ(std::tie(ob.PortName, ob.Password, ob.AgentNum, ob.HotelNum, ob.LLock),
              std::tie(o.PortName, o.Password, o.AgentNum, o.HotelNum, o.LLock));
    // 0x80000001 is 2147483649; its 32 bits read as signed give 2147483649 - 4294967296 =
    // -2147483647.
    EXPECT_EQ(ob.CurrentCardNo, -2147483647LL);
    TSysOption sysBack(FPath);
    sysBack.Load();
    const TSysOptionValues sb = sysBack.Values();
    EXPECT_EQ(std::tie(sb.Password, sb.DoorlockPortNo, sb.PolicePortNo, sb.MemberPortNo, sb.ScanPortNo,
                       sb.DelayMinutes, sb.DelayMinutes2, sb.UseNativeDoorlockDb, sb.SaveDoorlockRecord),
              std::tie(s.Password, s.DoorlockPortNo, s.PolicePortNo, s.MemberPortNo, s.ScanPortNo,
                       s.DelayMinutes, s.DelayMinutes2, s.UseNativeDoorlockDb, s.SaveDoorlockRecord));
}

TEST_F(SettingsTest, NewFileUsesTheWriteSpellingOfTheSection) {
    TOption option(FPath);
    option.Load();
    option.Save();
    const std::string saved = ReadFileText(FPath);
    // The new file starts with the section header in the DoorlockOption spelling.
    EXPECT_EQ(saved.rfind("[DoorlockOption]", 0), 0u);
    EXPECT_EQ(saved.find("[DoorLockOption]"), std::string::npos); // one section, names match without case
}

TEST_F(SettingsTest, PlainPasswordWorksUntilChangedThenTheHashedFormIsStored) {
    // Plain \n line ends read the same as \r\n.
    WriteFileText(FPath, "[SysOption]\nPassword=Secret\n");
    TSysOption sys(FPath);
    sys.Load();
    EXPECT_TRUE(sys.CheckAdminPassword("Secret"));
    // Letter case counts.
    EXPECT_FALSE(sys.CheckAdminPassword("secret"));
    // Replaces the plain password; the save then writes its hashed form.
    sys.SetAdminPassword("NewOne");
    sys.Save();
    const std::string stored = TIniFile(FPath).ReadString("SysOption", "Password", "");
    EXPECT_TRUE(IsHashedPassword(stored));
    EXPECT_EQ(stored.find("NewOne"), std::string::npos);
    TSysOption reloaded(FPath);
    reloaded.Load();
    EXPECT_TRUE(reloaded.CheckAdminPassword("NewOne"));
    EXPECT_FALSE(reloaded.CheckAdminPassword("newone"));
    EXPECT_FALSE(reloaded.CheckAdminPassword("Secret"));
    // An empty password is accepted once set, without any save.
    sys.SetAdminPassword("");
    EXPECT_TRUE(sys.CheckAdminPassword(""));
}

// The listener's network access keys are edited in the file only: Load reads
// them, Save neither adds them nor undoes a hand edit made while the program runs.
TEST_F(SettingsTest, NetworkAccessKeysAreReadButNeverWritten) {
    TSysOption defaults(FPath);
    defaults.Load();
    const TSysOptionValues d = defaults.Values();
    EXPECT_EQ(std::tie(d.ListenAddress, d.AllowedPeers), std::make_tuple("", ""));
    // Defaults: no listen address or peer list, 4096 connections, 64 per peer, and a timeout of 0.
    EXPECT_EQ(std::tie(d.MaxConnections, d.MaxConnectionsPerPeer, d.RequestTimeoutSeconds),
              std::make_tuple(4096, 64, 0));
    defaults.Save();
    const std::string fresh = ReadFileText(FPath);
    // Saving the defaults writes none of these keys into the new file.
    for (const char* key : {"ListenAddress", "AllowedPeers", "MaxConnections", "RequestTimeoutSeconds"}) {
        EXPECT_EQ(fresh.find(key), std::string::npos) << key;
    }

    // The section name is in lower case, ListenAddress has surrounding blanks and MaxConnections
    // is hexadecimal.
    WriteFileText(FPath,
                  "[sysoption]\r\nListenAddress= 192.168.10.5 \r\nAllowedPeers=127.0.0.1, 192.168.10.0/24\r\n"
                  "MaxConnections=0x10\r\nMaxConnectionsPerPeer=2\r\nRequestTimeoutSeconds=30\r\n");
    TSysOption sys(FPath);
    sys.Load();
    const TSysOptionValues s = sys.Values();
    // ListenAddress comes back trimmed; the peer list keeps its inner comma and space.
    EXPECT_EQ(std::tie(s.ListenAddress, s.AllowedPeers),
              std::make_tuple("192.168.10.5", "127.0.0.1, 192.168.10.0/24"));
    EXPECT_EQ(std::tie(s.MaxConnections, s.MaxConnectionsPerPeer, s.RequestTimeoutSeconds),
              std::make_tuple(16, 2, 30));
    // A hand edit made after loading, as an operator might while the program runs.
    const std::string edited = "[sysoption]\r\nAllowedPeers=127.0.0.1\r\n";
    WriteFileText(FPath, edited);
    sys.Save();
    const std::string saved = ReadFileText(FPath);
    // The saved file still begins with the hand-edited text, and the values loaded earlier are not
    // written back.
    EXPECT_EQ(saved.rfind(edited, 0), 0u) << saved;
    EXPECT_EQ(saved.find("ListenAddress"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("MaxConnections"), std::string::npos) << saved;
}

TEST_F(SettingsTest, ReadersNeverSeeAHalfReplacedValue) {
    TOption option(FPath);
    TOptionValues a, b;
    // Lengths differ, so a value pieced from both would match neither.
    a.PortName = std::string(500, 'a');
    b.PortName = std::string(700, 'b');
    option.SetValues(a);
    // Atomic because the writer sets it while this thread reads it.
    std::atomic<bool> done = false;
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            // Alternates between the two values 2000 times.
            option.SetValues(i % 2 ? a : b);
        }
        done = true;
    });
    // Counted while the writer runs, checked once it has ended: an assertion that
    // left the test here would leave the thread running.
    int torn = 0;
    // Reads continuously until the writer finishes.
    while (!done) {
        const std::string port = option.Values().PortName;
        if (port != a.PortName && port != b.PortName) {
            ++torn;
        }
    }
    // Joined before the check, so the thread has ended whatever the result.
    writer.join();
    EXPECT_EQ(torn, 0);
}

} // namespace
