// The main window in-process, offscreen: its controls, the kind table, the About
// box, the password guard on closing and on the actions, and the Test action.

#include "base/MessageDlgUnit.h"
#include "base/OperatorDialogUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "devices/BaseMemberUnit.h"
#include "devices/BasePoliceUnit.h"
#include "devices/InterfaceKindUnit.h"
#include "net/SideServiceUnit.h"
#include "settings/OptionFormUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/AboutFormUnit.h"
#include "shell/MainFormUnit.h"
#include "tests/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolBar>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;

std::string Str(const QString& text) {
    return text.toStdString();
}

void Cancel(QWidget& dialog) {
    Reject(dialog);
}

TModalStep TypePassword(const char* password) {
    return [password](QWidget& dialog) {
        Control<QLineEdit>(dialog, "edtPswd")->setText(QString::fromUtf8(password));
        ClickButton(dialog, "btnOK");
    };
}

class TDoorlockProbe : public TBaseDoorlock {
public:
    void ShowOptions() override { ++OptionsShown; }
    int OptionsShown = 0;
};

// An encoder whose erase takes until the test lets it finish.
class TSlowEraser : public TBaseDoorlock {
public:
    bool EraseCard() override {
        ++Erases;
        Started = true;
        for (int i = 0; i < 1000 && !Released; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    std::atomic<int> Erases{0};
    std::atomic<bool> Started{false};
    std::atomic<bool> Released{false};
};

class TPoliceProbe : public TBasePolice {
public:
    std::shared_ptr<const GuestRecord> GetGuest() override { return Guest; }
    std::shared_ptr<const GuestRecord> Guest;
};

class TMemberProbe : public TBaseMember {};

class MainFormTest : public ::testing::Test {
protected:
    MainFormTest() {
        FPorts = {FreeTcpPort(), FreeTcpPort(), FreeTcpPort()};
        WriteFileText(FFolder.File("Option.ini"),
                      "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FPorts[0]) +
                          "\r\nPolicePortNo=" + std::to_string(FPorts[1]) +
                          "\r\nMemberPortNo=" + std::to_string(FPorts[2]) + "\r\nAllowedPeers=127.0.0.1\r\n");
        FSettings = std::make_unique<TSysOption>(FFolder.File("Option.ini"));
        FSettings->Load();
        SystemSettings = FSettings.get();
        // The window as it behaves with a display, although the tests run offscreen.
        SetHeadlessDisplayForTesting(false);
        InterfaceKind = DoorlockKind;
    }
    ~MainFormTest() override {
        SetHeadlessDisplayForTesting(std::nullopt);
        SystemSettings = nullptr;
        DoorlockDevice = nullptr;
        PoliceDevice = nullptr;
        MemberDevice = nullptr;
        InterfaceKind = 0;
    }

    // Action texts in order, "-" for a separator.
    static std::vector<std::string> Texts(const QList<QAction*>& actions) {
        std::vector<std::string> texts;
        for (const QAction* action : actions) {
            texts.push_back(action->isSeparator() ? "-" : Str(action->text()));
        }
        return texts;
    }

    void Trigger(TMainForm& form, const char* action, std::deque<TModalStep> steps) {
        TModalDriver driver(std::move(steps));
        Control<QAction>(form, action)->trigger();
        EXPECT_TRUE(driver.Done()) << action;
        FSeen = driver.Seen();
    }

    const std::vector<TRecordedBox>& Boxes() const { return FBoxes.Boxes(); }

    TTempDataFolder FFolder;
    std::vector<int> FPorts;
    std::unique_ptr<TSysOption> FSettings;
    TMessageBoxRecorder FBoxes;
    std::vector<std::string> FSeen;
};

} // namespace

TEST_F(MainFormTest, HasTheMenusToolBarAndActionsOfTheDesign) {
    TMainForm form;
    const struct {
        const char* Name;
        const char* Text;
        bool Picture;
    } actions[] = {{"ExitAction", "退出(&X)", true},
                   {"OptionAction", "选项(&O)...", true},
                   {"ChangePasswordAction", "更改管理员密码(&C)", true},
                   {"AboutAction", "关于(&A)...", true},
                   {"TestAction", "测试(&T)", false}};
    for (const auto& expected : actions) {
        const QAction* action = Control<QAction>(form, expected.Name);
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(Str(action->text()), expected.Text);
        EXPECT_EQ(!action->icon().isNull(), expected.Picture) << expected.Name;
    }

    const QMenuBar* menu = Control<QMenuBar>(form, "MainMenu");
    ASSERT_NE(menu, nullptr);
    const QList<QAction*> menus = menu->actions();
    ASSERT_EQ(Texts(menus), (std::vector<std::string>{"文件(&F)", "工具(&T)", "帮助(&H)"}));
    EXPECT_EQ(Texts(menus[0]->menu()->actions()), (std::vector<std::string>{"退出(&X)"}));
    EXPECT_EQ(
        Texts(menus[1]->menu()->actions()),
        (std::vector<std::string>{"选项(&O)...", "测试(&T)", "发卡记录(&R)...", "-", "更改管理员密码(&C)"}));
    EXPECT_EQ(Texts(menus[2]->menu()->actions()), (std::vector<std::string>{"关于(&A)..."}));

    const QToolBar* toolBar = Control<QToolBar>(form, "ToolBar");
    ASSERT_NE(toolBar, nullptr);
    EXPECT_EQ(Texts(toolBar->actions()), (std::vector<std::string>{"选项(&O)...", "更改管理员密码(&C)", "-",
                                                                   "关于(&A)...", "-", "退出(&X)"}));

    const QPlainTextEdit* infoMemo = Control<QPlainTextEdit>(form, "InfoMemo");
    ASSERT_NE(infoMemo, nullptr);
    EXPECT_TRUE(infoMemo->isReadOnly());
    EXPECT_NE(Control<QStatusBar>(form, "StatusBar"), nullptr);
}

// Title, port, start line and handler of each kind; destroying the window stops the listener.
TEST_F(MainFormTest, ServesEachKindFromTheKindTable) {
    const struct {
        std::int32_t Kind;
        const char* Title;
        const char* StartLine;
        std::string Request;
        std::string Answer;
    } kinds[] = {
        {DoorlockKind, "星桥Vumo门锁接口", "门锁接口监听服务器已经启动...", "<R type=\"EraseCard\"/>",
         "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>注销卡失败 "
         "</ResultMessage><CardNo>0</CardNo></DoorResponse>"},
        {PoliceKind, "星桥Vumo公安接口", "公安接口监听服务器已经启动...", "anything",
         "<PoliceResponse></PoliceResponse>"},
        {MemberKind, "星桥Vumo会员卡接口", "会员卡接口监听服务器已经启动...",
         "<R type=\"ReadMemberCard\"><a/><a>0</a></R>",
         "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>读卡失败</"
         "ResultMessage>"
         "<CardNo></CardNo><ExpireDate></ExpireDate><GuestName></GuestName><Score></Score><Password></"
         "Password>"
         "</DoorResponse>"},
    };
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        SCOPED_TRACE(kinds[i].Title);
        InterfaceKind = kinds[i].Kind;
        const int port = FPorts[i];
        {
            TMainForm form;
            EXPECT_EQ(Str(form.windowTitle()), kinds[i].Title);
            EXPECT_EQ(Str(QGuiApplication::applicationDisplayName()), kinds[i].Title);
            // Set as the name, so that Qt does not append it to every dialog's caption.
            EXPECT_EQ(Str(QCoreApplication::applicationName()), kinds[i].Title);
            EXPECT_EQ(Str(Control<QPlainTextEdit>(form, "InfoMemo")->toPlainText()), kinds[i].StartLine);
            EXPECT_TRUE(form.ListenerActive());
            EXPECT_EQ(Exchange(port, kinds[i].Request + std::string(1, '\0')), kinds[i].Answer);
        }
        EXPECT_THROW(Exchange(port, "x"), std::runtime_error) << "nobody listens once the window is gone";
    }
    EXPECT_TRUE(Boxes().empty());
}

