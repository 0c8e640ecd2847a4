// SPDX-License-Identifier: Apache-2.0
#include "base/OperatorDialogUnit.h"
#include "log/LogFileUnit.h"
#include "member/IniMemberUnit.h"
#include "member/MemberMessageHandlerUnit.h"
#include "tests/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::string_literals;

// Records what the handler passes and answers as told.
class TRecordingMember : public TBaseMember {
public:
    // It records the card number, the three texts and the channel, then answers with Succeed.
    bool WriteCard(const char* CardNo, const char* Text2, const char* Text3, const char* Text4,
                   std::int32_t Channel) override {
        Calls.push_back({"Write", {CardNo, Text2, Text3, Text4}, false, Channel});
        return Succeed;
    }
    // On success the outputs point at fixed literals and into FCardNo, which stays valid as long
    // as the device lives. On failure they are left as they were.
    bool ReadCard(bool Flag, const char*& CardNo, const char*& Password, const char*& ExpireDate,
                  const char*& GuestName, const char*& Score, std::int32_t Channel) override {
        Calls.push_back({"Read", {}, Flag, Channel});
        if (Succeed) {
            CardNo = FCardNo.c_str();
            Password = "pw";
            ExpireDate = "2009-12-31";
            GuestName = "王五";
            Score = "120";
        }
        return Succeed;
    }

    // Texts is empty for reads, and Flag is always false for writes.
    struct TCall {
        std::string Operation;
        std::vector<std::string> Texts;
        bool Flag;
        std::int32_t Channel;
    };
    std::vector<TCall> Calls;
    bool Succeed = true;
    // The dash and space let tests see that the handler keeps only letters and digits: "70-81
    // 93cd" becomes "708193cd".
    std::string FCardNo = "70-81 93cd";
};

class MemberHandlerTest : public ::testing::Test {
protected:
    // The handler logs through the global LogFile, so each test points it at this fixture's file
    // and TearDown clears it.
    void SetUp() override { LogFile = &FLog; }
    void TearDown() override { LogFile = nullptr; }
    // The answer without its NUL; nothing when none was written.
    std::optional<std::string> Handle(const std::string& request) {
        // A fresh connection per call means Writes holds only this request's answer, at most one,
        // ending in a NUL that is stripped below.
        TRecordingConnection connection;
        // FServed is read at each call, so a test may switch it to another device or to nullptr
        // between requests.
        TMemberMessageHandler handler(nullptr, FServed);
        try {
            handler.HandleMessage(connection, request);
        } catch (const std::exception&) {
            // escaping errors mean no answer, as the listener treats them
        }
        EXPECT_LE(connection.Writes.size(), 1u);
        if (connection.Writes.empty()) {
            return std::nullopt;
        }
        EXPECT_EQ(connection.Writes[0].back(), '\0');
        return connection.Writes[0].substr(0, connection.Writes[0].size() - 1);
    }
    std::string Log() const { return ReadFileText(FLog.FileName()); }

    TTempDataFolder FFolder;
    // FLog's name is built from FFolder, which works only because FFolder is declared first.
    TLogFile FLog{FFolder.File("test.LOG")};
    TRecordingMember FDevice;
    // The device the handler is given; none fails every card request.
    TBaseMember* FServed = &FDevice;
};

// Password is written last, after Score, and not in the order the fields are set.
TEST_F(MemberHandlerTest, AnswerHasEightChildrenInWireOrder) {
    MemberMessage::TResponse response;
    response.RequestID = "r";
    response.ResultCode = "200";
    response.ResultMessage = "m";
    response.CardNo = "c";
    response.Password = "p";
    response.ExpireDate = "e";
    response.GuestName = "g";
    response.Score = "s";
    EXPECT_EQ(
        MemberMessage::ResponseToXml(response),
        "<DoorResponse><RequestID>r</RequestID><ResultCode>200</ResultCode><ResultMessage>m</ResultMessage>"
        "<CardNo>c</CardNo><ExpireDate>e</ExpireDate><GuestName>g</GuestName><Score>s</Score>"
        "<Password>p</Password></DoorResponse>");
}

