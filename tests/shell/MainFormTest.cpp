// SPDX-License-Identifier: Apache-2.0
// The main window in-process, offscreen, attached to a running service core: its
// controls, the kind table, the About box, the password guard on closing and on the
// actions, and the Test action.

#include "base/MessageDlgUnit.h"
#include "base/OperatorDialogUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "devices/BaseMemberUnit.h"
#include "devices/BasePoliceUnit.h"
#include "net/SideServiceUnit.h"
#include "settings/OptionFormUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/AboutFormUnit.h"
#include "shell/MainFormUnit.h"
#include "tests/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WindowTestSupport.h"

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
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;

// Converts a Qt string with toStdString, which yields UTF-8, so every expectation can compare
// against the narrow literals used in these tests.
std::string Str(const QString& text) {
    return text.toStdString();
}

// A modal step that dismisses whatever dialog it is handed through Reject, without accepting it;
// tests use it when they only need to learn which dialog opened.
void Cancel(QWidget& dialog) {
    Reject(dialog);
}

// Builds a modal step that types the password into the dialog's edtPswd field and presses btnOK.
// The lambda keeps only the pointer, so the text must outlive the step; every caller here passes a
// string literal.
TModalStep TypePassword(const char* password) {
    return [password](QWidget& dialog) {
        Control<QLineEdit>(dialog, "edtPswd")->setText(QString::fromUtf8(password));
        ClickButton(dialog, "btnOK");
    };
}

// A door lock device that counts ShowOptions calls instead of opening anything, so a test can tell
// whether the options request reached the device.
class TDoorlockProbe : public TBaseDoorlock {
public:
    void ShowOptions() override { ++OptionsShown; }
    int OptionsShown = 0;
};

// An encoder whose erase takes until the test lets it finish.
class TSlowEraser : public TBaseDoorlock {
public:
    // Counts the call and raises Started, then polls Released every 10 ms for at most 1000 rounds,
    // about ten seconds, before reporting success. The cap ends the erase even if the test never
    // releases it. The fields are atomic because the request's thread, the test thread and a
    // helper thread read and write them at once.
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

// A police device whose GetGuest returns whatever Guest the test has set; it stays null until
// then, which the Test action test uses for its no-guest case.
class TPoliceProbe : public TBasePolice {
public:
    std::shared_ptr<const GuestRecord> GetGuest() override { return Guest; }
    std::shared_ptr<const GuestRecord> Guest;
};

// A member device with the base behaviour only, enough for the Test action to find a member device
// in place.
class TMemberProbe : public TBaseMember {};

class MainFormTest : public ::testing::Test {
protected:
    MainFormTest() {
        FPorts = {FreeTcpPort(), FreeTcpPort(), FreeTcpPort()};
        WriteFileText(FFolder.File("Option.ini"),
                      "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FPorts[0]) +
                          "\r\nPolicePortNo=" + std::to_string(FPorts[1]) +
                          "\r\nMemberPortNo=" + std::to_string(FPorts[2]) + "\r\nAllowedPeers=127.0.0.1\r\n");
        // The door lock kind's store, one that takes writes.
        CreateClientDb(FFolder.File("Client.mdb"));
        // The window as it behaves with a display, although the tests run offscreen.
        SetHeadlessDisplayForTesting(false);
    }
    // Passing nullopt undoes the constructor's override, so the forced setting does not carry over
    // into tests that run after this fixture.
    ~MainFormTest() override { SetHeadlessDisplayForTesting(std::nullopt); }

    // Action texts in order, "-" for a separator.
    static std::vector<std::string> Texts(const QList<QAction*>& actions) {
        std::vector<std::string> texts;
        for (const QAction* action : actions) {
            texts.push_back(action->isSeparator() ? "-" : Str(action->text()));
        }
        return texts;
    }