// The log view keeps the newest lines only, so a service running for months
// holds a bounded number of them (the daily log keeps every line).
TEST_F(MainFormTest, TheLogViewKeepsABoundedNumberOfLines) {
    TMainForm form;
    QPlainTextEdit* memo = Control<QPlainTextEdit>(form, "InfoMemo");
    for (int i = 0; i < TMainForm::InfoMemoLineLimit + 10; ++i) {
        memo->appendPlainText(QString::number(i));
    }
    EXPECT_EQ(memo->blockCount(), TMainForm::InfoMemoLineLimit);
    EXPECT_EQ(memo->document()->lastBlock().text(), QString::number(TMainForm::InfoMemoLineLimit + 9));
}

TEST_F(MainFormTest, ShowsTheBindErrorAndStillOpensWithTheStartLine) {
    TMainForm first;
    ASSERT_TRUE(first.ListenerActive());
    TMainForm second;
    EXPECT_FALSE(second.ListenerActive());
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].Icon, TMsgIcon::Error);
    EXPECT_NE(Boxes()[0].Text.find(std::to_string(FPorts[0])), std::string::npos) << Boxes()[0].Text;
    EXPECT_EQ(Str(Control<QPlainTextEdit>(second, "InfoMemo")->toPlainText()),
              "门锁接口监听服务器已经启动...");
}

