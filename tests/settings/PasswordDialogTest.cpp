// SPDX-License-Identifier: Apache-2.0
// The administrator password prompt and change dialog, driven offscreen.

#include "settings/ChangePasswordFormUnit.h"
#include "settings/CheckPasswordFormUnit.h"
#include "settings/InitialPasswordsUnit.h"
#include "settings/SysOptionUnit.h"
#include "tests/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using namespace testsupport;

// Replaces the named field's text as if typed: ASCII characters go through real key clicks so the
// field's own key handling runs, while others, such as the Chinese letters in the change-password
// cases, are inserted directly.
void TypeInto(QWidget& dialog, const char* editName, const QString& text) {
    QLineEdit* edit = Control<QLineEdit>(dialog, editName);
    // Cleared first, so a second call on the same field replaces what an earlier step typed
    // instead of appending to it.
    edit->clear();
    // QTest types ASCII keys only; other characters arrive as an input method would put them.
    for (const QChar ch : text) {
        if (ch.unicode() < 0x80) {
            // keyClick takes a char here, so toLatin1 narrows the character, which the check above
            // keeps within ASCII.
            QTest::keyClick(edit, ch.toLatin1());
        } else {
            edit->insert(QString(ch));
        }
    }
}

// What a password dialog shows, noted while it is open and checked once it is gone.
struct TDialogLook {
    // Taken from the dialog's object name and window title, to check which form was opened.
    QString Name, Title;
    // Minimum and maximum are each compared with the same size, which is how the tests check that
    // the dialog cannot be resized.
    QSize Minimum, Maximum;
    // One entry per label, in the order the test reads them.
    std::vector<QString> Labels;
    // True when the picture label holds a non-null pixmap.
    bool Picture = false;
    // EditTexts holds each field's text before typing; EditDisplays holds what it shows after
    // typing, so masking can be checked as one mask character per typed letter.
    std::vector<QString> EditTexts, EditDisplays;
    std::vector<QLineEdit::EchoMode> EchoModes;
    QString OkText, CancelText;
    // Starts false, so the check passes only when the OK button reports itself as default.
    bool OkDefault = false;
    // Starts true, so the check that Escape closed the dialog fails if the step never ran.
    bool VisibleAfterKey = true;
};

// Each test gets a fresh temporary folder, settings loaded from it, and a recorder for the message
// boxes the code under test raises.
class PasswordDialogTest : public ::testing::Test {
protected:
    // Gives every test a stored plain, unhashed admin password of "Secret", unless the test loads
    // another file.
    void SetUp() override { UseSettings(FFolder.File("Option.ini"), "[SysOption]\r\nPassword=Secret\r\n"); }

    // Replaces the loaded settings with a new object for fileName; an empty fileText writes
    // nothing, leaving the file absent or, as in the failing-save test, unwritable.
    void UseSettings(const std::string& fileName, const std::string& fileText) {
        if (!fileText.empty()) {
            WriteFileText(fileName, fileText);
        }
        // The previous object is released here, so a test that calls this again works only on the
        // new settings.
        FSettings = std::make_unique<TSysOption>(fileName);
        FSettings->Load();
    }

    // Types into the prompt and confirms; a refused prompt stays open and is then cancelled.
    bool Prompt(const QString& typed, bool withEnter = true, bool refused = false) {
        // The first step types and then confirms either with Enter in the field or with a click on
        // OK, so both routes to acceptance are covered.
        std::deque<TModalStep> steps{[typed, withEnter](QWidget& dialog) {
            TypeInto(dialog, "edtPswd", typed);
            if (withEnter) {
                QTest::keyClick(Control<QLineEdit>(dialog, "edtPswd"), Qt::Key_Return);
            } else {
                Control<QPushButton>(dialog, "btnOK")->click();
            }
        }};
        if (refused) {
            // A refused prompt stays open, so a second step cancels it and the call below returns
            // false.
            steps.emplace_back(Reject);
        }
        // The driver is built before the modal call so its steps are in place when
        // CheckAdminPassword opens the dialog, and it lives until Prompt returns.
        TModalDriver driver(std::move(steps));
        // True only when the dialog accepted the typed password; no parent widget is passed.
        return CheckAdminPassword(*FSettings, nullptr);
    }