    // The driver is built with its steps before the trigger, because the dialogs open during
    // trigger(). Afterwards it checks that every step was used and stores the names of the dialogs
    // it saw in FSeen, replacing the list from any earlier call.
    void Trigger(TMainForm& form, const char* action, std::deque<TModalStep> steps) {
        TModalDriver driver(std::move(steps));
        Control<QAction>(form, action)->trigger();
        EXPECT_TRUE(driver.Done()) << action;
        FSeen = driver.Seen();
    }

    // Boxes recorded since the fixture was built. The count is cumulative, so a later size check
    // also includes boxes from earlier blocks of the same test.
    const std::vector<TRecordedBox>& Boxes() const { return FBoxes.Boxes(); }

    // The log view's lines from the server, without the operator notices among them
    // (a store's start-up reports one; each starts with its time, MainFormAlarmTest
    // covers them).
    static std::string ServerLines(const TWindowedServer& server) {
        // Matches a line that opens with a date and time of the shape "dddd-dd-dd dd:dd:dd"
        // followed by a space; such notice lines are dropped. A line like "门锁接口监听服务器已经启动..." has
        // no such prefix and is kept. Kept lines are joined with "\n" and no trailing newline, so
        // two kept lines a and b give "a\nb".
        static const std::regex Notice(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
        std::string lines;
        for (const std::string& line : Lines(server.LogView())) {
            if (!std::regex_search(line, Notice)) {
                lines += (lines.empty() ? "" : "\n") + line;
            }
        }
        return lines;
    }

    TTempDataFolder FFolder;
    // Free ports for the door lock, police and member listeners, in that order.
    std::vector<int> FPorts;
    // Records message boxes instead of showing them, so the tests can count them and read their
    // text and icon.
    TMessageBoxRecorder FBoxes;
    // The dialog names the driver saw during the last Trigger call.
    std::vector<std::string> FSeen;
};

} // namespace

// For each action, checks its object name, its text with the mnemonic and whether it carries an
// icon; TestAction is the only one without one. Then checks the menu bar, each menu's contents and
// the toolbar order, with separators written as "-".
TEST_F(MainFormTest, HasTheMenusToolBarAndActionsOfTheDesign) {
    TWindowedServer server(DoorlockKind, FFolder.Path());
    ASSERT_EQ(server.Start(), "");
    const TMainForm& form = server.Form();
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
    // This is an ASSERT because menus[0] to menus[2] are indexed below and would be out of range
    // otherwise.
    ASSERT_EQ(Texts(menus), (std::vector<std::string>{"文件(&F)", "工具(&T)", "帮助(&H)"}));
    EXPECT_EQ(Texts(menus[0]->menu()->actions()), (std::vector<std::string>{"退出(&X)"}));
    // The Tools menu also holds the records action "发卡记录(&R)...", which neither the table above
    // nor the toolbar includes.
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

// Title, port, start line and handler of each kind; the stop before the window goes
// stops the listener.
TEST_F(MainFormTest, ServesEachKindFromTheKindTable) {
    // Each row gives a kind, its window title, the first log line, a request and the exact answer
    // expected for it.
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
    // Row i is paired with FPorts[i], so the row order must stay door lock, police, member, as in
    // the fixture.
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        SCOPED_TRACE(kinds[i].Title);
        const int port = FPorts[i];
        {
            // The server lives in its own block, so its destructor has run and freed the port
            // before the EXPECT_THROW below.
            TWindowedServer server(kinds[i].Kind, FFolder.Path());
            ASSERT_EQ(server.Start(), "");
            const TMainForm& form = server.Form();
            EXPECT_EQ(Str(form.windowTitle()), kinds[i].Title);
            // The title must appear both as the display name and, checked next, as the application
            // name.
            EXPECT_EQ(Str(QGuiApplication::applicationDisplayName()), kinds[i].Title);
            // Set as the name, so that Qt does not append it to every dialog's caption.
            EXPECT_EQ(Str(QCoreApplication::applicationName()), kinds[i].Title);
            EXPECT_EQ(ServerLines(server), kinds[i].StartLine);
            EXPECT_TRUE(server.Core().ListenerActive());
            // The request is sent with a trailing NUL byte. Answers are compared exactly, so any
            // change in spacing or element order fails here.
            EXPECT_EQ(Exchange(port, kinds[i].Request + std::string(1, '\0')), kinds[i].Answer);
        }
        // Exchange throws runtime_error when nothing accepts the connection, which proves the
        // window's teardown released the port.
        EXPECT_THROW(Exchange(port, "x"), std::runtime_error) << "nobody listens once the window is gone";
    }
    // No kind's start or stop shows a message box.
    EXPECT_TRUE(Boxes().empty());
}

// The log view keeps the newest lines only, so a service running for months
// holds a bounded number of them (the daily log keeps every line).
TEST_F(MainFormTest, TheLogViewKeepsABoundedNumberOfLines) {
    TWindowedServer server(DoorlockKind, FFolder.Path());
    ASSERT_EQ(server.Start(), "");
    QPlainTextEdit* memo = Control<QPlainTextEdit>(server.Form(), "InfoMemo");
    for (int i = 0; i < TMainForm::InfoMemoLineLimit + 10; ++i) {
        memo->appendPlainText(QString::number(i));
    }
    EXPECT_EQ(memo->blockCount(), TMainForm::InfoMemoLineLimit);
    EXPECT_EQ(memo->document()->lastBlock().text(), QString::number(TMainForm::InfoMemoLineLimit + 9));
}

// The window opens with the start line although its port is taken; the window
// shows the bind error in the error box (Start's answer, which the program shows
// there, names the port as well).
TEST_F(MainFormTest, ShowsTheBindErrorAndStillOpensWithTheStartLine) {
    // The first server holds FPorts[0], so the second, reading the same Option.ini, cannot bind.
    TWindowedServer first(DoorlockKind, FFolder.Path());
    ASSERT_EQ(first.Start(), "");
    TWindowedServer second(DoorlockKind, FFolder.Path());
    // Start returns an error text, empty on success; here the text names the taken port.
    const std::string error = second.Start();
    EXPECT_NE(error.find(std::to_string(FPorts[0])), std::string::npos) << error;
    EXPECT_FALSE(second.Core().ListenerActive());
    EXPECT_EQ(ServerLines(second), "门锁接口监听服务器已经启动...");
    // Start itself shows no box; only the window's RestartListener below does.
    EXPECT_TRUE(Boxes().empty());

    // The retry through the window fails again because first still holds the port. That path
    // reports through exactly one error box that names the port.
    second.Form().RestartListener();
    EXPECT_FALSE(second.Core().ListenerActive());
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].Icon, TMsgIcon::Error);
    EXPECT_NE(Boxes()[0].Text.find(std::to_string(FPorts[0])), std::string::npos) << Boxes()[0].Text;
}

