// SPDX-License-Identifier: Apache-2.0
// KorvaneMember started headless, writing and reading cards as a PMS does.

#include "settings/IniFileUnit.h"
#include "tests/support/KindProgramFixture.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

using namespace testsupport;

// The default rest is the four empty children that write answers and failed answers carry.
std::string Answer(const std::string& code, const std::string& message, const std::string& cardNo,
                   const std::string& rest = "<ExpireDate></ExpireDate><GuestName></GuestName><Score></Score>"
                                             "<Password></Password>") {
    return "<DoorResponse><RequestID></RequestID><ResultCode>" + code + "</ResultCode><ResultMessage>" +
           message + "</ResultMessage><CardNo>" + cardNo + "</CardNo>" + rest + "</DoorResponse>";
}

class MemberProgramTest : public ::testing::Test {
protected:
    // One program serves every test in the suite. State carries over only through the card file,
    // which SetUp rewrites each time.
    static void SetUpTestSuite() {
        FProgram = std::make_unique<TKindProgram>("KorvaneMember", "MemberPortNo");
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(FProgram->Stop(), 0);
        FProgram.reset();
    }
    // Each test starts with a card that holds only Score=88, which a write must keep.
    void SetUp() override { WriteFileText(CardFile(), "[MemberCard]\r\nScore=88\r\n"); }
    void TearDown() override { std::remove(CardFile().c_str()); }

    static std::string CardFile() { return FProgram->Folder().File("MemberCard.ini"); }
    static std::string Card(const char* key) {
        return TIniFile(CardFile()).ReadString("MemberCard", key, "<none>");
    }

    static std::unique_ptr<TKindProgram> FProgram;
};

std::unique_ptr<TKindProgram> MemberProgramTest::FProgram;

// The sixth child sets the channel whatever its name. A non-number like "star" or no sixth child
// stores -1, and after the loop the card holds the last row's write.
TEST_F(MemberProgramTest, WriteStoresTheCardWithTheChannelOfTheSixthChild) {
    const struct {
        const char* Sixth;
        const char* Channel;
    } cases[] = {{"", "-1"}, {"<Channel>11</Channel>", "11"}, {"<Channel>star</Channel>", "-1"}};
    for (const auto& c : cases) {
        const auto answer = FProgram->Send(
            std::string("<?xml version=\"1.0\"?><Request type=\"WriteMemberCard\"><RequestID>77</RequestID>"
                        "<CardNo>VIP0001</CardNo><Password>1234</Password><ExpireDate>2010-12-31</ExpireDate>"
                        "<GuestName>赵六</GuestName>") +
            c.Sixth + "</Request>");
        EXPECT_EQ(answer, Answer("200", "写卡成功", "VIP0001")) << c.Sixth;
        EXPECT_EQ(Card("Channel"), c.Channel) << c.Sixth;
    }
    EXPECT_EQ(Card("CardNo"), "VIP0001");
    EXPECT_EQ(Card("Password"), "1234");
    EXPECT_EQ(Card("ExpireDate"), "2010-12-31");
    EXPECT_EQ(Card("GuestName"), "赵六");
    EXPECT_EQ(Card("Score"), "88");
    EXPECT_NE(FProgram->LogText().find(" 写卡成功,卡号为:VIP0001\r\n"), std::string::npos);
}

TEST_F(MemberProgramTest, ReadAnswersTheFilteredNumberWithTheCardTexts) {
    WriteFileText(CardFile(), "[MemberCard]\r\nCardNo=70-81 93cd\r\nPassword=pw\r\nExpireDate=2009-01-01\r\n"
                              "GuestName=孙七\r\nScore=150\r\nChannel=11\r\n");
    const std::string rest =
        "<ExpireDate>2009-01-01</ExpireDate><GuestName>孙七</GuestName><Score>150</Score>"
        "<Password>pw</Password>";
    // Flags 1, 0 and 2 all give the same answer, with the stored texts and the number filtered to
    // letters and digits.
    for (const char* flag : {"1", "0", "2"}) {
        EXPECT_EQ(FProgram->Send(std::string("<R type=\"ReadMemberCard\"><RequestID>id</RequestID><Flag>") +
                                 flag + "</Flag><Channel>11</Channel></R>"),
                  Answer("200", "读卡成功", "708193cd", rest))
            << flag;
    }
    EXPECT_NE(FProgram->LogText().find(" 读卡成功，卡号为：708193cd\r\n"), std::string::npos);
}

TEST_F(MemberProgramTest, WithoutACardFileWritesAndReadsAnswer500) {
    // Calling TearDown removes the card file. The framework runs TearDown again afterwards, on a
    // file that is already gone.
    TearDown();
    EXPECT_EQ(FProgram->Send("<R type=\"WriteMemberCard\"><a/><b>C-42</b><c/><d/><e/></R>"),
              Answer("500", "写卡失败", "C-42"));
    EXPECT_EQ(FProgram->Send("<R type=\"ReadMemberCard\"><a/><b>1</b></R>"), Answer("500", "读卡失败", ""));
    EXPECT_FALSE(FileExists(CardFile()));
}

TEST_F(MemberProgramTest, MalformedRequestsGetNoAnswer) {
    for (const char* request :
         {"<R type=\"readmembercard\"><a/><b>1</b></R>", "<R type=\"ReadMemberCard\"><a/><b>yes</b></R>",
          "<R type=\"WriteMemberCard\"><a/></R>", "", "\xc3\x28"}) {
        EXPECT_EQ(FProgram->Send(request), std::nullopt) << request;
    }
    // The listener goes on serving.
    EXPECT_TRUE(FProgram->Send("<R type=\"ReadMemberCard\"><a/><b>0</b></R>"));
}

} // namespace
