// SPDX-License-Identifier: Apache-2.0
// Every window on a 1600x1000 screen at scale factor 2 (800x500 in the windows'
// own pixels), offscreen: each fits the screen's available area with all its
// buttons inside, and a window moved off the screen comes back when shown.
// Its own main: the scale factor and the screen must be set before Qt starts.

#include "devices/BaseMemberUnit.h"
#include "encoder/DoorlockTestFormUnit.h"
#include "member/MemberTestFormUnit.h"
#include "records/CardRecordsFormUnit.h"
#include "settings/ChangePasswordFormUnit.h"
#include "settings/CheckPasswordFormUnit.h"
#include "settings/OptionFormUnit.h"
#include "shell/AboutFormUnit.h"
#include "shell/MainFormUnit.h"
#include "tests/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WindowTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QScreen>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace testsupport;

std::string Str(const QRect& rect) {
    return std::to_string(rect.x()) + "," + std::to_string(rect.y()) + " " + std::to_string(rect.width()) +
           "x" + std::to_string(rect.height());
}

// What a window showed: its frame, the screen's available area, and each visible
// button that does not lie wholly inside the window.
struct TFit {
    QRect Frame;
    QRect Area;
    std::vector<std::string> ButtonsOutside;
};

TFit FitOf(const QWidget& window) {
    TFit fit{window.frameGeometry(), window.screen()->availableGeometry(), {}};
    for (const QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        const QRect inWindow(button->mapTo(&window, QPoint(0, 0)), button->size());
        if (button->isVisible() && !window.rect().contains(inWindow)) {
            fit.ButtonsOutside.push_back(button->objectName().toStdString() + " " + Str(inWindow));
        }
    }
    return fit;
}

void ExpectFits(const TFit& fit) {
    EXPECT_TRUE(fit.Area.contains(fit.Frame)) << Str(fit.Frame) << " on " << Str(fit.Area);
    EXPECT_EQ(fit.ButtonsOutside, std::vector<std::string>{});
}

class ScreenFitTest : public ::testing::Test {
protected:
    ScreenFitTest() {
        WriteFileText(FFolder.File("Option.ini"),
                      "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FreeTcpPort()) +
                          "\r\nAllowedPeers=127.0.0.1\r\n");
        CreateClientDb(FFolder.File("Client.mdb"));
        FServer = std::make_unique<TWindowedServer>(DoorlockKind, FFolder.Path());
        FServer->Core().UseDoorlock(std::make_unique<TBaseDoorlock>());
    }

    TTempDataFolder FFolder;
    std::unique_ptr<TWindowedServer> FServer;
};

TEST_F(ScreenFitTest, TheScreenIs1600x1000AtScale2) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->geometry(), QRect(0, 0, 800, 500));
    EXPECT_EQ(screen->devicePixelRatio(), 2.0);
}

TEST_F(ScreenFitTest, TheMainWindowFitsAndComesBackOnTheScreen) {
    ASSERT_EQ(FServer->Start(), "");
    TMainForm& form = FServer->Form();
    form.show();
    ExpectFits(FitOf(form));
    form.hide();
    form.move(-300, 420); // left and below the screen
    form.show();
    ExpectFits(FitOf(form));
}

// Each dialog as the operator opens it, modal over the main window.
TEST_F(ScreenFitTest, EveryDialogFitsOverTheMainWindow) {
    ASSERT_EQ(FServer->Start(), "");
    TMainForm& mainForm = FServer->Form();
    mainForm.show();
    TServiceCore& core = FServer->Core();
    TBaseMember member;
    const std::string db = FFolder.File("Client.mdb");
    const struct {
        const char* Name;
        std::function<std::unique_ptr<QDialog>(QWidget*)> Create;
    } dialogs[] = {
        {"records", [&db](QWidget* parent) { return std::make_unique<TCardRecordsForm>(parent, db, true); }},
        {"options",
         [&core](QWidget* parent) {
             return std::make_unique<TOptionForm>(core.DoorlockSettings(), nullptr, parent);
         }},
        {"door lock test",
         [&core](QWidget* parent) {
             return std::make_unique<TDoorlockTestForm>(core.CardOperations(), core.Encoders().Doorlock(),
                                                        parent);
         }},
        {"member test",
         [&member](QWidget* parent) { return std::make_unique<TMemberTestForm>(member, parent); }},
        {"about",
         [](QWidget* parent) {
             return std::make_unique<TAboutForm>(parent, QStringLiteral("星桥Vumo门锁接口"), true);
         }},
        {"password",
         [&core](QWidget* parent) {
             return std::make_unique<TCheckPasswordForm>(core.SystemSettings(), parent);
         }},
        {"change password",
         [&core](QWidget* parent) {
             return std::make_unique<TChangePasswordForm>(core.SystemSettings(), parent);
         }},
    };
    for (const auto& d : dialogs) {
        SCOPED_TRACE(d.Name);
        const std::unique_ptr<QDialog> dialog = d.Create(&mainForm);
        TFit fit;
        {
            TModalDriver driver({[&fit](QWidget& modal) {
                fit = FitOf(modal);
                Reject(modal);
            }});
            dialog->exec();
            EXPECT_TRUE(driver.Done());
        }
        ExpectFits(fit);
    }
}

} // namespace

int main(int argc, char** argv) {
    // A 1600x1000 screen for the offscreen platform, in a file of its own.
    char config[] = "/tmp/korvane-screen-XXXXXX";
    const int fd = ::mkstemp(config);
    if (fd < 0) {
        return 1;
    }
    const std::string screens =
        R"({"screens": [{"name": "Screen", "x": 0, "y": 0, "width": 1600, "height": 1000, "logicalDpi": 96,)"
        R"( "logicalBaseDpi": 96, "dpr": 1}]})";
    const bool written = ::write(fd, screens.data(), screens.size()) == static_cast<ssize_t>(screens.size());
    ::close(fd);
    if (!written) {
        return 1;
    }
    ::setenv("QT_QPA_PLATFORM", (std::string("offscreen:configfile=") + config).c_str(), 1);
    ::setenv("QT_SCALE_FACTOR", "2", 1);
    int result = 1;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    ::unlink(config);
    return result;
}
