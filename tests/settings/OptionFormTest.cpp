// SPDX-License-Identifier: Apache-2.0
#include "settings/OptionFormUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SerialPortListUnit.h"
#include "tests/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

namespace {

using namespace testsupport;

// The information box shown after a successful save when no listener restart hook is set. The
// restart tests, which set a hook, expect no box at all.
const std::string RestartMessage = "参数已经发生变化,请重新启动程序";

// Each test gets its own data folder and device root, settings loaded by UseSettings and a form
// made by ShowForm. FBoxes collects the message boxes shown, so tests check them instead of
// clicking them.
class OptionFormTest : public ::testing::Test {
protected:
    // The port list is read from a device folder of the test's own (empty unless a test adds to it).
    void SetUp() override { SetSerialDeviceRootForTesting(FDeviceRoot.Path()); }
    // Called with an empty root so the next test does not see this test's device folder.
    void TearDown() override { SetSerialDeviceRootForTesting({}); }

    // Settings loaded from the given file text (no file when empty).
    void UseSettings(const std::string& iniText, const std::string& path = {}) {
        // With no path given, the file is Option.ini in the test's folder. With empty text nothing
        // is written, so Load runs on whatever is at the path, including nothing.
        FPath = path.empty() ? FFolder.File("Option.ini") : path;
        if (!iniText.empty()) {
            WriteFileText(FPath, iniText);
        }
        // The form edits this TOption in place; tests check FSettings->Values() and the file after
        // the form closes.
        FSettings = std::make_unique<TOption>(FPath);
        FSettings->Load();
    }

    std::unique_ptr<TOptionForm> ShowForm() {
        auto form = std::make_unique<TOptionForm>(*FSettings, FRestartHook);
        // Shown without exec, so the test keeps control and drives the form with QTest calls.
        form->show();
        return form;
    }

    // On the indicator: the box's middle may lie beyond its caption.
    static void Tick(QCheckBox* box) {
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
    }

    static void Retype(QLineEdit* edit, const QString& text) {
        edit->clear();
        // Cleared first, then typed key by key, so the edit gets the same input a user's typing
        // would give it.
        QTest::keyClicks(edit, text);
    }

    static QStringList Entries(const QComboBox& ports) {
        // The combo box's items in order, so the port list can be compared as one joined string.
        QStringList entries;
        for (int i = 0; i < ports.count(); ++i) {
            entries << ports.itemText(i);
        }
        return entries;
    }