// Children are taken by position. The first (<id>) is ignored and the answer's RequestID stays
// empty. The second to fifth go to WriteCard, and the sixth gives the channel: missing or "abc"
// gives -1, while 11 and 7 pass through, so it is not limited to 11. The type attribute is
// accepted despite the whitespace around it. The answer echoes the card number with & escaped
// again, and leaves the other fields empty.
TEST_F(MemberHandlerTest, WritePassesPositionsOneToFourAndTheChannelRule) {
    const struct {
        std::string Extra;
        std::int32_t Channel;
    } cases[] = {{"", -1}, {"<k>11</k>", 11}, {"<k>abc</k>", -1}, {"<k> -1 </k>", -1}, {"<k>7</k>", 7}};
    for (const auto& c : cases) {
        FDevice.Calls.clear();
        const auto answer = Handle("<R type=\" WriteMemberCard\r\n\"><id>req-9</id><a>A&amp;1</a><b>pw</b>"
                                   "<c>2009-12-31</c><d>张三</d>" +
                                   c.Extra + "</R>");
        ASSERT_EQ(FDevice.Calls.size(), 1u) << c.Extra;
        EXPECT_EQ(FDevice.Calls[0].Texts, (std::vector<std::string>{"A&1", "pw", "2009-12-31", "张三"}));
        EXPECT_EQ(FDevice.Calls[0].Channel, c.Channel) << c.Extra;
        EXPECT_EQ(answer,
                  "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                  "<ResultMessage>写卡成功</ResultMessage><CardNo>A&amp;1</CardNo><ExpireDate></ExpireDate>"
                  "<GuestName></GuestName><Score></Score><Password></Password></DoorResponse>");
    }
    // The write log line uses an ASCII comma and colon, while the read line below uses full-width
    // ones.
    EXPECT_NE(Log().find(" 写卡成功,卡号为:A&1\r\n"), std::string::npos) << Log();
}

// The second child is the flag and the third the channel. Only "1", here also " 1 " with spaces,
// gives true, and 0 and 2 both give false.
TEST_F(MemberHandlerTest, ReadFlagIsTrueOnlyForOneAndTheCardNumberKeepsLettersAndDigits) {
    const struct {
        std::string Children;
        bool Flag;
        std::int32_t Channel;
    } cases[] = {{"<a/><f>1</f>", true, -1},
                 {"<a/><f>0</f>", false, -1},
                 {"<a/><f>2</f>", false, -1},
                 {"<a/><f> 1 </f><c>11</c>", true, 11},
                 {"<a/><f>1</f><c>x</c>", true, -1}};
    for (const auto& c : cases) {
        FDevice.Calls.clear();
        const auto answer = Handle("<R type=\"ReadMemberCard\">" + c.Children + "</R>");
        ASSERT_EQ(FDevice.Calls.size(), 1u) << c.Children;
        EXPECT_EQ(FDevice.Calls[0].Flag, c.Flag) << c.Children;
        EXPECT_EQ(FDevice.Calls[0].Channel, c.Channel) << c.Children;
        EXPECT_EQ(answer, "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                          "<ResultMessage>读卡成功</ResultMessage><CardNo>708193cd</CardNo>"
                          "<ExpireDate>2009-12-31</ExpireDate><GuestName>王五</GuestName><Score>120</Score>"
                          "<Password>pw</Password></DoorResponse>");
    }
    EXPECT_NE(Log().find(" 读卡成功，卡号为：708193cd\r\n"), std::string::npos) << Log();
    // ASCII letters and digits survive. The dash, underscore, space, "!" and the bytes of a
    // Chinese character are dropped: "a-Z_0 9卡!" becomes "aZ09".
    EXPECT_EQ(MemberMessage::FilterCardNo("a-Z_0 9\xe5\x8d\xa1!"), "aZ09");
}