// With AllowedPeers empty the log view warns (the fixture's list keeps it away
// elsewhere); a list that cannot be read is shown as the bind error is.
TEST_F(MainFormTest, WarnsOfAnOpenListenerAndRefusesAnUnreadablePeerList) {
    // Option.ini now carries only the door lock port, so AllowedPeers is absent and the warning
    // line appears after the start line.
    const std::string options = "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FPorts[0]) + "\r\n";
    WriteFileText(FFolder.File("Option.ini"), options);
    {
        TWindowedServer server(DoorlockKind, FFolder.Path());
        EXPECT_EQ(server.Start(), "");
        EXPECT_TRUE(server.Core().ListenerActive());
        EXPECT_EQ(
            ServerLines(server),
            "门锁接口监听服务器已经启动...\nWarning: AllowedPeers in [SysOption] of Option.ini is empty, so "
            "any host on the network can issue room cards and erase cards through port " +
                std::to_string(FPorts[0]) + ". Add the PMS's address there.");
    }
    EXPECT_TRUE(Boxes().empty());

    WriteFileText(FFolder.File("Option.ini"), options + "AllowedPeers=127.0.0.1, 10.0.0.0/33\r\n");
    TWindowedServer server(DoorlockKind, FFolder.Path());
    const std::string error = server.Start();
    EXPECT_NE(error.find("\"10.0.0.0/33\""), std::string::npos) << error;
    EXPECT_FALSE(server.Core().ListenerActive());
    EXPECT_EQ(ServerLines(server), "门锁接口监听服务器已经启动...");
    server.Form().RestartListener();
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].Icon, TMsgIcon::Error);
    EXPECT_NE(Boxes()[0].Text.find("\"10.0.0.0/33\""), std::string::npos) << Boxes()[0].Text;
    EXPECT_THROW(Exchange(FPorts[0], "x"), std::runtime_error) << "nothing listens";
}