    // Declared before FSettings, so the folder exists when the settings are created and is removed
    // only after they are destroyed.
    TTempDataFolder FFolder;
    std::unique_ptr<TSysOption> FSettings;
    // Records each message box shown during a test, with its text, icon and caption, for the
    // checks to read; tests clear it between cases.
    TMessageBoxRecorder FMessages;
};

TEST_F(PasswordDialogTest, PromptFormSetUp) {
    TDialogLook look;
    {
        // The driver sits in its own block so it is gone before the checks run; the step only
        // records what it sees and then cancels.
        TModalDriver driver({[&look](QWidget& dialog) {
            look.Name = dialog.objectName();
            look.Title = dialog.windowTitle();
            look.Minimum = dialog.minimumSize();
            look.Maximum = dialog.maximumSize();
            look.Labels.push_back(Control<QLabel>(dialog, "Label1")->text());
            // Checks only that an image is loaded, not which one.
            look.Picture = !Control<QLabel>(dialog, "Image1")->pixmap().isNull();
            QLineEdit* edit = Control<QLineEdit>(dialog, "edtPswd");
            look.EditTexts.push_back(edit->text());
            look.EchoModes.push_back(edit->echoMode());
            // Three typed letters must show as three mask characters, per the check on
            // EditDisplays.
            QTest::keyClicks(edit, QStringLiteral("abc"));
            look.EditDisplays.push_back(edit->displayText());
            look.OkText = Control<QPushButton>(dialog, "btnOK")->text();
            look.OkDefault = Control<QPushButton>(dialog, "btnOK")->isDefault();
            look.CancelText = Control<QPushButton>(dialog, "btnCancel")->text();
            // Cancelling closes the prompt, which is why the call below must return false.
            Reject(dialog);
        }});
        EXPECT_FALSE(CheckAdminPassword(*FSettings, nullptr));
    }
    EXPECT_EQ(look.Name, QStringLiteral("CheckPasswordForm"));
    EXPECT_EQ(look.Title, QStringLiteral("请输入管理员密码"));
    // Equal minimum and maximum sizes mean the prompt has a fixed size.
    EXPECT_EQ(look.Minimum, QSize(306, 140));
    EXPECT_EQ(look.Maximum, QSize(306, 140));
    EXPECT_EQ(look.Labels, std::vector<QString>{QStringLiteral("密码：")});
    EXPECT_TRUE(look.Picture);
    EXPECT_EQ(look.EditTexts, std::vector<QString>{QString()});
    EXPECT_EQ(look.EchoModes, std::vector<QLineEdit::EchoMode>{QLineEdit::Password});
    EXPECT_EQ(look.EditDisplays, std::vector<QString>{QStringLiteral("***")});
    EXPECT_EQ(look.OkText, QStringLiteral("确定"));
    // OK is the default button, so Enter in the password field confirms.
    EXPECT_TRUE(look.OkDefault);
    EXPECT_EQ(look.CancelText, QStringLiteral("取消"));
}

TEST_F(PasswordDialogTest, PromptAcceptsOnlyTheRightPassword) {
    // Each case gives the typed text, whether it is confirmed with Enter or with OK, and whether
    // it should be accepted; together they show surrounding blanks are trimmed while letter case
    // and inner blanks count.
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
        // Cleared per case, so the count below covers only this case's prompt.
        FMessages.Clear();
        // A case that should be refused is driven with refused set, so its still-open dialog is
        // cancelled and the call returns false.
        EXPECT_EQ(Prompt(c.Typed, c.WithEnter, !c.Accepted), c.Accepted);
        if (c.Accepted) {
            EXPECT_TRUE(FMessages.Boxes().empty());
        } else {
            // A refusal raises exactly one error box; an accepted password raises none.
            ASSERT_EQ(FMessages.Boxes().size(), 1u);
            EXPECT_EQ(FMessages.Boxes()[0].Text, "密码错误 ！");
            EXPECT_EQ(FMessages.Boxes()[0].Icon, TMsgIcon::Error);
            EXPECT_EQ(FMessages.Boxes()[0].Caption, "提示");
        }
    }
}