// With AllowedPeers empty the log view warns (the fixture's list keeps it away
// elsewhere); a list that cannot be read is shown as the bind error is.
TEST_F(MainFormTest, WarnsOfAnOpenListenerAndRefusesAnUnreadablePeerList) {
    const std::string options = "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FPorts[0]) + "\r\n";
    WriteFileText(FFolder.File("Option.ini"), options);
    FSettings->Load();
    {
        TMainForm form;
        EXPECT_TRUE(form.ListenerActive());
        EXPECT_EQ(
            Str(Control<QPlainTextEdit>(form, "InfoMemo")->toPlainText()),
            "门锁接口监听服务器已经启动...\nWarning: AllowedPeers in [SysOption] of Option.ini is empty, so "
            "any host on the network can issue room cards and erase cards through port " +
                std::to_string(FPorts[0]) + ". Add the PMS's address there.");
    }
    EXPECT_TRUE(Boxes().empty());

    WriteFileText(FFolder.File("Option.ini"), options + "AllowedPeers=127.0.0.1, 10.0.0.0/33\r\n");
    FSettings->Load();
    TMainForm form;
    EXPECT_FALSE(form.ListenerActive());
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].Icon, TMsgIcon::Error);
    EXPECT_NE(Boxes()[0].Text.find("\"10.0.0.0/33\""), std::string::npos) << Boxes()[0].Text;
    EXPECT_EQ(Str(Control<QPlainTextEdit>(form, "InfoMemo")->toPlainText()), "门锁接口监听服务器已经启动...");
    EXPECT_THROW(Exchange(FPorts[0], "x"), std::runtime_error) << "nothing listens";
}

// Records what the window does with it; its one line goes to the window's log view.
class TRecordingService : public TSideService {
public:
    void Start(TInfoView* infoView) override {
        Events.emplace_back("start");
        infoView->AddLine("service line");
    }
    void Stop() override {
        Events.emplace_back(Form != nullptr && Form->ListenerActive() ? "stop, listener still active"
                                                                      : "stop");
    }
    std::vector<std::string> Events;
    const TMainForm* Form = nullptr;
};