// Records what the server does with it; its one line goes to the window's log view.
class TRecordingService : public TSideService {
public:
    // Keeps references to the test's event list and to the core. Both must outlive the service;
    // the tests declare the list before the server to ensure it.
    TRecordingService(std::vector<std::string>& events, const TServiceCore& core)
        : FEvents(events), FCore(core) {}
    // Records the start and writes one line through the given view; the test then finds that line
    // right after the start line in the log view.
    void Start(TInfoView* infoView) override {
        FEvents.emplace_back("start");
        infoView->AddLine("service line");
    }
    void Stop() override {
        // Records whether the listener was still running at the moment of the stop, which lets the
        // tests check the stop order.
        FEvents.emplace_back(FCore.ListenerActive() ? "stop, listener still active" : "stop");
    }

private:
    std::vector<std::string>& FEvents;
    const TServiceCore& FCore;
};

TEST_F(MainFormTest, RunsItsServicesBesideTheListenerAndStopsThemFirst) {
    std::vector<std::string> events;
    {
        TWindowedServer server(DoorlockKind, FFolder.Path());
        // Added before Start, so Start starts the service along with the listener.
        server.Core().AddService(std::make_unique<TRecordingService>(events, server.Core()));
        EXPECT_EQ(server.Start(), "");
        EXPECT_EQ(events, std::vector<std::string>{"start"});
        EXPECT_TRUE(server.Core().ListenerActive());
        EXPECT_EQ(ServerLines(server), "门锁接口监听服务器已经启动...\nservice line");
    }
    // The server's destruction stopped the service while the listener was still active, so
    // services stop before the listener.
    EXPECT_EQ(events, (std::vector<std::string>{"start", "stop, listener still active"}));

    // A listener that cannot start (its port taken) leaves the services running.
    TWindowedServer first(DoorlockKind, FFolder.Path());
    ASSERT_EQ(first.Start(), "");
    std::vector<std::string> beside;
    {
        // This server cannot bind because first still holds the port; its service starts anyway.
        // At the stop no listener is running, so the event is a plain "stop".
        TWindowedServer second(DoorlockKind, FFolder.Path());
        second.Core().AddService(std::make_unique<TRecordingService>(beside, second.Core()));
        EXPECT_NE(second.Start(), "");
        EXPECT_FALSE(second.Core().ListenerActive());
        EXPECT_EQ(beside, std::vector<std::string>{"start"});
    }
    EXPECT_EQ(beside, (std::vector<std::string>{"start", "stop"}));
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
        TWindowedServer server(kind.Kind, FFolder.Path());
        ASSERT_EQ(server.Start(), "");
        // The step checks the About box's contents and closes it with btnOK; Trigger then confirms
        // that the step ran.
        Trigger(server.Form(), "AboutAction", {[&kind](QWidget& about) {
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
        // The driver reports the About dialog under the name TAboutForm.
        EXPECT_EQ(FSeen, std::vector<std::string>{"TAboutForm"});
    }
}

// Device code opens no dialog itself: the window routes its requests to the running
// device's dialogs.
TEST_F(MainFormTest, DeviceDialogsGoThroughTheWindowsHooks) {
    {
        TWindowedServer server(DoorlockKind, FFolder.Path());
        server.Core().UseDoorlock(std::make_unique<TDoorlockProbe>());
        ASSERT_EQ(server.Start(), "");
        // One Cancel step for the door lock settings dialog. ShowDeviceOptions is called as a free
        // function and still reaches the running window.
        TModalDriver driver({Cancel});
        ShowDeviceOptions();
        EXPECT_TRUE(driver.Done());
        EXPECT_EQ(driver.Seen(), std::vector<std::string>{"OptionForm"}) << "the door lock settings dialog";
        // FBoxes records the message as an Information box carrying the given text.
        ShowOperatorMessage("设备说明");
        ASSERT_EQ(Boxes().size(), 1u);
        EXPECT_EQ(Boxes()[0].Text, "设备说明");
        EXPECT_EQ(Boxes()[0].Icon, TMsgIcon::Information);
    }
    {
        TWindowedServer server(PoliceKind, FFolder.Path());
        server.Core().UsePolice(std::make_unique<TPoliceProbe>());
        ASSERT_EQ(server.Start(), "");
        // A driver with no steps; Seen stays empty because no dialog opens for the police kind.
        TModalDriver driver({});
        ShowDeviceOptions(); // the police device has no settings dialog
        EXPECT_TRUE(driver.Seen().empty());
    }
    // Without a window nothing is shown.
    ShowDeviceOptions();
    ShowOperatorMessage("nobody sees this box");
    // Both servers are gone, so neither call adds a box and the count stays at the one from the
    // first block.
    EXPECT_EQ(Boxes().size(), 1u);
}

// Saving the door lock settings offers to restart the listener; 是 restarts it in
// this process with the settings as they are now (here: another port).
TEST_F(MainFormTest, SavedSettingsRestartTheListenerInProcessWhenTheOperatorSaysSo) {
    {
        TWindowedServer server(DoorlockKind, FFolder.Path());
        server.Core().UseDoorlock(std::make_unique<TDoorlockProbe>());
        ASSERT_EQ(server.Start(), "");
        const TMainForm& form = server.Form();
        const int newPort = FreeTcpPort();
        // The stored door lock port is changed before the dialog opens, so the restart shows the
        // listener moving to newPort.
        TSysOptionValues values = server.Core().SystemSettings().Values();
        values.DoorlockPortNo = newPort;
        server.Core().SystemSettings().SetValues(values);
        {
            // The first step edits the encoder port and saves with OKBtn; the second answers 是 to
            // the restart question by pressing YesBtn.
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
        EXPECT_TRUE(server.Core().ListenerActive());
        // The log view shows start, stop and start again, in that order, from the in-process
        // restart.
        EXPECT_EQ(ServerLines(server),
                  "门锁接口监听服务器已经启动...\n接口监听服务器已经停止。\n门锁接口监听服务器已经启动...");
        EXPECT_NE(Str(Control<QLabel>(form, "ListenerLabel")->text()).find(":" + std::to_string(newPort)),
                  std::string::npos);
        // Only checks that some answer comes back on the new port.
        EXPECT_TRUE(Exchange(newPort, std::string("<R type=\"EraseCard\"/>") + '\0').has_value());
        EXPECT_THROW(Exchange(FPorts[0], "x"), std::runtime_error) << "the old port is let go";
    }
    EXPECT_TRUE(Boxes().empty());
    // Without the window the dialog asks for a program restart, as before.
    {
        // A standalone TOption loaded from the same file, so ShowOptionForm runs with no window in
        // place.
        TOption settings(FFolder.File("Option.ini"));
        settings.Load();
        TModalDriver driver({[](QWidget& options) { ClickButton(options, "OKBtn"); }});
        ShowOptionForm(settings, {});
    }
    // The only box in the whole test is the restart-the-program notice; the in-window save above
    // recorded none.
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].Text, "参数已经发生变化,请重新启动程序");
}

TEST_F(MainFormTest, ClosingNeedsTheAdministratorPassword) {
    TWindowedServer server(DoorlockKind, FFolder.Path());
    ASSERT_EQ(server.Start(), "");
    TMainForm& form = server.Form();
    bool closed = false;
    QObject::connect(&form, &TMainForm::Closed, &form, [&] { closed = true; });
    form.show();

    // Two refusals: cancelling the password dialog, or typing "KOSTEL" and then cancelling the
    // dialog that follows. After each one the window stays open and the listener keeps running.
    const std::deque<TModalStep> refusals[] = {{Cancel}, {TypePassword("KOSTEL"), Cancel}};
    for (const auto& refusal : refusals) {
        TModalDriver driver(refusal);
        Control<QAction>(form, "ExitAction")->trigger();
        EXPECT_FALSE(closed);
        EXPECT_TRUE(form.isVisible());
        EXPECT_TRUE(server.Core().ListenerActive());
    }

    // close() passes through the same guard as ExitAction; the password with surrounding spaces is
    // accepted.
    TModalDriver driver({TypePassword(" kostel ")});
    form.close();
    EXPECT_EQ(driver.Seen(), std::vector<std::string>{"CheckPasswordForm"});
    EXPECT_TRUE(closed);
    EXPECT_FALSE(form.isVisible());
}

// The stop when the window closes never cuts a card: a request waiting for the
// encoder gets the failure answer at once, the erase in progress finishes and its
// answer goes out.
TEST_F(MainFormTest, ClosingAnswersWaitingRequestsAndLetsTheRunningOneFinish) {
    TWindowedServer server(DoorlockKind, FFolder.Path());
    auto eraser = std::make_unique<TSlowEraser>();
    TSlowEraser& device = *eraser;
    server.Core().UseDoorlock(std::move(eraser));
    ASSERT_EQ(server.Start(), "");
    const std::string erase = "<R type=\"EraseCard\"/>" + std::string(1, '\0');
    // The first erase runs on its own thread and stays inside EraseCard until Released is set.
    auto running = std::async(std::launch::async, [&] { return Exchange(FPorts[0], erase); });
    ASSERT_TRUE(WaitFor([&] { return device.Started.load(); }));
    auto waiting = std::async(std::launch::async, [&] { return Exchange(FPorts[0], erase); });
    // Waiting() == 1 confirms that the second erase is held on the device's operation lock before
    // the stop begins.
    ASSERT_TRUE(WaitFor([&] { return device.OperationLock().Waiting() == 1; }));

    // The erase ends only once the waiting request has its answer, i.e. while the server stops.
    std::thread release([&] {
        waiting.wait();
        device.Released = true;
    });
    server.Stop();
    release.join();
    // The waiting request gets the 500 failure answer, and the running erase finishes with 200. An
    // Erases count of 1 shows that the waiting request never reached the device.
    EXPECT_EQ(waiting.get(),
              "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>"
              "注销卡失败 </ResultMessage><CardNo>0</CardNo></DoorResponse>");
    EXPECT_EQ(running.get(),
              "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>"
              "注销卡成功 </ResultMessage><CardNo>0</CardNo></DoorResponse>");
    EXPECT_EQ(device.Erases, 1);
}

TEST_F(MainFormTest, OptionsAndChangePasswordAskForThePasswordFirst) {
    TWindowedServer server(DoorlockKind, FFolder.Path());
    auto probe = std::make_unique<TDoorlockProbe>();
    TDoorlockProbe& device = *probe;
    server.Core().UseDoorlock(std::move(probe));
    ASSERT_EQ(server.Start(), "");
    TMainForm& form = server.Form();

    // Cancelling the password dialog keeps the options from the device; the correct password
    // "kostel" reaches the probe's ShowOptions exactly once.
    Trigger(form, "OptionAction", {Cancel});
    EXPECT_EQ(device.OptionsShown, 0);
    Trigger(form, "OptionAction", {TypePassword("kostel")});
    EXPECT_EQ(device.OptionsShown, 1);

    Trigger(form, "ChangePasswordAction", {Cancel});
    EXPECT_EQ(FSeen, std::vector<std::string>{"CheckPasswordForm"});
    // After the correct password the change dialog opens, and the second step cancels it.
    Trigger(form, "ChangePasswordAction", {TypePassword("kostel"), Cancel});
    EXPECT_EQ(FSeen, (std::vector<std::string>{"CheckPasswordForm", "ChangePasswordForm"}));

    // The card records hold guest names: the same guard as the options.
    EXPECT_TRUE(Control<QAction>(form, "RecordsAction")->isVisible());
    Trigger(form, "RecordsAction", {Cancel});
    EXPECT_EQ(FSeen, std::vector<std::string>{"CheckPasswordForm"});
    // A wrong password brings the password dialog back, so FSeen lists CheckPasswordForm twice
    // before the cancel.
    Trigger(form, "RecordsAction", {TypePassword("wrong"), Cancel});
    EXPECT_EQ(FSeen, (std::vector<std::string>{"CheckPasswordForm", "CheckPasswordForm"}));
    Trigger(form, "RecordsAction", {TypePassword("kostel"), Cancel});
    // Only the correct password opens the records dialog.
    EXPECT_EQ(FSeen, (std::vector<std::string>{"CheckPasswordForm", "CardRecordsForm"}));
}

TEST_F(MainFormTest, TestActionOpensTheKindsTestWithoutThePassword) {
    {
        TWindowedServer server(DoorlockKind, FFolder.Path());
        server.Core().UseDoorlock(std::make_unique<TDoorlockProbe>());
        ASSERT_EQ(server.Start(), "");
        // No password step: the first dialog seen is the kind's own test form.
        Trigger(server.Form(), "TestAction", {Cancel});
        EXPECT_EQ(FSeen, std::vector<std::string>{"DoorlockTestForm"});
    }
    {
        TWindowedServer server(MemberKind, FFolder.Path());
        server.Core().UseMember(std::make_unique<TMemberProbe>());
        ASSERT_EQ(server.Start(), "");
        Trigger(server.Form(), "TestAction", {Cancel});
        EXPECT_EQ(FSeen, std::vector<std::string>{"MemberTestForm"});
    }
    {
        TWindowedServer server(PoliceKind, FFolder.Path());
        auto probe = std::make_unique<TPoliceProbe>();
        TPoliceProbe& device = *probe;
        server.Core().UsePolice(std::move(probe));
        ASSERT_EQ(server.Start(), "");
        // The police kind reports through a message box rather than a dialog. With Guest still
        // null, that box is an Information box.
        Trigger(server.Form(), "TestAction", {});
        ASSERT_EQ(Boxes().size(), 1u);
        EXPECT_EQ(Boxes()[0].Icon, TMsgIcon::Information) << "no guest is said so";

        // Only room, name and gender are set. In the expected text the other fields are empty
        // apart from IdCardTypeID 11 and SalutationID 2, which come out without the test setting
        // them.
        auto guest = std::make_shared<GuestRecord>();
        guest->RoomNo = "0101";
        guest->Name = "张三";
        guest->GenderID = "1";
        device.Guest = guest;
        Trigger(server.Form(), "TestAction", {});
        ASSERT_EQ(Boxes().size(), 2u);
        EXPECT_EQ(Boxes()[1].Text,
                  "<Guest><RoomNo>0101</RoomNo><EnterTime></EnterTime><IdCardTypeID>11</IdCardTypeID>"
                  "<IdCardNo></IdCardNo><Name>张三</Name><Nationality></Nationality>"
                  "<GenderID>1</GenderID><SalutationID>2</SalutationID><CountryCode></CountryCode>"
                  "<ProvinceCode></ProvinceCode><Address></Address><Birthday></Birthday></Guest>");
    }
    // Without the kind's device the action does nothing.
    for (const std::int32_t kind : {DoorlockKind, PoliceKind, MemberKind}) {
        TWindowedServer server(kind, FFolder.Path());
        ASSERT_EQ(server.Start(), "");
        Trigger(server.Form(), "TestAction", {});
        EXPECT_TRUE(FSeen.empty());
    }
    EXPECT_EQ(Boxes().size(), 2u);
}
