// SPDX-License-Identifier: Apache-2.0
// Every window on a 1366x768 screen at scale factor 2 (683x384 in the windows' own
// pixels, the smallest desk screen), offscreen: each fits the screen's available area with all its
// buttons inside, and a window moved off the screen comes back when shown.
// Its own main: the scale factor and the screen must be set before Qt starts.

#include "base/ElidedLabelUnit.h"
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
#include "tests/support/OffscreenScreen.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WindowTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace testsupport;

std::string Str(const QRect& rect) {
    return std::to_string(rect.x()) + "," + std::to_string(rect.y()) + " " + std::to_string(rect.width()) +
           "x" + std::to_string(rect.height());
}

// What a window showed: its frame, the screen's available area, and each visible
// button that the operator cannot reach: not wholly inside the window, or, in a
// scroll area that lies inside the window, not wholly inside what it scrolls.
struct TFit {
    QRect Frame;
    QRect Area;
    std::vector<std::string> ButtonsOutside;
};

const QScrollArea* ScrollAreaOf(const QWidget& widget) {
    for (const QWidget* up = widget.parentWidget(); up != nullptr; up = up->parentWidget()) {
        if (const auto* scroll = qobject_cast<const QScrollArea*>(up)) {
            return scroll;
        }
    }
    return nullptr;
}

TFit FitOf(const QWidget& window) {
    TFit fit{window.frameGeometry(), window.screen()->availableGeometry(), {}};
    for (const QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(&window)) {
            continue;
        }
        const QScrollArea* scroll = ScrollAreaOf(*button);
        const QWidget& within = scroll != nullptr ? *scroll->widget() : window;
        const QRect inside(button->mapTo(&within, QPoint(0, 0)), button->size());
        const QRect scrollInWindow =
            scroll != nullptr ? QRect(scroll->mapTo(&window, QPoint(0, 0)), scroll->size()) : window.rect();
        if (!within.rect().contains(inside) || !window.rect().contains(scrollInWindow)) {
            fit.ButtonsOutside.push_back(button->objectName().toStdString() + " " + Str(inside));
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

TEST_F(ScreenFitTest, TheScreenIs1366x768AtScale2) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->geometry(), QRect(0, 0, 683, 384));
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
    TCardRecordsForm records(&mainForm, db, true);
    const struct {
        const char* Name;
        std::function<std::unique_ptr<QDialog>(QWidget*)> Create;
    } dialogs[] = {
        {"records", [&db](QWidget* parent) { return std::make_unique<TCardRecordsForm>(parent, db, true); }},
        {"CSV export",
         [&records](QWidget*) { return std::unique_ptr<QDialog>(records.CreateExportDialog()); }},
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

// The records dialog at its largest on the small screen still shows rows under the chart.
TEST_F(ScreenFitTest, TheRecordsTableKeepsRowsBesideTheChart) {
    TCardRecordsForm form(nullptr, FFolder.File("Client.mdb"), true);
    form.show();
    ASSERT_TRUE(ProcessEventsUntil([&] { return !form.Busy(); }));
    ExpectFits(FitOf(form));
    const auto* view = Control<QTableView>(form, "RecordsView");
    ASSERT_NE(view, nullptr);
    EXPECT_GE(view->viewport()->height(), 4 * view->verticalHeader()->defaultSectionSize())
        << view->viewport()->height();
}

// A long status (a port by id, a link's failure) is elided in the status bar, whole in
// its tip: the window neither grows past the screen nor grows at all.
TEST_F(ScreenFitTest, ALongStatusNeverWidensTheWindow) {
    const std::string port =
        "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0-with-a-long-name";
    WriteFileText(FFolder.File("Option.ini"),
                  ReadFileText(FFolder.File("Option.ini")) + "[DoorlockOption]\r\nPortName=" + port + "\r\n");
    FServer = std::make_unique<TWindowedServer>(DoorlockKind, FFolder.Path());
    FServer->Core().UseDoorlock(std::make_unique<TBaseDoorlock>());
    ASSERT_EQ(FServer->Start(), "");
    TMainForm& form = FServer->Form();
    form.resize(600, 300);
    form.show();
    QApplication::processEvents();
    const int width = form.width();
    const std::string failure(300, 'x');
    form.ShowLinkState("FIAS: 未连接 " + failure);
    QApplication::processEvents();
    EXPECT_EQ(form.width(), width);
    ExpectFits(FitOf(form));
    for (const char* name : {"PortLabel", "LinkLabel"}) {
        SCOPED_TRACE(name);
        const auto* label = Control<TElidedLabel>(form, name);
        ASSERT_NE(label, nullptr);
        EXPECT_LT(label->ShownText().size(), label->text().size());
        EXPECT_TRUE(label->ShownText().contains(QChar(0x2026))) << label->ShownText().toStdString();
        EXPECT_TRUE(label->WholeTip().startsWith(label->text()));
    }
}

// The window opens where the operator left it; a place kept from a larger screen
// comes back onto this one.
TEST_F(ScreenFitTest, TheWindowKeepsItsPlaceAcrossRestarts) {
    const struct {
        const char* Name;
        QRect Left; // where the window was when it closed
        bool Same;  // opens exactly there
    } cases[] = {{"on this screen", QRect(40, 30, 520, 300), true},
                 {"on a larger screen", QRect(1500, 900, 640, 360), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        {
            ASSERT_EQ(FServer->Start(), "");
            TMainForm& form = FServer->Form();
            form.setGeometry(c.Left);
            TModalDriver driver({[](QWidget& dialog) {
                Control<QLineEdit>(dialog, "edtPswd")->setText(QStringLiteral("kostel"));
                ClickButton(dialog, "btnOK");
            }});
            EXPECT_TRUE(form.close());
        }
        FServer = std::make_unique<TWindowedServer>(DoorlockKind, FFolder.Path());
        FServer->Core().UseDoorlock(std::make_unique<TBaseDoorlock>());
        ASSERT_EQ(FServer->Start(), "");
        TMainForm& form = FServer->Form();
        form.show();
        QApplication::processEvents();
        if (c.Same) {
            EXPECT_EQ(form.geometry(), c.Left);
        }
        ExpectFits(FitOf(form));
        FServer = std::make_unique<TWindowedServer>(DoorlockKind, FFolder.Path());
        FServer->Core().UseDoorlock(std::make_unique<TBaseDoorlock>());
    }
}

} // namespace

int main(int argc, char** argv) {
    const testsupport::TOffscreenScreen screen(1366, 768, 2);
    if (!screen.Ready()) {
        return 1;
    }
    int result = 1;
    {
        QApplication app(argc, argv);
        const QTemporaryDir places; // windows keep their places here, not in the user's folder
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, places.path());
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
