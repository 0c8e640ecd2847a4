// SPDX-License-Identifier: Apache-2.0
#include "base/MessageDlgUnit.h"
#include "devices/BaseMemberUnit.h"
#include "member/MemberTestFormUnit.h"
#include "tests/support/GuiTestSupport.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace testsupport;

// Every call is recorded. Writes always fail, and reads give "M-1001" and "6688" unless Succeed is
// false.
class TRecordingMember : public TBaseMember {
public:
    bool OpenPort() override { return Record("OpenPort"); }
    bool ClosePort() override { return Record("ClosePort"); }
    void Beep() override { Record("Beep"); }
    bool WriteCard(const char* CardNo, const char*, const char*, const char*, std::int32_t Channel) override {
        Record("Write " + std::string(CardNo) + " " + std::to_string(Channel));
        return false;
    }
    bool ReadCard(bool Flag, const char*& CardNo, const char*& Password, const char*&, const char*&,
                  const char*&, std::int32_t Channel) override {
        Record("Read " + std::to_string(Flag) + " " + std::to_string(Channel));
        if (!Succeed) {
            return false;
        }
        CardNo = "M-1001";
        Password = "6688";
        return true;
    }
    // Returning true makes OpenPort and ClosePort report success.
    bool Record(const std::string& call) {
        Calls.push_back(call);
        return true;
    }
    std::vector<std::string> Calls;
    bool Succeed = true;
};

class MemberTestFormTest : public ::testing::Test {
protected:
    template <typename T> T* Find(const char* name) { return Control<T>(*FForm, name); }
    void Click(const char* name) { QTest::mouseClick(Find<QPushButton>(name), Qt::LeftButton); }
    // The dialog on another device.
    void Drive(TBaseMember& device) { FForm = std::make_unique<TMemberTestForm>(device); }

    TRecordingMember FDevice;
    // The form is built after FDevice because FDevice is declared first.
    std::unique_ptr<TMemberTestForm> FForm = std::make_unique<TMemberTestForm>(FDevice);
};

// Only the exact first item gives -1. Index 1, typed text, and the first item with a trailing
// space all give 11. Reads always pass flag 0, and each write sends the card number the first read
// put in the edit.
TEST_F(MemberTestFormTest, HotelCardIsMinusOneAnyOtherKindEleven) {
    auto* channel = Find<QComboBox>("ChannelCmb");
    EXPECT_EQ(channel->currentText(), QStringLiteral("酒店会员卡"));
    Click("ReadCardBtn");
    Click("WriteCardBtn");
    channel->setCurrentIndex(1);
    Click("ReadCardBtn");
    Click("WriteCardBtn");
    channel->setEditText(QString());
    QTest::keyClicks(channel, QStringLiteral("Gold card"));
    Click("WriteCardBtn");
    channel->setEditText(QStringLiteral("酒店会员卡 "));
    Click("WriteCardBtn");
    EXPECT_EQ(FDevice.Calls,
              (std::vector<std::string>{"Read 0 -1", "Write M-1001 -1", "Read 0 11", "Write M-1001 11",
                                        "Write M-1001 11", "Write M-1001 11"}));
}

TEST_F(MemberTestFormTest, ReadShowsNumberAndPasswordAndAFailedReadEmptiesThem) {
    auto* cardNo = Find<QLineEdit>("CardNoEdit");
    auto* password = Find<QLineEdit>("PasswordEdit");
    Click("ReadCardBtn");
    EXPECT_EQ(cardNo->text(), QStringLiteral("M-1001"));
    EXPECT_EQ(password->text(), QStringLiteral("6688"));
    FDevice.Succeed = false;
    Click("ReadCardBtn");
    EXPECT_EQ(cardNo->text(), QString());
    EXPECT_EQ(password->text(), QString());
    // The failed read emptied the edit, so the write sends an empty number, hence the two spaces.
    Click("WriteCardBtn");
    EXPECT_EQ(FDevice.Calls.back(), "Write  -1");
}

TEST_F(MemberTestFormTest, PortButtonsDriveTheDevice) {
    Click("OpenPortBtn");
    Click("beepBtn");
    Click("ClosePortBtn");
    EXPECT_EQ(FDevice.Calls, (std::vector<std::string>{"OpenPort", "Beep", "ClosePort"}));
}

// A device that raises: the error box shows its message and the dialog stays usable.
TEST_F(MemberTestFormTest, ADeviceErrorIsShownInTheErrorBox) {
    // Only Beep throws. Its message shows in one box with the Error icon. OpenPort then still runs
    // and, since it succeeds, adds no box.
    class TFailingMember : public TRecordingMember {
    public:
        void Beep() override { throw std::runtime_error("no buzzer"); }
    } failing;
    Drive(failing);
    TMessageBoxRecorder recorder;
    Click("beepBtn");
    Click("OpenPortBtn");
    std::vector<std::string> boxes;
    for (const TRecordedBox& box : recorder.Boxes()) {
        boxes.push_back((box.Icon == TMsgIcon::Error ? "error: " : "other: ") + box.Text);
    }
    EXPECT_EQ(boxes, std::vector<std::string>{"error: no buzzer"});
    EXPECT_EQ(failing.Calls, std::vector<std::string>{"OpenPort"});
}

TEST(ShowMemberTestFormTest, ShowsTheFixedSizeDialogModally) {
    TRecordingMember device;
    QString caption;
    QSize size;
    {
        // The action reads the caption and size, then closes the dialog so the modal
        // ShowMemberTestForm returns.
        TModalDriver driver({[&](QWidget& dialog) {
            caption = dialog.windowTitle();
            size = dialog.size();
            dialog.close();
        }});
        ShowMemberTestForm(device);
    }
    EXPECT_EQ(caption, QStringLiteral("测试"));
    // The dialog is expected at a fixed 441 by 311 pixels.
    EXPECT_EQ(size, QSize(441, 311));
}

} // namespace