TEST_F(PasswordDialogTest, RefusedPromptStaysOpenWithFocusAndAnEmptyFieldThenAcceptsARetry) {
    bool stayedOpen = false;
    bool focusOnEdit = false;
    QString keptText;
    bool accepted = false;
    {
        // One step makes both attempts: the dialog stays open after the refusal, so the retry
        // happens within the same modal call.
        TModalDriver driver({[&](QWidget& dialog) {
            QLineEdit* edit = Control<QLineEdit>(dialog, "edtPswd");
            // Upper case differs from the stored "Secret", so this first attempt is refused.
            QTest::keyClicks(edit, QStringLiteral("SECRET"));
            QPushButton* ok = Control<QPushButton>(dialog, "btnOK");
            // Focus is put on OK first, so finding it back on the field afterwards shows the
            // refusal moved it there.
            ok->setFocus();
            ok->click();
            stayedOpen = dialog.isVisible();
            focusOnEdit = dialog.focusWidget() == edit;
            // Read before retyping, to check that the refusal emptied the field.
            keptText = edit->text();
            // Typed as an operator does, into the field as the refusal left it.
            QTest::keyClicks(edit, QStringLiteral("Secret"));
            ok->click();
        }});
        accepted = CheckAdminPassword(*FSettings, nullptr);
    }
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(stayedOpen);
    EXPECT_TRUE(focusOnEdit);
    EXPECT_TRUE(keptText.isEmpty()) << keptText.toStdString();
    // Only the first, refused attempt raised a box; the accepted retry added none.
    EXPECT_EQ(FMessages.Boxes().size(), 1u);
}

TEST_F(PasswordDialogTest, EscapeAndCancelGiveFalseWithoutMessage) {
    enum TWay { Escape, CancelClick, EnterOnCancel };
    // Three ways to leave: Escape in the field, a click on Cancel, and Enter with Cancel focused.
    for (const TWay way : {Escape, CancelClick, EnterOnCancel}) {
        SCOPED_TRACE(way);
        bool closed = false;
        // Starts true, so a passing check shows the call itself returned false.
        bool accepted = true;
        {
            TModalDriver driver({[way, &closed](QWidget& dialog) {
                // The right password is typed first, so a false result shows the dialog was left
                // without checking it.
                TypeInto(dialog, "edtPswd", QStringLiteral("Secret"));
                QPushButton* cancel = Control<QPushButton>(dialog, "btnCancel");
                if (way == Escape) {
                    QTest::keyClick(Control<QLineEdit>(dialog, "edtPswd"), Qt::Key_Escape);
                } else if (way == CancelClick) {
                    cancel->click();
                } else {
                    QTest::keyClick(cancel, Qt::Key_Return); // Enter presses the focused button, not OK
                }
                // Read inside the step, right after the key or click, to show that it alone closed
                // the dialog.
                closed = !dialog.isVisible();
            }});
            accepted = CheckAdminPassword(*FSettings, nullptr);
        }
        EXPECT_TRUE(closed);
        EXPECT_FALSE(accepted);
    }
    // Across all three ways no message box appeared.
    EXPECT_TRUE(FMessages.Boxes().empty());
}

TEST_F(PasswordDialogTest, PromptAcceptsTheInitialPasswordWithoutAStoredOne) {
    // This file has a section but no Password key, so there is no stored admin password and the
    // initial one applies.
    UseSettings(FFolder.File("Empty.ini"), "[SysOption]\r\nDoorlockPortNo=8886\r\n");
    EXPECT_TRUE(Prompt(QString::fromUtf8(InitialAdminPassword)));
}

