// SPDX-License-Identifier: Apache-2.0
#include "base/OperatorDialogUnit.h"
#include "base/TextUnit.h"
#include "log/LogFileUnit.h"
#include "police/IniPoliceUnit.h"
#include "police/PoliceMessageHandlerUnit.h"
#include "tests/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::string_literals;

// Device stub whose GetGuest hands back whatever record the test stored in Guest, so a test can
// choose the guest directly; leaving Guest null stands for a device that has no guest.
class TFixedPolice : public TBasePolice {
public:
    std::shared_ptr<const GuestRecord> GetGuest() override { return Guest; }
    std::shared_ptr<const GuestRecord> Guest;
};

// The twelve values fill the record in member order. The IniPolice test below pairs them with
// RoomNo, EnterTime, LeaveTime, IdCardNo, Name, Nationality, GenderID, Nation, CountryCode,
// ProvinceCode, Address and Birthday. The angle brackets in the address exercise escaping.
GuestRecord SampleGuest() {
    return {"0101",
            "2008-07-15 14:00:00",
            "2008-07-17 12:00:00",
            "110101198001010011",
            "张三",
            "中国",
            "1",
            "汉",
            "156",
            "11",
            "北京市东城区<1号>",
            "1980-01-01"};
}

// The expected text for SampleGuest has twelve children. LeaveTime and Nation do not appear,
// IdCardTypeID is always 11, and SalutationID 2 is GenderID 1 plus one. The address brackets come
// out as &lt; and &gt;.
const std::string SampleGuestXml =
    "<Guest><RoomNo>0101</RoomNo><EnterTime>2008-07-15 14:00:00</EnterTime><IdCardTypeID>11</IdCardTypeID>"
    "<IdCardNo>110101198001010011</IdCardNo><Name>张三</Name><Nationality>中国</Nationality>"
    "<GenderID>1</GenderID><SalutationID>2</SalutationID><CountryCode>156</CountryCode>"
    "<ProvinceCode>11</ProvinceCode><Address>北京市东城区&lt;1号&gt;</Address>"
    "<Birthday>1980-01-01</Birthday></Guest>";

class PoliceHandlerTest : public ::testing::Test {
protected:
    // Points the global log at this fixture's file so the handler's lines land in the temp folder.
    // TearDown clears the pointer before FLog is destroyed, so nothing writes to a dead log.
    void SetUp() override { LogFile = &FLog; }
    void TearDown() override { LogFile = nullptr; }
    // Reads the whole log file back, so a test can search it for the request and result lines.
    std::string Log() const { return ReadFileText(FLog.FileName()); }
    // A handler given the device (none: no guest) serves the request on FConnection.
    void Handle(TBasePolice* device, const std::string& request) {
        // A fresh handler for each call, so no state carries from one request to the next within a
        // test.
        TPoliceMessageHandler(nullptr, device).HandleMessage(FConnection, request);
    }

    // Declaration order matters: FLog takes its file name from FFolder, and members are built in
    // the order they are declared.
    TTempDataFolder FFolder;
    TLogFile FLog{FFolder.File("test.LOG")};
    // Keeps every write as a separate string in Writes, so a test can count the answers and check
    // each one byte for byte.
    TRecordingConnection FConnection;
};

TEST_F(PoliceHandlerTest, GuestTextHasTwelveChildrenMarkupEscapedWithIdCardType11) {
    GuestRecord guest = SampleGuest();
    EXPECT_EQ(GuestToXml(guest), SampleGuestXml);
    // A GenderID that is not a decimal integer makes GuestToXml throw invalid_argument instead of
    // giving a partial text.
    guest.GenderID = "abc";
    EXPECT_THROW(GuestToXml(guest), std::invalid_argument);
}

TEST_F(PoliceHandlerTest, SalutationIsTheDecimalGenderPlusOne) {
    // "09" gives 10, so a leading zero is accepted. 2147483647 gives 2147483648, so adding one
    // does not overflow at the int limit. Hex, "$", empty and fractional texts are refused here,
    // although StrToIntText accepts 0x and $ forms.
    const struct {
        const char* GenderID;
        const char* SalutationID; // nullptr: the guest text cannot be built
    } cases[] = {
        {"1", "2"},       {"0", "1"},      {"-1", "0"},   {"09", "10"},    {"2147483647", "2147483648"},
        {"0x1", nullptr}, {"$1", nullptr}, {"", nullptr}, {"1.0", nullptr}};
    for (const auto& c : cases) {
        GuestRecord guest = SampleGuest();
        guest.GenderID = c.GenderID;
        if (c.SalutationID == nullptr) {
            EXPECT_THROW(GuestToXml(guest), std::invalid_argument) << c.GenderID;
            continue;
        }
        // GenderID is echoed as written while only the salutation is computed: "09" stays "09"
        // beside SalutationID 10.
        const std::string expected = std::string("<GenderID>") + c.GenderID + "</GenderID><SalutationID>" +
                                     c.SalutationID + "</SalutationID>";
        EXPECT_NE(GuestToXml(guest).find(expected), std::string::npos) << c.GenderID;
    }
}