TEST_F(MainFormTest, RunsItsServicesBesideTheListenerAndStopsThemFirst) {
    TRecordingService service;
    {
        TMainForm form(nullptr, {&service});
        service.Form = &form;
        EXPECT_EQ(service.Events, std::vector<std::string>{"start"});
        EXPECT_TRUE(form.ListenerActive());
        EXPECT_EQ(Str(Control<QPlainTextEdit>(form, "InfoMemo")->toPlainText()),
                  "门锁接口监听服务器已经启动...\nservice line");
    }
    EXPECT_EQ(service.Events, (std::vector<std::string>{"start", "stop, listener still active"}));

    // A listener that cannot start (its port taken) leaves the services running.
    const TMainForm first;
    TRecordingService beside;
    {
        TMainForm second(nullptr, {&beside});
        beside.Form = &second;
        EXPECT_FALSE(second.ListenerActive());
        EXPECT_EQ(beside.Events, std::vector<std::string>{"start"});
    }
    EXPECT_EQ(beside.Events, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(MainFormTest, AboutBoxTextsFollowTheKind) {
    const struct {
        std::int32_t Kind;
        const char* Caption;
        const char* AppTitle;
    } kinds[] = {{DoorlockKind, "关于 星桥Vumo门锁接口", "星桥Vumo门锁接口"},
                 {PoliceKind, "关于 星桥Vumo公安接口", "星桥Vumo公安接口"},
                 {MemberKind, "关于...", "星桥Vumo会员卡接口"}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.AppTitle);
        InterfaceKind = kind.Kind;
        TMainForm form;
        Trigger(form, "AboutAction", {[&kind](QWidget& about) {
                    EXPECT_EQ(Str(about.windowTitle()), kind.Caption);
                    EXPECT_EQ(Str(Control<QLabel>(about, "lblAppTitle")->text()), kind.AppTitle);
                    for (const char* name : {"Image1", "lblVersion", "lblCopyright", "lblCompany"}) {
                        EXPECT_NE(about.findChild<QWidget*>(QString::fromUtf8(name)), nullptr) << name;
                    }
                    const QPlainTextEdit* mmo = Control<QPlainTextEdit>(about, "mmo");
                    EXPECT_FALSE(mmo->isEnabled());
                    EXPECT_TRUE(mmo->toPlainText().isEmpty());
                    EXPECT_EQ(Str(Control<QPushButton>(about, "btnOK")->text()), "确定(&O)");
                    ClickButton(about, "btnOK");
                }});
        EXPECT_EQ(FSeen, std::vector<std::string>{"TAboutForm"});
    }
}

// Device code opens no dialog itself: the window routes its requests from the kind table.
TEST_F(MainFormTest, DeviceDialogsGoThroughTheWindowsHooks) {
    TOption doorlockSettings(FFolder.File("Option.ini"));
    doorlockSettings.Load();
    DoorlockSettings = &doorlockSettings;
    {
        TMainForm form;
        TModalDriver driver({Cancel});
        ShowDeviceOptions();
        EXPECT_TRUE(driver.Done());
        EXPECT_EQ(driver.Seen(), std::vector<std::string>{"OptionForm"}) << "the door lock settings dialog";
        ShowOperatorMessage("设备说明");
        ASSERT_EQ(Boxes().size(), 1u);
        EXPECT_EQ(Boxes()[0].Text, "设备说明");
        EXPECT_EQ(Boxes()[0].Icon, TMsgIcon::Information);
    }
    InterfaceKind = PoliceKind;
    {
        TMainForm form;
        TModalDriver driver({});
        ShowDeviceOptions(); // the police device has no settings dialog
        EXPECT_TRUE(driver.Seen().empty());
    }
    // Without a window nothing is shown.
    ShowDeviceOptions();
    ShowOperatorMessage("nobody sees this box");
    EXPECT_EQ(Boxes().size(), 1u);
    DoorlockSettings = nullptr;
}

// Saving the door lock settings offers to restart the listener; 是 restarts it in
// this process with the settings as they are now (here: another port).
TEST_F(MainFormTest, SavedSettingsRestartTheListenerInProcessWhenTheOperatorSaysSo) {
    TOption doorlockSettings(FFolder.File("Option.ini"));
    doorlockSettings.Load();
    DoorlockSettings = &doorlockSettings;
    {
        TMainForm form;
        ASSERT_TRUE(form.ListenerActive());
        const int newPort = FreeTcpPort();
        TSysOptionValues values = FSettings->Values();
        values.DoorlockPortNo = newPort;
        FSettings->SetValues(values);
        {
            TModalDriver driver({[](QWidget& options) {
                                     Control<QComboBox>(options, "PortNameCmb")
                                         ->setEditText(QStringLiteral("/dev/serial/by-id/usb-Encoder-if00"));
                                     ClickButton(options, "OKBtn");
                                 },
                                 [](QWidget& question) { ClickButton(question, "YesBtn"); }});
            ShowDeviceOptions();
            EXPECT_EQ(driver.Seen(), (std::vector<std::string>{"OptionForm", "QuestionBox"}));
        }
        EXPECT_EQ(Str(Control<QLabel>(form, "PortLabel")->text()),
                  "编码器端口: /dev/serial/by-id/usb-Encoder-if00");
        EXPECT_TRUE(form.ListenerActive());
        EXPECT_EQ(Str(Control<QPlainTextEdit>(form, "InfoMemo")->toPlainText()),
                  "门锁接口监听服务器已经启动...\n接口监听服务器已经停止。\n门锁接口监听服务器已经启动...");
        EXPECT_NE(Str(Control<QLabel>(form, "ListenerLabel")->text()).find(":" + std::to_string(newPort)),
                  std::string::npos);
        EXPECT_TRUE(Exchange(newPort, std::string("<R type=\"EraseCard\"/>") + '\0').has_value());
        EXPECT_THROW(Exchange(FPorts[0], "x"), std::runtime_error) << "the old port is let go";
    }
    EXPECT_TRUE(Boxes().empty());
    // Without the window the dialog asks for a program restart, as before.
    {
        TModalDriver driver({[](QWidget& options) { ClickButton(options, "OKBtn"); }});
        ShowOptionForm();
    }
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].Text, "参数已经发生变化,请重新启动程序");
    DoorlockSettings = nullptr;
}