TEST_F(PasswordDialogTest, ChangeFormSetUp) {
    TDialogLook look;
    {
        TModalDriver driver({[&look](QWidget& dialog) {
            look.Name = dialog.objectName();
            look.Title = dialog.windowTitle();
            look.Minimum = dialog.minimumSize();
            look.Maximum = dialog.maximumSize();
            // The change form has two labels, read in order: the new password, then its
            // confirmation.
            look.Labels = {Control<QLabel>(dialog, "Label1")->text(),
                           Control<QLabel>(dialog, "Label2")->text()};
            for (const char* name : {"edtPswd", "edtConfirmPswd"}) {
                QLineEdit* edit = Control<QLineEdit>(dialog, name);
                look.EditTexts.push_back(edit->text());
                // Two letters in each field must show as two mask characters.
                QTest::keyClicks(edit, QStringLiteral("ab"));
                look.EditDisplays.push_back(edit->displayText());
            }
            look.OkDefault = Control<QPushButton>(dialog, "btnOK")->isDefault();
            // Escape is sent to the dialog itself rather than to a field, and must close it.
            QTest::keyClick(&dialog, Qt::Key_Escape);
            look.VisibleAfterKey = dialog.isVisible();
        }});
        // This call's outcome is seen through the recorded look, the messages and the settings.
        ShowChangePasswordForm(*FSettings, nullptr);
    }
    EXPECT_EQ(look.Name, QStringLiteral("ChangePasswordForm"));
    EXPECT_EQ(look.Title, QStringLiteral("更改管理员密码"));
    EXPECT_EQ(look.Minimum, QSize(346, 163));
    EXPECT_EQ(look.Maximum, QSize(346, 163));
    EXPECT_EQ(look.Labels,
              (std::vector<QString>{QStringLiteral("新密码："), QStringLiteral("新密码确认：")}));
    EXPECT_EQ(look.EditTexts, (std::vector<QString>{QString(), QString()}));
    EXPECT_EQ(look.EditDisplays, (std::vector<QString>{QStringLiteral("**"), QStringLiteral("**")}));
    EXPECT_TRUE(look.OkDefault);
    EXPECT_FALSE(look.VisibleAfterKey);
    EXPECT_TRUE(FMessages.Boxes().empty());
}

TEST_F(PasswordDialogTest, EnterOnTheFocusedCancelButtonChangesNothing) {
    bool closed = false;
    {
        TModalDriver driver({[&closed](QWidget& dialog) {
            // Matching entries are typed, so only the focused Cancel, not a mismatch, explains the
            // outcome.
            TypeInto(dialog, "edtPswd", QStringLiteral("ab"));
            TypeInto(dialog, "edtConfirmPswd", QStringLiteral("ab"));
            QTest::keyClick(Control<QPushButton>(dialog, "btnCancel"), Qt::Key_Return);
            closed = !dialog.isVisible();
        }});
        ShowChangePasswordForm(*FSettings, nullptr);
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(FMessages.Boxes().empty());
    // The stored password is still the one from SetUp.
    EXPECT_TRUE(FSettings->CheckAdminPassword("Secret"));
}

TEST_F(PasswordDialogTest, MismatchKeepsTheDialogTheSettingsAndTheFile) {
    // The file text and stored value are taken before the dialog opens, to show afterwards that
    // neither changed.
    const std::string fileBefore = ReadFileText(FSettings->FileName());
    const std::string storedBefore = FSettings->Values().Password;
    bool stayedOpen = false;
    QString first, second;
    {
        TModalDriver driver({[&](QWidget& dialog) {
            TypeInto(dialog, "edtPswd", QStringLiteral("New1"));
            // Differs only in letter case, which counts as a mismatch.
            TypeInto(dialog, "edtConfirmPswd", QStringLiteral("new1"));
            Control<QPushButton>(dialog, "btnOK")->click();
            stayedOpen = dialog.isVisible();
            // Unlike the refused prompt, both fields keep what was typed.
            first = Control<QLineEdit>(dialog, "edtPswd")->text();
            second = Control<QLineEdit>(dialog, "edtConfirmPswd")->text();
            // The mismatch leaves the dialog open, so this click closes it and lets the modal call
            // return.
            Control<QPushButton>(dialog, "btnCancel")->click();
        }});
        ShowChangePasswordForm(*FSettings, nullptr);
    }
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(first, QStringLiteral("New1"));
    EXPECT_EQ(second, QStringLiteral("new1"));
    ASSERT_EQ(FMessages.Boxes().size(), 1u);
    EXPECT_EQ(FMessages.Boxes()[0].Text, "您两次输入的密码不一致，请重新输入！");
    EXPECT_EQ(FMessages.Boxes()[0].Icon, TMsgIcon::Error);
    EXPECT_EQ(FSettings->Values().Password, storedBefore);
    EXPECT_EQ(ReadFileText(FSettings->FileName()), fileBefore);
}

TEST_F(PasswordDialogTest, ChangeStoresTheHashedPasswordForThisAndLaterStarts) {
    // Each case gives the text for both fields and the password that should be stored: the first
    // shows entries are compared after trimming surrounding blanks, the second that blanks alone
    // count as empty and an empty password is stored.
    struct {
        const char* Name;
        QString New, Confirm;
        std::string Accepted;
    } const cases[] = {
        {"blanks around one entry", QStringLiteral(" 新密码 1 "), QStringLiteral("新密码 1"), "新密码 1"},
        {"empty", QString(), QStringLiteral("   "), ""},
    };
    // Cases run in order on the same settings, so the second replaces the password the first
    // stored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        FMessages.Clear();
        bool closed = false;
        {
            TModalDriver driver({[&](QWidget& dialog) {
                TypeInto(dialog, "edtPswd", c.New);
                TypeInto(dialog, "edtConfirmPswd", c.Confirm);
                // Enter in the confirmation field confirms through the default OK button.
                QTest::keyClick(Control<QLineEdit>(dialog, "edtConfirmPswd"), Qt::Key_Return);
                auto* form = qobject_cast<QDialog*>(&dialog);
                // Counts as closed only if the dialog is a QDialog that ended accepted, so a
                // cancel would not pass.
                closed = !dialog.isVisible() && form != nullptr && form->result() == QDialog::Accepted;
            }});
            ShowChangePasswordForm(*FSettings, nullptr);
        }
        EXPECT_TRUE(closed);
        ASSERT_EQ(FMessages.Boxes().size(), 1u);
        EXPECT_EQ(FMessages.Boxes()[0].Text, "管理员密码更改成功！");
        EXPECT_EQ(FMessages.Boxes()[0].Icon, TMsgIcon::Information);

        const std::string file = ReadFileText(FSettings->FileName());
        // The stored value is an Argon2id hash string, and the old plain password no longer
        // appears anywhere in the file.
        EXPECT_NE(file.find("Password=$argon2id$"), std::string::npos) << file;
        EXPECT_EQ(file.find("Secret"), std::string::npos);
        // A fresh object read from the file shows the change was saved, not only held in memory.
        TSysOption reloaded(FSettings->FileName());
        reloaded.Load();
        // The trimmed entry for the first case, the empty string for the second.
        EXPECT_TRUE(reloaded.CheckAdminPassword(c.Accepted));
        EXPECT_FALSE(reloaded.CheckAdminPassword("Secret"));
        // The prompt takes the new password at once.
        EXPECT_TRUE(Prompt(QString::fromStdString(c.Accepted)));
    }
}