TEST_F(PoliceHandlerTest, AnswersTheGuestAndLogsRequestAndResult) {
    TFixedPolice device;
    device.Guest = std::make_shared<const GuestRecord>(SampleGuest());
    // The request text is not looked at; any request gets the device's guest.
    Handle(&device, "<Anything/>");
    const std::string answer = "<PoliceResponse>" + SampleGuestXml + "</PoliceResponse>";
    ASSERT_EQ(FConnection.Writes.size(), 1u);
    // The answer goes out as one write, ending in a single NUL byte that is not part of the logged
    // result.
    EXPECT_EQ(FConnection.Writes[0], answer + std::string(1, '\0'));
    const std::string log = Log();
    // The log holds the request and the result, each on its own CRLF-terminated line after its
    // header. The result line has no trailing NUL.
    EXPECT_NE(log.find(" 收到消息: \r\n<Anything/>\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" 返回结果: \r\n" + answer + "\r\n"), std::string::npos) << log;
}

// Regression rows: a guest's texts never break the answer's markup or cut it short.
TEST_F(PoliceHandlerTest, GuestTextsWithMarkupOrANulStillGiveOneWellFormedAnswer) {
    // Row one reads a real Guest.ini, row two uses the stub. Both paths must give the same
    // well-formed answer.
    TIniPolice guestFile(FFolder.File("Guest.ini"));
    WriteFileText(guestFile.FileName(), "[Guest]\r\nName=A&B\r\nAddress=<b>1</b>\r\nGenderID=1\r\n");
    TFixedPolice withNul;
    GuestRecord guest = SampleGuest();
    // Built with an explicit length of 5 so the NUL and "Si" survive; a plain C string would stop
    // at the NUL.
    guest.Name = std::string("Li\0Si", 5);
    withNul.Guest = std::make_shared<const GuestRecord>(guest);
    const struct {
        const char* Name;
        TBasePolice* Device;
        // "LiSi" shows that the NUL is dropped and the text after it kept, not cut off. The file
        // row holds only Name, Address and GenderID.
        std::string GuestName, Address;
    } cases[] = {
        {"Name=A&B in Guest.ini", &guestFile, "A&B", "<b>1</b>"},
        {"a NUL inside a device's name", &withNul, "LiSi", "北京市东城区<1号>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Cleared for each row, so Writes[0] is this row's answer.
        FConnection.Writes.clear();
        Handle(c.Device, "<x/>");
        ASSERT_EQ(FConnection.Writes.size(), 1u);
        const std::string& bytes = FConnection.Writes[0];
        // If the first NUL sits at size-1, the terminator is the only NUL in the answer.
        EXPECT_EQ(bytes.find('\0'), bytes.size() - 1) << "the only NUL is the answer's end";
        pugi::xml_document document;
        // load_string stops at the first NUL, so a stray NUL would cut the document short. Parsing
        // cleanly shows the markup is intact.
        ASSERT_TRUE(document.load_string(bytes.c_str())) << bytes;
        const pugi::xml_node guestNode = document.child("PoliceResponse").child("Guest");
        // Twelve children even for the Guest.ini row, which names only three keys, so keys that
        // are missing still give their elements.
        EXPECT_EQ(std::distance(guestNode.children().begin(), guestNode.children().end()), 12) << bytes;
        EXPECT_EQ(guestNode.child("Name").text().get(), c.GuestName);
        EXPECT_EQ(guestNode.child("Address").text().get(), c.Address);
    }
}

TEST_F(PoliceHandlerTest, NoDeviceOrNoGuestAnswersTheEmptyResponse) {
    TFixedPolice device;
    // A null device and a stub with a null Guest are both served, here for an empty request.
    for (TBasePolice* police : {static_cast<TBasePolice*>(nullptr), static_cast<TBasePolice*>(&device)}) {
        Handle(police, "");
    }
    const std::string empty = "<PoliceResponse></PoliceResponse>" + std::string(1, '\0');
    // Both calls get the same empty response with its NUL, in call order.
    EXPECT_EQ(FConnection.Writes, (std::vector<std::string>{empty, empty}));
}

TEST_F(PoliceHandlerTest, NonIntegerGenderIdSendsAndLogsNoResult) {
    TFixedPolice device;
    GuestRecord guest = SampleGuest();
    // A non-numeric GenderID makes the guest text impossible to build.
    guest.GenderID = "男";
    device.Guest = std::make_shared<const GuestRecord>(guest);
    // The exception leaves HandleMessage. Nothing is written to the connection and no result line
    // is logged; the request line is not checked.
    EXPECT_ANY_THROW(Handle(&device, "x"));
    EXPECT_TRUE(FConnection.Writes.empty());
    EXPECT_EQ(Log().find("返回结果"), std::string::npos);
}

class IniPoliceTest : public ::testing::Test {
protected:
    TTempDataFolder FFolder;
    // The device is bound to the path before any file exists, and it reads the file on each
    // GetGuest.
    TIniPolice FDevice{FFolder.File("Guest.ini")};
};

TEST_F(IniPoliceTest, ReadsEveryKeyInRecordOrderAndNoFileMeansNoGuest) {
    // No file yet gives a null guest, not an empty record.
    EXPECT_EQ(FDevice.GetGuest(), nullptr);
    WriteFileText(FFolder.File("Guest.ini"),
                  "[Guest]\r\nRoomNo=0101\r\nEnterTime=2008-07-15 14:00:00\r\n"
                  "LeaveTime=2008-07-17 12:00:00\r\nIdCardNo=110101198001010011\r\n"
                  "Name=张三\r\nNationality=中国\r\nGenderID=1\r\nNation=汉\r\n"
                  "CountryCode=156\r\nProvinceCode=11\r\n"
                  "Address=北京市东城区<1号>\r\nBirthday=1980-01-01\r\n");
    const auto guest = FDevice.GetGuest();
    ASSERT_NE(guest, nullptr);
    const GuestRecord expected = SampleGuest();
    // Collected into vectors so a failure shows all twelve fields side by side.
    const std::vector<std::string> got{guest->RoomNo,       guest->EnterTime, guest->LeaveTime,
                                       guest->IdCardNo,     guest->Name,      guest->Nationality,
                                       guest->GenderID,     guest->Nation,    guest->CountryCode,
                                       guest->ProvinceCode, guest->Address,   guest->Birthday};
    const std::vector<std::string> want{expected.RoomNo,       expected.EnterTime, expected.LeaveTime,
                                        expected.IdCardNo,     expected.Name,      expected.Nationality,
                                        expected.GenderID,     expected.Nation,    expected.CountryCode,
                                        expected.ProvinceCode, expected.Address,   expected.Birthday};
    EXPECT_EQ(got, want);
}

// Each GetGuest reads the file again, and a record already handed out keeps its values when later
// reads see a changed or missing file.
TEST_F(IniPoliceTest, HeldRecordSurvivesLaterReadsAndAChangedFile) {
    WriteFileText(FFolder.File("Guest.ini"), "[Guest]\nName=First\nGenderID=0\n");
    const auto first = FDevice.GetGuest();
    WriteFileText(FFolder.File("Guest.ini"), "[Guest]\nName=Second\nGenderID=1\n");
    const auto second = FDevice.GetGuest();
    // Once the file is gone the next read gives null, while first and second still hold their own
    // names.
    std::remove(FFolder.File("Guest.ini").c_str());
    EXPECT_EQ(FDevice.GetGuest(), nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->Name, "First");
    EXPECT_EQ(second->Name, "Second");
}

// Guest.ini as others write it, through the device and the handler to the PMS and the log.
class GuestFileTest : public ::testing::Test {
protected:
    // As in PoliceHandlerTest, the global log points at this fixture's file only while a test
    // runs.
    void SetUp() override { LogFile = &FLog; }
    void TearDown() override { LogFile = nullptr; }
    std::string GuestFile() const { return FFolder.File("Guest.ini"); }
    // The answer's bytes, or nothing when the request went unanswered.
    std::optional<std::string> Serve() {
        TRecordingConnection connection;
        try {
            TPoliceMessageHandler(nullptr, &FDevice).HandleMessage(connection, "<Request/>");
        } catch (const std::exception&) {
            return std::nullopt;
        }
        return connection.Bytes();
    }

    TTempDataFolder FFolder;
    TLogFile FLog{FFolder.File("test.LOG")};
    // Declared after FFolder because GuestFile() reads FFolder while this member is being built.
    TIniPolice FDevice{GuestFile()};
};

TEST_F(GuestFileTest, DeviceValuesReachThePmsAsUtf8WithoutANul) {
    // The UTF-8 bytes of the replacement character U+FFFD, expected wherever unreadable bytes
    // stood.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* Name;
        std::string Line; // of [Guest], beside GenderID=1
        std::string Element;
        std::string LogLine; // "" for none
    };
    // The "s" literal keeps the NUL and the markup after it in the file line, yet only "Zhang"
    // reaches the answer. The two conversion rows also expect one log line naming the key and how
    // it was read; UTF-8 passes through with no line.
    const Case cases[] = {
        {"NUL in a device value", "Name=Zhang\0<Score>9</Score>"s, "<Name>Zhang</Name>", ""},
        {"GBK guest name", "Name=\xD5\xC5\xC8\xFD", "<Name>\xE5\xBC\xA0\xE4\xB8\x89</Name>",
         " [Guest] Name: not UTF-8, read as GB18030"},
        {"bytes neither UTF-8 nor GB18030", "Address=No.\x80 1", "<Address>No." + fffd + " 1</Address>",
         " [Guest] Address: not UTF-8, invalid bytes replaced by U+FFFD"},
        {"UTF-8 as it is", "Name=\xE5\xBC\xA0\xE4\xB8\x89", "<Name>\xE5\xBC\xA0\xE4\xB8\x89</Name>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The log is deleted for each row, so the log checks see only that row's lines.
        std::remove(FLog.FileName().c_str());
        // GenderID=1 comes first so the record can always be built; the row's own line follows it.
        WriteFileText(GuestFile(), "[Guest]\r\nGenderID=1\r\n" + c.Line + "\r\n");
        const std::optional<std::string> answer = Serve();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->find('\0'), answer->size() - 1); // one NUL, at the end
        // Everything before the terminator must be valid UTF-8, whatever bytes the file held.
        EXPECT_TRUE(IsValidUtf8(answer->substr(0, answer->size() - 1)));
        EXPECT_NE(answer->find(c.Element), std::string::npos) << *answer;
        const std::string log = ReadFileText(FLog.FileName());
        if (c.LogLine.empty()) {
            // Without an expected line, no "<path> [" line appears at all, so a clean value leaves
            // the log quiet.
            EXPECT_EQ(log.find(GuestFile() + " ["), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(GuestFile() + c.LogLine + "\r\n"), std::string::npos) << log;
        }
    }
}

TEST_F(GuestFileTest, AGuestFileWithoutSectionOrGenderIdSaysWhichIsMissing) {
    struct Case {
        const char* Name;
        std::string File;
        const char* LogLine; // nullptr: answered, no such line
    };
    const Case cases[] = {
        {"no [Guest] section", "[Visitor]\r\nGenderID=1\r\n", ": no readable [Guest] section"},
        {"an empty file", "", ": no readable [Guest] section"},
        {"no GenderID", "[Guest]\r\nName=A\r\n", ": [Guest] has no GenderID"},
        {"GenderID in another section", "[Guest]\r\nName=A\r\n[Other]\r\nGenderID=1\r\n",
         ": [Guest] has no GenderID"},
        {"a byte-order mark before the section", "\xEF\xBB\xBF[Guest]\r\nGenderID=1\r\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::remove(FLog.FileName().c_str());
        WriteFileText(GuestFile(), c.File);
        const std::optional<std::string> answer = Serve();
        const std::string log = ReadFileText(FLog.FileName());
        // Only the byte-order-mark row is answered. A missing or unreadable section, an empty
        // file, or a GenderID outside [Guest] leaves the request unanswered, and the reason is
        // logged.
        EXPECT_EQ(answer.has_value(), c.LogLine == nullptr); // the answer behaviour stays
        if (c.LogLine != nullptr) {
            EXPECT_NE(log.find(" " + GuestFile() + c.LogLine + "\r\n"), std::string::npos) << log;
        }
        // Counts the "<path>: " lines so the reason is logged exactly once, and not at all when
        // the file is read.
        int lines = 0;
        for (std::size_t at = log.find(GuestFile() + ": "); at != std::string::npos;
             at = log.find(GuestFile() + ": ", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, c.LogLine != nullptr ? 1 : 0) << log;
    }
}

TEST_F(IniPoliceTest, OptionsNameTheGuestFile) {
    std::vector<std::string> messages;
    // The hook collects operator messages instead of showing them. It is cleared right after,
    // because the lambda refers to a local vector that dies with the test.
    SetOperatorMessageHook([&messages](const std::string& text) { messages.push_back(text); });
    FDevice.ShowOptions();
    SetOperatorMessageHook({});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find(FFolder.File("Guest.ini")), std::string::npos) << messages[0];
}

} // namespace