    TTempDataFolder FFolder;
    TTempDataFolder FDeviceRoot;
    std::string FPath;
    std::unique_ptr<TOption> FSettings;
    // The listener restart the forms offer; none unless a test sets it.
    TListenerRestartHook FRestartHook;
    TMessageBoxRecorder FBoxes;
};

// LF line ends, the values the form edits, CurrentCardNo, and DelayMinutes, which no save in these
// tests changes.
const std::string SampleIni = "[SysOption]\n"
                              "DoorlockPortNo=1234\n"
                              "[DoorlockOption]\n"
                              "PortName=COM2\n"
                              "Password=secret\n"
                              "AgentNum=7\n"
                              "HotelNum=9\n"
                              "LLock=1\n"
                              "CurrentCardNo=5\n"
                              "DelayMinutes=3\n";

TEST_F(OptionFormTest, CaptionControlsAndInitialValues) {
    UseSettings(SampleIni);
    const auto form = ShowForm();
    EXPECT_EQ(form->windowTitle().toStdString(), "修改门锁参数");
    EXPECT_EQ(form->objectName().toStdString(), "OptionForm");

    struct TCaption {
        const char* Name;
        std::string Text;
    };
    const TCaption labels[] = {
        {"Label1", "设置端口  "}, {"Label2", "系统密码"}, {"Label4", "AgentNum:"}, {"Label5", "HotelNum:"}};
    for (const auto& label : labels) {
        EXPECT_EQ(Control<QLabel>(*form, label.Name)->text().toStdString(), label.Text) << label.Name;
    }
    const TCaption buttons[] = {{"OKBtn", "修改"}, {"CancelBtn", "取消"}, {"LLockCheckBox", "允许开反锁"}};
    for (const auto& button : buttons) {
        EXPECT_EQ(Control<QAbstractButton>(*form, button.Name)->text().toStdString(), button.Text)
            << button.Name;
    }

    auto* ports = Control<QComboBox>(*form, "PortNameCmb");
    EXPECT_TRUE(ports->isEditable());
    // The device root is empty, so the list holds only the seven fixed COMn names.
    EXPECT_EQ(Entries(*ports).join(QStringLiteral(",")).toStdString(), "COM1,COM2,COM3,COM4,COM5,COM6,COM7");
    EXPECT_EQ(ports->currentText().toStdString(), "COM2");

    auto* password = Control<QLineEdit>(*form, "PasswordEdit");
    EXPECT_EQ(password->text().toStdString(), "secret");
    // The edit hides its text: the six letters of secret show as six asterisks.
    EXPECT_EQ(password->displayText().toStdString(), "******");
    EXPECT_EQ(Control<QLineEdit>(*form, "AgentNumEdit")->text().toStdString(), "7");
    EXPECT_EQ(Control<QLineEdit>(*form, "HotelNumEdit")->text().toStdString(), "9");
    EXPECT_TRUE(Control<QCheckBox>(*form, "LLockCheckBox")->isChecked());
    EXPECT_TRUE(FBoxes.Boxes().empty());
}

// Entry is the index into COM1..COM7, so COM3 is 2 and COM7 is 6.
struct TPortCase {
    const char* Stored;
    int Entry; // -1: no entry selected
    const char* Shown;
};

class OptionFormPortTest : public OptionFormTest, public ::testing::WithParamInterface<TPortCase> {};

TEST_P(OptionFormPortTest, ShowsThePortNameAndConfirmingKeepsWhatIsShown) {
    const TPortCase& c = GetParam();
    UseSettings(std::string("[DoorlockOption]\nPortName=") + c.Stored + "\n");
    const auto form = ShowForm();
    auto* ports = Control<QComboBox>(*form, "PortNameCmb");
    EXPECT_EQ(ports->currentIndex(), c.Entry);
    EXPECT_EQ(ports->currentText().toStdString(), c.Shown);

    QTest::mouseClick(Control<QPushButton>(*form, "OKBtn"), Qt::LeftButton);
    EXPECT_EQ(FSettings->Values().PortName, c.Shown);
    EXPECT_NE(ReadFileText(FPath).find(std::string("PortName=") + c.Shown + "\n"), std::string::npos);
}

// A stored name is matched against the list ignoring case and shown in the list's spelling, so
// com3 shows as COM3. A name not in the list, such as COM12, a device path or an empty name, stays
// as stored with no entry selected. Confirming saves what is shown.
INSTANTIATE_TEST_SUITE_P(Ports, OptionFormPortTest,
                         ::testing::Values(TPortCase{"COM3", 2, "COM3"}, TPortCase{"com3", 2, "COM3"},
                                           TPortCase{"CoM7", 6, "COM7"}, TPortCase{"COM12", -1, "COM12"},
                                           TPortCase{"/dev/ttyUSB0", -1, "/dev/ttyUSB0"},
                                           TPortCase{"", -1, ""}));

// An encoder on a USB serial adapter: its stable name is offered after the COMn
// names, with the device it names as the tooltip; picked, it is saved as the value.
TEST_F(OptionFormTest, TheListOffersTheSerialPortsThatExistAndSavesAPickedPath) {
    UseSettings(SampleIni);
    TPseudoTerminal adapter;
    // The port list looks for dev/serial/by-id under the device root, and a link there to a
    // pseudo-terminal is offered as a port.
    const std::filesystem::path byId = std::filesystem::path(FDeviceRoot.Path()) / "dev/serial/by-id";
    std::filesystem::create_directories(byId);
    const std::string stableName = (byId / "usb-Korvane_Encoder_K100-if00-port0").string();
    std::filesystem::create_symlink(adapter.Path(), stableName);

    const auto form = ShowForm();
    auto* ports = Control<QComboBox>(*form, "PortNameCmb");
    EXPECT_EQ(Entries(*ports).join(QStringLiteral(",")).toStdString(),
              "COM1,COM2,COM3,COM4,COM5,COM6,COM7," + stableName);
    EXPECT_EQ(ports->currentText().toStdString(), "COM2");
    // Index 7 is the first entry after the seven COMn names; its tooltip is the path the link
    // points to.
    EXPECT_EQ(ports->itemData(7, Qt::ToolTipRole).toString().toStdString(), adapter.Path());

    ports->setCurrentIndex(7);
    QTest::mouseClick(Control<QPushButton>(*form, "OKBtn"), Qt::LeftButton);
    EXPECT_EQ(FSettings->Values().PortName, stableName);
    // The leading line end makes the match a whole PortName line rather than the end of another
    // key.
    EXPECT_NE(ReadFileText(FPath).find("\nPortName=" + stableName + "\n"), std::string::npos);

    // Shown again as the stored value, picked in the list.
    const auto again = ShowForm();
    // A new form opened on the saved value selects the same entry again.
    EXPECT_EQ(Control<QComboBox>(*again, "PortNameCmb")->currentIndex(), 7);
}

// Answer is the object name of the button clicked in the question box; Restarts is how many times
// the hook must run.
struct TRestartCase {
    const char* Answer;
    int Restarts;
};

class OptionFormRestartTest : public OptionFormTest, public ::testing::WithParamInterface<TRestartCase> {};

// With the window's listener to restart, saving asks whether to restart it now.
TEST_P(OptionFormRestartTest, SavingOffersToRestartTheListener) {
    UseSettings(SampleIni);
    int restarts = 0;
    std::string savedWhenAsked;
    // Setting a hook makes the form ask about a restart instead of showing RestartMessage.
    FRestartHook = [&] { ++restarts; };
    const auto form = ShowForm();
    Retype(Control<QLineEdit>(*form, "AgentNumEdit"), QStringLiteral("8"));
    std::string question;
    {
        // The driver runs this callback for the modal box the click opens. It records the buttons
        // and the question, reads the file while the box is up, then answers.
        TModalDriver driver({[&](QWidget& box) {
            const auto* message = qobject_cast<QMessageBox*>(&box);
            if (message == nullptr) {
                throw std::runtime_error("not a message box");
            }
            question = Control<QAbstractButton>(box, "YesBtn")->text().toStdString() + "/" +
                       Control<QAbstractButton>(box, "NoBtn")->text().toStdString() + " " +
                       message->text().toStdString();
            savedWhenAsked = ReadFileText(FPath);
            ClickButton(box, GetParam().Answer);
        }});
        QTest::mouseClick(Control<QPushButton>(*form, "OKBtn"), Qt::LeftButton);
        // Exactly one modal, the question box, is seen.
        EXPECT_EQ(driver.Seen(), std::vector<std::string>{"QuestionBox"});
    }
    EXPECT_EQ(question, "是/否 参数已经发生变化,是否现在重新启动接口监听?");
    EXPECT_NE(savedWhenAsked.find("AgentNum=8\n"), std::string::npos) << "saved before the question";
    EXPECT_EQ(restarts, GetParam().Restarts);
    EXPECT_TRUE(FBoxes.Boxes().empty());
    EXPECT_FALSE(form->isVisible());
    // Either answer closes the form as accepted, since the save itself succeeded.
    EXPECT_EQ(form->result(), QDialog::Accepted);
}

INSTANTIATE_TEST_SUITE_P(Answers, OptionFormRestartTest,
                         ::testing::Values(TRestartCase{"YesBtn", 1}, TRestartCase{"NoBtn", 0}),
                         [](const auto& info) { return std::string(info.param.Answer); });

// Every field is saved without trimming or change of case, and an empty HotelNum is written as an
// empty value. Ticking the box clears LLock, which was 1, while CurrentCardNo, not on the form,
// keeps 5. The keys keep their places in the file.
TEST_F(OptionFormTest, ConfirmingStoresEveryFieldAsTyped) {
    UseSettings(SampleIni);
    const auto form = ShowForm();
    Retype(Control<QComboBox>(*form, "PortNameCmb")->lineEdit(), QStringLiteral("com4"));
    Retype(Control<QLineEdit>(*form, "PasswordEdit"), QStringLiteral("  pass word  "));
    Retype(Control<QLineEdit>(*form, "AgentNumEdit"), QStringLiteral(" 12 "));
    Retype(Control<QLineEdit>(*form, "HotelNumEdit"), QString());
    Tick(Control<QCheckBox>(*form, "LLockCheckBox"));
    QTest::mouseClick(Control<QPushButton>(*form, "OKBtn"), Qt::LeftButton);

    const TOptionValues v = FSettings->Values();
    EXPECT_EQ(v.PortName, "com4"); // typed, not picked: kept as typed
    EXPECT_EQ(v.Password, "  pass word  ");
    EXPECT_EQ(v.AgentNum, " 12 ");
    EXPECT_EQ(v.HotelNum, "");
    EXPECT_FALSE(v.LLock);
    EXPECT_EQ(v.CurrentCardNo, 5);
    EXPECT_EQ(ReadFileText(FPath), "[SysOption]\n"
                                   "DoorlockPortNo=1234\n"
                                   "[DoorlockOption]\n"
                                   "PortName=com4\n"
                                   "Password=  pass word  \n"
                                   "AgentNum= 12 \n"
                                   "HotelNum=\n"
                                   "LLock=0\n"
                                   "CurrentCardNo=5\n"
                                   "DelayMinutes=3\n");
    ASSERT_EQ(FBoxes.Boxes().size(), 1u);
    EXPECT_EQ(FBoxes.Boxes()[0].Text, RestartMessage);
    EXPECT_FALSE(form->isVisible());
}

TEST_F(OptionFormTest, ConfirmingWithoutChangeRewritesTheSixKeysAndAsksForARestart) {
    UseSettings(SampleIni);
    // Changed by hand while the program runs: the save writes what is in memory.
    WriteFileText(FPath, "[SysOption]\n"
                         "DoorlockPortNo=1234\n"
                         "[DoorlockOption]\n"
                         "PortName=COM5\n"
                         "Password=hand\n"
                         "AgentNum=hand\n"
                         "LLock=0\n"
                         "CurrentCardNo=99\n"
                         "DelayMinutes=3\n");
    // The file no longer matches what Load read, and HotelNum is gone from it. Saving writes the
    // six in-memory values PortName, Password, AgentNum, LLock, CurrentCardNo and HotelNum. Five
    // are rewritten in place, and HotelNum=9 is appended after DelayMinutes, which is left as it
    // was.
    const auto form = ShowForm();
    QTest::mouseClick(Control<QPushButton>(*form, "OKBtn"), Qt::LeftButton);

    EXPECT_EQ(ReadFileText(FPath), "[SysOption]\n"
                                   "DoorlockPortNo=1234\n"
                                   "[DoorlockOption]\n"
                                   "PortName=COM2\n"
                                   "Password=secret\n"
                                   "AgentNum=7\n"
                                   "LLock=1\n"
                                   "CurrentCardNo=5\n"
                                   "DelayMinutes=3\n"
                                   "HotelNum=9\n");
    ASSERT_EQ(FBoxes.Boxes().size(), 1u);
    EXPECT_EQ(FBoxes.Boxes()[0].Text, RestartMessage);
    EXPECT_EQ(FBoxes.Boxes()[0].Icon, TMsgIcon::Information);
    EXPECT_EQ(FBoxes.Boxes()[0].Caption, "提示");
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->result(), QDialog::Accepted);
}

