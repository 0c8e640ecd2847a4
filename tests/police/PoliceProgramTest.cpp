// SPDX-License-Identifier: Apache-2.0
// KorvanePolice started headless, asked as a PMS asks.

#include "tests/support/KindProgramFixture.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

using namespace testsupport;

class PoliceProgramTest : public ::testing::Test {
protected:
    // One program serves the whole suite: it is started once here, and TearDownTestSuite expects a
    // zero result from stopping it.
    static void SetUpTestSuite() {
        FProgram = std::make_unique<TKindProgram>("KorvanePolice", "PolicePortNo");
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(FProgram->Stop(), 0);
        FProgram.reset();
    }
    // Removing Guest.ini after each test makes every test start with no guest, so the tests do not
    // depend on their order.
    void TearDown() override { std::remove(GuestFile().c_str()); }

    static std::string GuestFile() { return FProgram->Folder().File("Guest.ini"); }
    // Writes a complete [Guest] section where only the name and GenderID vary. The other values
    // are plain ASCII, so the expected answers can be spelled out.
    static void WriteGuest(const std::string& name, const std::string& genderId) {
        WriteFileText(GuestFile(), "[Guest]\r\nRoomNo=0808\r\nEnterTime=2008-07-15 14:00\r\nLeaveTime=x\r\n"
                                   "IdCardNo=110101198001010011\r\nName=" +
                                       name + "\r\nNationality=CHN\r\nGenderID=" + genderId +
                                       "\r\nNation=01\r\nCountryCode=156\r\nProvinceCode=11\r\n"
                                       "Address=Beijing\r\nBirthday=19800101\r\n");
    }

    static std::unique_ptr<TKindProgram> FProgram;
};

// The suite's shared program, defined out of class as a static member needs.
std::unique_ptr<TKindProgram> PoliceProgramTest::FProgram;

TEST_F(PoliceProgramTest, WithoutGuestFileEveryRequestGetsTheEmptyResponse) {
    // Valid requests, plain text and bytes that are not UTF-8 are all answered alike while there
    // is no guest file.
    for (const std::string request : {"<Request type=\"Guest\"/>", "not xml", "\xff\xfe"}) {
        EXPECT_EQ(FProgram->Send(request), "<PoliceResponse></PoliceResponse>") << request;
    }
}

TEST_F(PoliceProgramTest, DifferentRequestsGetTheSameGuestWithItsChineseNameInUtf8) {
    WriteGuest("张三丰", "1");
    const auto first = FProgram->Send("<Query type=\"GetGuest\"><Room>0808</Room></Query>");
    const auto second = FProgram->Send("hello");
    // LeaveTime and Nation are left out, IdCardTypeID is 11, and SalutationID is GenderID plus
    // one. The name is written in the file as UTF-8 and answered as the same bytes.
    const std::string expected =
        "<PoliceResponse><Guest><RoomNo>0808</RoomNo><EnterTime>2008-07-15 14:00</EnterTime>"
        "<IdCardTypeID>11</IdCardTypeID><IdCardNo>110101198001010011</IdCardNo>"
        "<Name>\xe5\xbc\xa0\xe4\xb8\x89\xe4\xb8\xb0</Name><Nationality>CHN</Nationality>"
        "<GenderID>1</GenderID><SalutationID>2</SalutationID><CountryCode>156</CountryCode>"
        "<ProvinceCode>11</ProvinceCode><Address>Beijing</Address><Birthday>19800101</Birthday></Guest>"
        "</PoliceResponse>";
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
    // The log of the running program records both the second request and the result it got.
    EXPECT_NE(FProgram->LogText().find(" 收到消息: \r\nhello\r\n"), std::string::npos);
    EXPECT_NE(FProgram->LogText().find(" 返回结果: \r\n" + expected + "\r\n"), std::string::npos);
}

TEST_F(PoliceProgramTest, SalutationIsGenderPlusOneAndANonIntegerGenderGetsNoAnswer) {
    const struct {
        const char* GenderID;
        std::optional<std::string> Expected;
    } cases[] = {
        {"1", "<GenderID>1</GenderID><SalutationID>2</SalutationID>"},
        {"0", "<GenderID>0</GenderID><SalutationID>1</SalutationID>"},
        {"-1", "<GenderID>-1</GenderID><SalutationID>0</SalutationID>"},
        {"M", std::nullopt},
    };
    // Each row rewrites the file, so the running program reads it again for each request. For "M",
    // Send gives nullopt, meaning no answer came.
    for (const auto& c : cases) {
        WriteGuest("Li", c.GenderID);
        const auto answer = FProgram->Send("<x/>");
        if (!c.Expected) {
            EXPECT_EQ(answer, std::nullopt) << c.GenderID;
        } else {
            ASSERT_TRUE(answer) << c.GenderID;
            EXPECT_NE(answer->find(*c.Expected), std::string::npos) << *answer;
        }
    }
}

} // namespace