TEST_F(MainFormTest, ClosingNeedsTheAdministratorPassword) {
    TMainForm form;
    bool closed = false;
    QObject::connect(&form, &TMainForm::Closed, &form, [&] { closed = true; });
    form.show();

    const std::deque<TModalStep> refusals[] = {{Cancel}, {TypePassword("KOSTEL"), Cancel}};
    for (const auto& refusal : refusals) {
        TModalDriver driver(refusal);
        Control<QAction>(form, "ExitAction")->trigger();
        EXPECT_FALSE(closed);
        EXPECT_TRUE(form.isVisible());
        EXPECT_TRUE(form.ListenerActive());
    }

    TModalDriver driver({TypePassword(" kostel ")});
    form.close();
    EXPECT_EQ(driver.Seen(), std::vector<std::string>{"CheckPasswordForm"});
    EXPECT_TRUE(closed);
    EXPECT_FALSE(form.isVisible());
}

// Closing the window never cuts a card: a request waiting for the encoder gets the
// failure answer at once, the erase in progress finishes and its answer goes out.
TEST_F(MainFormTest, ClosingAnswersWaitingRequestsAndLetsTheRunningOneFinish) {
    TSlowEraser device;
    DoorlockDevice = &device;
    auto form = std::make_unique<TMainForm>();
    const std::string erase = "<R type=\"EraseCard\"/>" + std::string(1, '\0');
    auto running = std::async(std::launch::async, [&] { return Exchange(FPorts[0], erase); });
    ASSERT_TRUE(WaitFor([&] { return device.Started.load(); }));
    auto waiting = std::async(std::launch::async, [&] { return Exchange(FPorts[0], erase); });
    ASSERT_TRUE(WaitFor([&] { return device.OperationLock().Waiting() == 1; }));

    // The erase ends only once the waiting request has its answer, i.e. while the window closes.
    std::thread release([&] {
        waiting.wait();
        device.Released = true;
    });
    form.reset();
    release.join();
    EXPECT_EQ(waiting.get(),
              "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>"
              "注销卡失败 </ResultMessage><CardNo>0</CardNo></DoorResponse>");
    EXPECT_EQ(running.get(),
              "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>"
              "注销卡成功 </ResultMessage><CardNo>0</CardNo></DoorResponse>");
    EXPECT_EQ(device.Erases, 1);
}