TEST_F(PasswordDialogTest, FailingSaveShowsTheErrorAndKeepsTheDialogOpen) {
    // A regular file named plain makes plain/Option.ini a path whose parent is not a folder, so
    // writing it fails.
    WriteFileText(FFolder.File("plain"), "a file, not a folder");
    // Empty text, so nothing is written before loading.
    UseSettings(FFolder.File("plain") + "/Option.ini", "");
    bool stayedOpen = false;
    // Kept as a named step so it can be queued ahead of Reject.
    const TModalStep confirm = [&stayedOpen](QWidget& dialog) {
        TypeInto(dialog, "edtPswd", QStringLiteral("x"));
        TypeInto(dialog, "edtConfirmPswd", QStringLiteral("x"));
        Control<QPushButton>(dialog, "btnOK")->click();
        stayedOpen = dialog.isVisible();
    };
    {
        // The failed save leaves the dialog open, so Reject, the second step, closes it.
        TModalDriver driver({confirm, Reject});
        ShowChangePasswordForm(*FSettings, nullptr);
    }
    EXPECT_TRUE(stayedOpen);
    ASSERT_EQ(FMessages.Boxes().size(), 1u);
    // rfind from position 0 checks that the text starts with this prefix; the whole message is
    // printed on failure.
    EXPECT_EQ(FMessages.Boxes()[0].Text.rfind("Unable to write to", 0), 0u) << FMessages.Boxes()[0].Text;
    EXPECT_EQ(FMessages.Boxes()[0].Icon, TMsgIcon::Error);
    // In effect until the program ends, as the operator was told the file kept the old one.
    EXPECT_TRUE(FSettings->CheckAdminPassword("x"));
}

} // namespace