// Name becomes the test's suffix; Close is one way to leave the form without confirming.
struct TCloseCase {
    const char* Name;
    std::function<void(TOptionForm&)> Close;
};

class OptionFormCloseTest : public OptionFormTest, public ::testing::WithParamInterface<TCloseCase> {};

TEST_P(OptionFormCloseTest, ClosingWithoutConfirmingChangesNothing) {
    UseSettings(SampleIni);
    const TOptionValues before = FSettings->Values();
    const std::string fileBefore = ReadFileText(FPath);
    const auto form = ShowForm();
    // Index 5 is COM6.
    Control<QComboBox>(*form, "PortNameCmb")->setCurrentIndex(5);
    Retype(Control<QLineEdit>(*form, "PasswordEdit"), QStringLiteral("other"));
    Retype(Control<QLineEdit>(*form, "AgentNumEdit"), QStringLiteral("70"));
    Retype(Control<QLineEdit>(*form, "HotelNumEdit"), QStringLiteral("90"));
    Tick(Control<QCheckBox>(*form, "LLockCheckBox"));

    // Checked first so the later LLock comparison shows the edit was really discarded, not that
    // the tick failed.
    ASSERT_FALSE(Control<QCheckBox>(*form, "LLockCheckBox")->isChecked());
    GetParam().Close(*form);

    EXPECT_FALSE(form->isVisible());
    const TOptionValues after = FSettings->Values();
    // std::tie compares the edited fields as tuples, so a mismatch prints both sets of values.
    EXPECT_EQ(std::tie(after.PortName, after.Password, after.AgentNum, after.HotelNum, after.LLock),
              std::tie(before.PortName, before.Password, before.AgentNum, before.HotelNum, before.LLock));
    EXPECT_EQ(ReadFileText(FPath), fileBefore);
    EXPECT_TRUE(FBoxes.Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, OptionFormCloseTest,
    ::testing::Values(TCloseCase{"CancelBtn",
                                 [](TOptionForm& form) {
                                     QTest::mouseClick(Control<QPushButton>(form, "CancelBtn"),
                                                       Qt::LeftButton);
                                 }},
                      TCloseCase{"CloseButton", [](TOptionForm& form) { form.close(); }},
                      TCloseCase{"Escape",
                                 [](TOptionForm& form) { QTest::keyClick(&form, Qt::Key_Escape); }}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(OptionFormTest, AFailingSaveShowsTheErrorKeepsTheDialogOpenAndTheValuesInMemory) {
    // A path below a regular file cannot be written, not even by root.
    WriteFileText(FFolder.File("blocker"), "");
    // No text is given, so no file is written, and a path under the blocker file cannot exist.
    UseSettings({}, FFolder.File("blocker") + "/Option.ini");
    const auto form = ShowForm();
    Retype(Control<QLineEdit>(*form, "AgentNumEdit"), QStringLiteral("42"));
    QTest::mouseClick(Control<QPushButton>(*form, "OKBtn"), Qt::LeftButton);

    ASSERT_EQ(FBoxes.Boxes().size(), 1u);
    EXPECT_EQ(FBoxes.Boxes()[0].Icon, TMsgIcon::Error);
    // The box's text is the write error's message for this path.
    EXPECT_EQ(FBoxes.Boxes()[0].Text, "Unable to write to " + FPath);
    EXPECT_TRUE(form->isVisible());
    // The typed value stays in memory even though it could not be saved.
    EXPECT_EQ(FSettings->Values().AgentNum, "42");

    // The operator can still give up.
    QTest::mouseClick(Control<QPushButton>(*form, "CancelBtn"), Qt::LeftButton);
    // Cancel still closes the form after a failed save.
    EXPECT_FALSE(form->isVisible());
}

TEST_F(OptionFormTest, ShowOptionFormRunsAnOwnerlessModalDialogAndFreesIt) {
    UseSettings(SampleIni);
    // QPointer becomes null when the widget it points to is deleted, which is how the end of the
    // test sees that the dialog was freed.
    QPointer<QWidget> shown;
    bool ownerless = false;
    bool optionForm = false;
    {
        TModalDriver driver({[&](QWidget& modal) {
            shown = &modal;
            ownerless = modal.parentWidget() == nullptr;
            // qobject_cast returns null unless the modal really is a TOptionForm.
            optionForm = qobject_cast<TOptionForm*>(&modal) != nullptr;
            QTest::mouseClick(Control<QPushButton>(modal, "CancelBtn"), Qt::LeftButton);
        }});
        // ShowOptionForm returns only when its modal dialog closes, so the driver's callback
        // clicks Cancel to end it.
        ShowOptionForm(*FSettings, FRestartHook);
    }
    EXPECT_TRUE(optionForm);
    EXPECT_TRUE(ownerless);
    EXPECT_TRUE(shown.isNull()); // freed when it closed
}

} // namespace
