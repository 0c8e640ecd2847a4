// The administrator password prompt and change dialog, driven offscreen.

#include "settings/ChangePasswordFormUnit.h"
#include "settings/CheckPasswordFormUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/MessageDlgUnit.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using namespace testsupport;

struct TShownMessage {
    QString Text;
    TMsgIcon Icon;
    QString Caption;
};

template <class T> T* Control(QWidget& dialog, const char* name) {
    T* control = dialog.findChild<T*>(QString::fromUtf8(name));
    EXPECT_NE(control, nullptr) << name;
    return control;
}

void TypeInto(QWidget& dialog, const char* editName, const QString& text) {
    QLineEdit* edit = Control<QLineEdit>(dialog, editName);
    edit->clear();
    // QTest types ASCII keys only; other characters arrive as an input method would put them.
    for (const QChar ch : text) {
        if (ch.unicode() < 0x80)
            QTest::keyClick(edit, ch.toLatin1());
        else
            edit->insert(QString(ch));
    }
}

class PasswordDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetMessageDlgHookForTesting([this](const QString& text, TMsgIcon icon, const QString& caption) {
            FMessages.push_back({text, icon, caption});
        });
        UseSettings(FFolder.File("Option.ini"), "[SysOption]\r\nPassword=Secret\r\n");
    }
    void TearDown() override {
        SetMessageDlgHookForTesting({});
        SystemSettings = nullptr;
    }

    void UseSettings(const std::string& fileName, const std::string& fileText) {
        if (!fileText.empty())
            WriteFileText(fileName, fileText);
        FSettings = std::make_unique<TSysOption>(fileName);
        FSettings->Load();
        SystemSettings = FSettings.get();
    }

    // Runs the script on the modal dialog once it is shown; a dialog the script
    // leaves open is cancelled so that a failing test cannot hang.
    void WhenShown(std::function<void(QDialog&)> script) {
        QTimer::singleShot(0, qApp, [script = std::move(script)] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr) {
                ADD_FAILURE() << "no modal dialog shown";
                return;
            }
            script(*dialog);
            if (dialog->isVisible())
                dialog->reject();
        });
    }

    bool Prompt(const QString& typed, bool withEnter = true) {
        WhenShown([typed, withEnter](QDialog& dialog) {
            TypeInto(dialog, "edtPswd", typed);
            if (withEnter)
                QTest::keyClick(Control<QLineEdit>(dialog, "edtPswd"), Qt::Key_Return);
            else
                Control<QPushButton>(dialog, "btnOK")->click();
        });
        return CheckAdminPassword(nullptr);
    }

    TTempDataFolder FFolder;
    std::unique_ptr<TSysOption> FSettings;
    std::vector<TShownMessage> FMessages;
};

TEST_F(PasswordDialogTest, PromptFormSetUp) {
    WhenShown([](QDialog& dialog) {
        EXPECT_EQ(dialog.objectName(), QStringLiteral("CheckPasswordForm"));
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("请输入管理员密码"));
        EXPECT_EQ(dialog.minimumSize(), QSize(306, 140));
        EXPECT_EQ(dialog.maximumSize(), QSize(306, 140));
        EXPECT_EQ(Control<QLabel>(dialog, "Label1")->text(), QStringLiteral("密码："));
        EXPECT_FALSE(Control<QLabel>(dialog, "Image1")->pixmap().isNull());
        QLineEdit* edit = Control<QLineEdit>(dialog, "edtPswd");
        EXPECT_TRUE(edit->text().isEmpty());
        EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
        QTest::keyClicks(edit, QStringLiteral("abc"));
        EXPECT_EQ(edit->displayText(), QStringLiteral("***"));
        EXPECT_EQ(Control<QPushButton>(dialog, "btnOK")->text(), QStringLiteral("确定"));
        EXPECT_TRUE(Control<QPushButton>(dialog, "btnOK")->isDefault());
        EXPECT_EQ(Control<QPushButton>(dialog, "btnCancel")->text(), QStringLiteral("取消"));
    });
    EXPECT_FALSE(CheckAdminPassword(nullptr));
}