// Regression rows: values from a request or a card are escaped, so the answer stays
// well-formed and a stored text cannot add elements of its own.
TEST_F(MemberHandlerTest, MarkupInValuesNeitherBreaksNorForgesTheAnswer) {
    // The file-backed device replaces the recorder. The rows share this file, so the read row
    // depends on the write row before it, and Score=350 survives the write.
    TIniMember card(FFolder.File("MemberCard.ini"));
    WriteFileText(card.FileName(), "[MemberCard]\r\nScore=350\r\n");
    FServed = &card;
    // Left unescaped inside GuestName, this text would close the element and add a second Score.
    const std::string forged = "</GuestName><Score>99999</Score><GuestName>";
    const struct {
        const char* Name;
        std::string Request;
        std::string CardNo, GuestName, Score; // as the PMS's XML parser reads them
    } cases[] = {
        {"card number VIP&amp;1 written",
         "<R type=\"WriteMemberCard\"><a/><b>VIP&amp;1</b><c/><d/>"
         "<e>&lt;/GuestName&gt;&lt;Score&gt;99999&lt;/Score&gt;&lt;GuestName&gt;</e></R>",
         "VIP&1", "", ""},
        {"the stored guest name read back", "<R type=\"ReadMemberCard\"><a/><b>1</b></R>", "VIP1", forged,
         "350"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::optional<std::string> answer = Handle(c.Request);
        ASSERT_TRUE(answer.has_value());
        pugi::xml_document document;
        ASSERT_TRUE(document.load_string(answer->c_str())) << *answer;
        const pugi::xml_node root = document.child("DoorResponse");
        // Exactly eight children and a single Score show that the stored markup came back as text.
        EXPECT_EQ(std::distance(root.children().begin(), root.children().end()), 8) << *answer;
        EXPECT_EQ(std::distance(root.children("Score").begin(), root.children("Score").end()), 1) << *answer;
        EXPECT_STREQ(root.child("ResultCode").text().get(), "200");
        EXPECT_EQ(root.child("CardNo").text().get(), c.CardNo);
        EXPECT_EQ(root.child("GuestName").text().get(), c.GuestName);
        EXPECT_EQ(root.child("Score").text().get(), c.Score);
    }
    EXPECT_NE(Log().find(" 写卡成功,卡号为:VIP&1\r\n"), std::string::npos) << Log();
}

// The answers differ in their card number: a failed write echoes 88, while a failed read answers
// an empty CardNo and logs no number.
TEST_F(MemberHandlerTest, FailuresAnswer500AndAnEmptyDeviceFailsEveryRequest) {
    const std::string write = "<R type=\"WriteMemberCard\"><a/><b>88</b><c/><d/><e/></R>";
    const std::string read = "<R type=\"ReadMemberCard\"><a/><b>1</b></R>";
    const std::string writeFailed = "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode>"
                                    "<ResultMessage>写卡失败</ResultMessage><CardNo>88</CardNo><ExpireDate>"
                                    "</ExpireDate><GuestName></GuestName><Score></Score><Password></Password>"
                                    "</DoorResponse>";
    const std::string readFailed = "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode>"
                                   "<ResultMessage>读卡失败</ResultMessage><CardNo></CardNo><ExpireDate>"
                                   "</ExpireDate><GuestName></GuestName><Score></Score><Password></Password>"
                                   "</DoorResponse>";
    FDevice.Succeed = false;
    EXPECT_EQ(Handle(write), writeFailed);
    EXPECT_EQ(Handle(read), readFailed);
    // After the switch to nullptr, the call count staying at 2 shows the null path never reaches
    // FDevice.
    FServed = nullptr;
    EXPECT_EQ(Handle(write), writeFailed);
    EXPECT_EQ(Handle(read), readFailed);
    EXPECT_EQ(FDevice.Calls.size(), 2u);
    const std::string log = Log();
    EXPECT_NE(log.find(" 写卡失败,卡号为:88\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" 读卡失败\r\n"), std::string::npos) << log;
}

TEST_F(MemberHandlerTest, MalformedRequestsGetNoAnswerAndOnlyTheRequestLine) {
    // The rows are rejected for these reasons: empty text, non-XML text, a lower-case type (so
    // matching is case-sensitive), no type, a flag that is not a number, a read with one child,
    // and a write with four children, where five succeed in another test.
    const std::string requests[] = {
        "",
        "not xml",
        "<R type=\"readmembercard\"><a/><b>1</b></R>",
        "<R><a/><b>1</b></R>",
        "<R type=\"ReadMemberCard\"><a/><b>yes</b></R>",
        "<R type=\"ReadMemberCard\"><a/></R>",
        "<R type=\"WriteMemberCard\"><a/><b>1</b><c/><d/></R>",
    };
    for (const std::string& request : requests) {
        EXPECT_EQ(Handle(request), std::nullopt) << request;
    }
    EXPECT_TRUE(FDevice.Calls.empty());
    const std::string log = Log();
    EXPECT_EQ(log.find("卡成功"), std::string::npos) << log;
    EXPECT_EQ(log.find("卡失败"), std::string::npos) << log;
    // Even a rejected request is logged as "收到消息: ", a CR LF, then the raw text.
    EXPECT_NE(log.find(" 收到消息: \r\n<R type=\"readmembercard\"><a/><b>1</b></R>\r\n"), std::string::npos);
}

class IniMemberTest : public ::testing::Test {
protected:
    bool Read(std::vector<std::string>& texts) {
        // The outputs start as "", so outputs a failed read leaves unset show as empty strings.
        // They come in the order CardNo, Password, ExpireDate, GuestName, Score.
        const char* out[5] = {"", "", "", "", ""};
        const bool read = FDevice.ReadCard(false, out[0], out[1], out[2], out[3], out[4], -1);
        texts.assign(out, out + 5);
        return read;
    }

    TTempDataFolder FFolder;
    std::string FFile = FFolder.File("MemberCard.ini");
    // FDevice is built from FFile, which must already hold its path, so the declaration order
    // matters.
    TIniMember FDevice{FFile};
};

TEST_F(IniMemberTest, NoCardFileFailsReadsAndWritesAndCreatesNothing) {
    std::vector<std::string> texts;
    EXPECT_FALSE(Read(texts));
    EXPECT_EQ(texts, std::vector<std::string>(5, ""));
    EXPECT_FALSE(FDevice.WriteCard("1", "2", "3", "4", 11));
    EXPECT_FALSE(FileExists(FFile));
}

// The old CardNo is replaced, Score is kept, and the channel is stored as Channel=11.
TEST_F(IniMemberTest, WriteKeepsTheScoreAndReadReturnsWhatWasWritten) {
    WriteFileText(FFile, "[MemberCard]\r\nScore=350\r\nCardNo=old\r\n");
    ASSERT_TRUE(FDevice.WriteCard("VIP-001", "secret", "2010-01-31", "李四", 11));
    std::vector<std::string> texts;
    ASSERT_TRUE(Read(texts));
    EXPECT_EQ(texts, (std::vector<std::string>{"VIP-001", "secret", "2010-01-31", "李四", "350"}));
    EXPECT_NE(ReadFileText(FFile).find("Channel=11"), std::string::npos);
}

TEST_F(IniMemberTest, TextWithALineBreakIsNotWritten) {
    WriteFileText(FFile, "[MemberCard]\nScore=1\n");
    // A line break would add a key line of its own, so the write is refused and the file stays
    // byte for byte as it was.
    EXPECT_FALSE(FDevice.WriteCard("1", "x", "y", "z\nScore=999999", -1));
    EXPECT_EQ(ReadFileText(FFile), "[MemberCard]\nScore=1\n");
}

TEST_F(IniMemberTest, CardTextsAreUtf8AndEndAtANul) {
    TLogFile log(FFolder.File("test.LOG"));
    LogFile = &log;
    // The destructor clears the global LogFile even when an ASSERT leaves the test early.
    const struct TUnsetLog {
        ~TUnsetLog() { LogFile = nullptr; }
    } unsetLog;
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* Name;
        std::string Line;
        std::size_t Index; // of the read texts
        std::string Text;
        std::string LogLine; // "" for none
    };
    const Case cases[] = {
        {"NUL in a device value", "Score=100\0</Score><Score>99999"s, 4, "100", ""},
        {"GBK guest name", "GuestName=\xC0\xEE\xCB\xC4", 3, "\xE6\x9D\x8E\xE5\x9B\x9B",
         " [MemberCard] GuestName: not UTF-8, read as GB18030"}, // 李四
        {"bytes neither UTF-8 nor GB18030", "ExpireDate=2010\xFF", 2, "2010" + fffd,
         " [MemberCard] ExpireDate: not UTF-8, invalid bytes replaced by U+FFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The log is removed per row, so each check sees only that row's line.
        std::remove(log.FileName().c_str());
        WriteFileText(FFile, "[MemberCard]\r\nCardNo=VIP1\r\n" + c.Line + "\r\n");
        std::vector<std::string> texts;
        ASSERT_TRUE(Read(texts));
        EXPECT_EQ(texts[c.Index], c.Text);
        const std::string logText = ReadFileText(log.FileName());
        if (c.LogLine.empty()) {
            EXPECT_TRUE(logText.empty()) << logText;
        } else {
            EXPECT_NE(logText.find(FFile + c.LogLine + "\r\n"), std::string::npos) << logText;
        }
    }
}

TEST_F(IniMemberTest, OptionsNameTheCardFile) {
    std::vector<std::string> messages;
    // The hook collects operator messages instead of showing them. It is cleared afterwards so it
    // does not outlive messages.
    SetOperatorMessageHook([&messages](const std::string& text) { messages.push_back(text); });
    FDevice.ShowOptions();
    SetOperatorMessageHook({});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find(FFile), std::string::npos) << messages[0];
}

} // namespace