TEST_F(MainFormTest, OptionsAndChangePasswordAskForThePasswordFirst) {
    TDoorlockProbe device;
    DoorlockDevice = &device;
    TMainForm form;

    Trigger(form, "OptionAction", {Cancel});
    EXPECT_EQ(device.OptionsShown, 0);
    Trigger(form, "OptionAction", {TypePassword("kostel")});
    EXPECT_EQ(device.OptionsShown, 1);

    Trigger(form, "ChangePasswordAction", {Cancel});
    EXPECT_EQ(FSeen, std::vector<std::string>{"CheckPasswordForm"});
    Trigger(form, "ChangePasswordAction", {TypePassword("kostel"), Cancel});
    EXPECT_EQ(FSeen, (std::vector<std::string>{"CheckPasswordForm", "ChangePasswordForm"}));

    // The card records hold guest names: the same guard as the options.
    EXPECT_TRUE(Control<QAction>(form, "RecordsAction")->isVisible());
    Trigger(form, "RecordsAction", {Cancel});
    EXPECT_EQ(FSeen, std::vector<std::string>{"CheckPasswordForm"});
    Trigger(form, "RecordsAction", {TypePassword("wrong"), Cancel});
    EXPECT_EQ(FSeen, (std::vector<std::string>{"CheckPasswordForm", "CheckPasswordForm"}));
    Trigger(form, "RecordsAction", {TypePassword("kostel"), Cancel});
    EXPECT_EQ(FSeen, (std::vector<std::string>{"CheckPasswordForm", "CardRecordsForm"}));
}

TEST_F(MainFormTest, TestActionOpensTheKindsTestWithoutThePassword) {
    {
        TDoorlockProbe device;
        DoorlockDevice = &device;
        TMainForm form;
        Trigger(form, "TestAction", {Cancel});
        EXPECT_EQ(FSeen, std::vector<std::string>{"DoorlockTestForm"});
    }
    {
        InterfaceKind = MemberKind;
        TMemberProbe device;
        MemberDevice = &device;
        TMainForm form;
        Trigger(form, "TestAction", {Cancel});
        EXPECT_EQ(FSeen, std::vector<std::string>{"MemberTestForm"});
    }
    {
        InterfaceKind = PoliceKind;
        TPoliceProbe device;
        PoliceDevice = &device;
        TMainForm form;
        Trigger(form, "TestAction", {});
        ASSERT_EQ(Boxes().size(), 1u);
        EXPECT_EQ(Boxes()[0].Icon, TMsgIcon::Information) << "no guest is said so";

        auto guest = std::make_shared<GuestRecord>();
        guest->RoomNo = "0101";
        guest->Name = "张三";
        guest->GenderID = "1";
        device.Guest = guest;
        Trigger(form, "TestAction", {});
        ASSERT_EQ(Boxes().size(), 2u);
        EXPECT_EQ(Boxes()[1].Text,
                  "<Guest><RoomNo>0101</RoomNo><EnterTime></EnterTime><IdCardTypeID>11</IdCardTypeID>"
                  "<IdCardNo></IdCardNo><Name>张三</Name><Nationality></Nationality>"
                  "<GenderID>1</GenderID><SalutationID>2</SalutationID><CountryCode></CountryCode>"
                  "<ProvinceCode></ProvinceCode><Address></Address><Birthday></Birthday></Guest>");
    }
    // Without the kind's device the action does nothing.
    for (const std::int32_t kind : {DoorlockKind, PoliceKind, MemberKind}) {
        InterfaceKind = kind;
        DoorlockDevice = nullptr;
        PoliceDevice = nullptr;
        MemberDevice = nullptr;
        TMainForm form;
        Trigger(form, "TestAction", {});
        EXPECT_TRUE(FSeen.empty());
    }
    EXPECT_EQ(Boxes().size(), 2u);
}