TEST_F(PasswordDialogTest, PromptAcceptsOnlyTheRightPassword) {
    struct {
        const char* Name;
        QString Typed;
        bool WithEnter;
        bool Accepted;
    } const cases[] = {
        {"exact, Enter", QStringLiteral("Secret"), true, true},
        {"blanks around, OK button", QStringLiteral("  Secret  "), false, true},
        {"other letter case", QStringLiteral("secret"), false, false},
        {"inner blank", QStringLiteral("Sec ret"), true, false},
        {"empty", QString(), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        FMessages.clear();
        EXPECT_EQ(Prompt(c.Typed, c.WithEnter), c.Accepted);
        if (c.Accepted) {
            EXPECT_TRUE(FMessages.empty());
        } else {
            ASSERT_EQ(FMessages.size(), 1u);
            EXPECT_EQ(FMessages[0].Text, QStringLiteral("密码错误 ！"));
            EXPECT_EQ(FMessages[0].Icon, TMsgIcon::Error);
            EXPECT_EQ(FMessages[0].Caption, QStringLiteral("提示"));
        }
    }
}

TEST_F(PasswordDialogTest, RefusedPromptStaysOpenWithFocusAndTextThenAcceptsARetry) {
    bool stayedOpen = false;
    WhenShown([&](QDialog& dialog) {
        QLineEdit* edit = Control<QLineEdit>(dialog, "edtPswd");
        QTest::keyClicks(edit, QStringLiteral("SECRET"));
        QPushButton* ok = Control<QPushButton>(dialog, "btnOK");
        ok->setFocus();
        ok->click();
        stayedOpen = dialog.isVisible();
        EXPECT_EQ(dialog.focusWidget(), edit);
        EXPECT_EQ(edit->text(), QStringLiteral("SECRET"));
        TypeInto(dialog, "edtPswd", QStringLiteral("Secret"));
        ok->click();
    });
    EXPECT_TRUE(CheckAdminPassword(nullptr));
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(FMessages.size(), 1u);
}

TEST_F(PasswordDialogTest, EscapeAndCancelGiveFalseWithoutMessage) {
    enum TWay { Escape, CancelClick, EnterOnCancel };
    for (const TWay way : {Escape, CancelClick, EnterOnCancel}) {
        SCOPED_TRACE(way);
        WhenShown([way](QDialog& dialog) {
            TypeInto(dialog, "edtPswd", QStringLiteral("Secret"));
            QPushButton* cancel = Control<QPushButton>(dialog, "btnCancel");
            if (way == Escape)
                QTest::keyClick(Control<QLineEdit>(dialog, "edtPswd"), Qt::Key_Escape);
            else if (way == CancelClick)
                cancel->click();
            else
                QTest::keyClick(cancel, Qt::Key_Return); // Enter presses the focused button, not OK
            EXPECT_FALSE(dialog.isVisible());
        });
        EXPECT_FALSE(CheckAdminPassword(nullptr));
    }
    EXPECT_TRUE(FMessages.empty());
}

TEST_F(PasswordDialogTest, PromptAcceptsTheInitialPasswordWithoutAStoredOne) {
    UseSettings(FFolder.File("Empty.ini"), "[SysOption]\r\nDoorlockPortNo=8886\r\n");
    EXPECT_TRUE(Prompt(QStringLiteral(KORVANE_INITIAL_ADMIN_PASSWORD)));
}

TEST_F(PasswordDialogTest, ChangeFormSetUp) {
    WhenShown([](QDialog& dialog) {
        EXPECT_EQ(dialog.objectName(), QStringLiteral("ChangePasswordForm"));
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("更改管理员密码"));
        EXPECT_EQ(dialog.minimumSize(), QSize(346, 163));
        EXPECT_EQ(dialog.maximumSize(), QSize(346, 163));
        EXPECT_EQ(Control<QLabel>(dialog, "Label1")->text(), QStringLiteral("新密码："));
        EXPECT_EQ(Control<QLabel>(dialog, "Label2")->text(), QStringLiteral("新密码确认："));
        for (const char* name : {"edtPswd", "edtConfirmPswd"}) {
            QLineEdit* edit = Control<QLineEdit>(dialog, name);
            EXPECT_TRUE(edit->text().isEmpty());
            QTest::keyClicks(edit, QStringLiteral("ab"));
            EXPECT_EQ(edit->displayText(), QStringLiteral("**")) << name;
        }
        EXPECT_TRUE(Control<QPushButton>(dialog, "btnOK")->isDefault());
        QTest::keyClick(&dialog, Qt::Key_Escape);
        EXPECT_FALSE(dialog.isVisible());
    });
    ShowChangePasswordForm(nullptr);
    EXPECT_TRUE(FMessages.empty());
}

TEST_F(PasswordDialogTest, EnterOnTheFocusedCancelButtonChangesNothing) {
    WhenShown([](QDialog& dialog) {
        TypeInto(dialog, "edtPswd", QStringLiteral("ab"));
        TypeInto(dialog, "edtConfirmPswd", QStringLiteral("ab"));
        QTest::keyClick(Control<QPushButton>(dialog, "btnCancel"), Qt::Key_Return);
        EXPECT_FALSE(dialog.isVisible());
    });
    ShowChangePasswordForm(nullptr);
    EXPECT_TRUE(FMessages.empty());
    EXPECT_TRUE(SystemSettings->CheckAdminPassword("Secret"));
}

TEST_F(PasswordDialogTest, MismatchKeepsTheDialogTheSettingsAndTheFile) {
    const std::string fileBefore = ReadFileText(FSettings->FileName());
    const std::string storedBefore = SystemSettings->Values().Password;
    WhenShown([&](QDialog& dialog) {
        TypeInto(dialog, "edtPswd", QStringLiteral("New1"));
        TypeInto(dialog, "edtConfirmPswd", QStringLiteral("new1"));
        Control<QPushButton>(dialog, "btnOK")->click();
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(Control<QLineEdit>(dialog, "edtPswd")->text(), QStringLiteral("New1"));
        EXPECT_EQ(Control<QLineEdit>(dialog, "edtConfirmPswd")->text(), QStringLiteral("new1"));
        Control<QPushButton>(dialog, "btnCancel")->click();
    });
    ShowChangePasswordForm(nullptr);
    ASSERT_EQ(FMessages.size(), 1u);
    EXPECT_EQ(FMessages[0].Text, QStringLiteral("您两次输入的密码不一致，请重新输入！"));
    EXPECT_EQ(FMessages[0].Icon, TMsgIcon::Error);
    EXPECT_EQ(SystemSettings->Values().Password, storedBefore);
    EXPECT_EQ(ReadFileText(FSettings->FileName()), fileBefore);
}

TEST_F(PasswordDialogTest, ChangeStoresTheHashedPasswordForThisAndLaterStarts) {
    struct {
        const char* Name;
        QString New, Confirm;
        std::string Accepted;
    } const cases[] = {
        {"blanks around one entry", QStringLiteral(" 新密码 1 "), QStringLiteral("新密码 1"), "新密码 1"},
        {"empty", QString(), QStringLiteral("   "), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        FMessages.clear();
        bool closed = false;
        WhenShown([&](QDialog& dialog) {
            TypeInto(dialog, "edtPswd", c.New);
            TypeInto(dialog, "edtConfirmPswd", c.Confirm);
            QTest::keyClick(Control<QLineEdit>(dialog, "edtConfirmPswd"), Qt::Key_Return);
            closed = !dialog.isVisible() && dialog.result() == QDialog::Accepted;
        });
        ShowChangePasswordForm(nullptr);
        EXPECT_TRUE(closed);
        ASSERT_EQ(FMessages.size(), 1u);
        EXPECT_EQ(FMessages[0].Text, QStringLiteral("管理员密码更改成功！"));
        EXPECT_EQ(FMessages[0].Icon, TMsgIcon::Information);

        const std::string file = ReadFileText(FSettings->FileName());
        EXPECT_NE(file.find("Password=$argon2id$"), std::string::npos) << file;
        EXPECT_EQ(file.find("Secret"), std::string::npos);
        TSysOption reloaded(FSettings->FileName());
        reloaded.Load();
        EXPECT_TRUE(reloaded.CheckAdminPassword(c.Accepted));
        EXPECT_FALSE(reloaded.CheckAdminPassword("Secret"));
        // The prompt takes the new password at once.
        EXPECT_TRUE(Prompt(QString::fromStdString(c.Accepted)));
    }
}

TEST_F(PasswordDialogTest, FailingSaveShowsTheErrorAndKeepsTheDialogOpen) {
    WriteFileText(FFolder.File("plain"), "a file, not a folder");
    UseSettings(FFolder.File("plain") + "/Option.ini", "");
    bool stayedOpen = false;
    WhenShown([&](QDialog& dialog) {
        TypeInto(dialog, "edtPswd", QStringLiteral("x"));
        TypeInto(dialog, "edtConfirmPswd", QStringLiteral("x"));
        Control<QPushButton>(dialog, "btnOK")->click();
        stayedOpen = dialog.isVisible();
    });
    ShowChangePasswordForm(nullptr);
    EXPECT_TRUE(stayedOpen);
    ASSERT_EQ(FMessages.size(), 1u);
    EXPECT_TRUE(FMessages[0].Text.startsWith(QStringLiteral("Unable to write to")))
        << FMessages[0].Text.toStdString();
    EXPECT_EQ(FMessages[0].Icon, TMsgIcon::Error);
    // In effect until the program ends, as the operator was told the file kept the old one.
    EXPECT_TRUE(SystemSettings->CheckAdminPassword("x"));
}

} // namespace
