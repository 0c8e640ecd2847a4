// SPDX-License-Identifier: Apache-2.0
// carddemo's window against encoder-sim (and, where the simulator cannot fail
// on cue, a pseudo-terminal encoder of our own).

#include "carddemo/Unit1.h"
#include "devices/Icreader.h"
#include "tests/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSplitter>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;

// Readable failure output for Qt texts.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
// gtest's printer uses these for QString and QStringList values, so a failed comparison shows each
// line as quoted UTF-8 text instead of raw bytes.
void PrintTo(const QStringList& lines, std::ostream* out) {
    *out << '{';
    for (const QString& line : lines) {
        *out << " \"" << line.toStdString() << '"';
    }
    *out << " }";
}

namespace {

// Byte 0 32h (card type 3, lost, area bit 3 clear), then the worked example card:
// area 1, building 8, floor 12, room 1, in 08-02-05 14:30:00, out 08-02-06; issue count 30.
const std::string LostCard = "32220601208ae780208c"
                             "000000000000000000"
                             "1e";
// A fixed instant on the last day of a month, so the days-of-stay cases below must carry over into
// the following months.
QDateTime FixedNow() {
    return QDateTime(QDate(2026, 1, 31), QTime(10, 0, 0));
}

template <typename T> T* Find(QWidget& form, const char* name) {
    return Control<T>(form, name);
}

QString Text(QWidget& form, const char* name) {
    return Find<QLineEdit>(form, name)->text();
}

void Click(QWidget& form, const char* button) {
    QTest::mouseClick(Find<QPushButton>(form, button), Qt::LeftButton);
}

// Splitting on '\n' leaves an empty last element when the text ends in a newline, which is why the
// starting memo reads as the demo line plus an empty string.
QStringList MemoLines(QWidget& form) {
    return Find<QPlainTextEdit>(form, "Memo1")->toPlainText().split(u'\n');
}

// Lines the message list gained since `before`.
QStringList NewLines(QWidget& form, const QStringList& before) {
    // Compares by count only: the memo is expected to grow at its end, and the first before.size()
    // lines are dropped whatever they say.
    return MemoLines(form).mid(before.size());
}

// A step that keeps the text and icon of the message box that came up and closes it.
struct TBoxSeen {
    QString Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    bool Seen = false;
    // The step records the box's text and icon and then closes any modal it is given, message box
    // or not; it captures this, so the TBoxSeen must outlive the driver that runs the step.
    TModalStep Close() {
        return [this](QWidget& modal) {
            if (auto* box = qobject_cast<QMessageBox*>(&modal)) {
                Text = box->text();
                Icon = box->icon();
                Seen = true;
            }
            modal.close();
        };
    }
};

// A form talking to a fresh simulator.
struct TDemo {
    TTempDataFolder Data;
    TEncoderSim Sim;
    TForm1 Form;
    // Members are built in declaration order, so Data's folder exists before Sim is built in it,
    // and Form is destroyed before the simulator it talks to.
    explicit TDemo(TEncoderSimOptions options = {}) : Sim(Data.Path(), "COM1", options) {
        // The clock is set before show(), so the first check-in and check-out texts already come
        // from FixedNow.
        Form.SetClockForTesting(FixedNow);
        // Edit5 gets the simulator's actual port path instead of the name COM1, so the form opens
        // that device.
        Find<QLineEdit>(Form, "Edit5")->setText(QString::fromStdString(Sim.PortPath()));
        Form.show();
    }
};

TEST(CardDemoForm, ControlsStartWithTheirLabelsContentAndGrouping) {
    TForm1 form;
    form.show();
    struct TField {
        const char* Name;
        const char* Label; // "" when the control stands without a label
        const char* Initial;
    };
    // A null Initial marks fields whose content depends on the clock or the composed card, so only
    // their label is checked.
    const TField fields[] = {
        {"Edit5", "通讯接口", "COM5"},
        {"ComboBox1", "卡类型", "0"},
        {"CheckBox3", "反锁", ""},
        {"CheckBox2", "报警", ""},
        {"ComboBox2", "区域", "0"},
        {"Edit23", "栋", "08"},
        {"Edit24", "层", "12"},
        {"Edit25", "号", "01"},
        {"Edit20", "入住天数", "0"},
        {"Edit21", "agentNum", "11"},
        {"Edit22", "HoltelNum", "11"},
        {"Edit6", "发卡次数", "30"},
        {"Edit2", "Pass", KORVANE_INITIAL_CARDDEMO_PASSWORD},
        {"Edit8", "入住时间", nullptr},
        {"Edit9", "退房时间", nullptr},
        {"Edit4", "写入内容", nullptr},
        {"Edit12", "卡类型", ""},
        {"Edit11", "挂失", ""},
        {"edit15", "区域", ""},
        {"Edit14", "栋", ""},
        {"Edit13", "层", ""},
        {"Edit18", "号", ""},
        {"Edit17", "入住时间", ""},
        {"Edit16", "退房时间", ""},
        {"Edit19", "发卡次数", ""},
    };
    std::map<QWidget*, QLabel*> labelOf;
    // Every label must use SimSun at 16 pixels, not just those in the table; buddies map each
    // control back to its label.
    for (QLabel* label : form.findChildren<QLabel*>()) {
        EXPECT_EQ(label->font().family(), QStringLiteral("SimSun")) << label->text().toStdString();
        EXPECT_EQ(label->font().pixelSize(), 16) << label->text().toStdString();
        if (label->buddy()) {
            labelOf[label->buddy()] = label;
        }
    }
    for (const TField& field : fields) {
        SCOPED_TRACE(field.Name);
        auto* widget = Find<QWidget>(form, field.Name);
        ASSERT_NE(widget, nullptr);
        ASSERT_TRUE(labelOf.count(widget));
        EXPECT_EQ(labelOf[widget]->text(), QString::fromUtf8(field.Label));
        EXPECT_LT(labelOf[widget]->x(), widget->x()); // labels stand to the left, in the same container
        if (field.Initial == nullptr) {
            continue;
        }
        if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            EXPECT_EQ(edit->text(), QString::fromUtf8(field.Initial));
        } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            EXPECT_EQ(combo->currentText(), QString::fromUtf8(field.Initial));
        } else {
            // The table's remaining fields are check boxes, and each must start unchecked.
            EXPECT_FALSE(Find<QCheckBox>(form, field.Name)->isChecked());
        }
    }

    auto* lost = Find<QCheckBox>(form, "CheckBox1");
    EXPECT_EQ(lost->text(), QStringLiteral("挂失"));
    EXPECT_FALSE(lost->isChecked());
    // Both combo boxes are editable and list the numbers 0 to 10 and 0 to 15 in order.
    for (const auto& [name, last] : {std::pair{"ComboBox1", 10}, std::pair{"ComboBox2", 15}}) {
        auto* combo = Find<QComboBox>(form, name);
        EXPECT_TRUE(combo->isEditable());
        ASSERT_EQ(combo->count(), last + 1);
        for (int i = 0; i <= last; ++i) {
            EXPECT_EQ(combo->itemText(i), QString::number(i));
        }
    }
    // The two-character limit is what the keyClicks check further down relies on.
    EXPECT_EQ(Find<QLineEdit>(form, "Edit20")->maxLength(), 2);

    // The result fields show their names until the first read.
    auto* results = Find<QGroupBox>(form, "GroupBox1");
    // Every result field lies inside GroupBox1 and uses its own object name as placeholder, so an
    // empty field still shows which one it is.
    for (const char* name :
         {"Edit12", "Edit11", "edit15", "Edit14", "Edit13", "Edit18", "Edit17", "Edit16", "Edit19"}) {
        auto* edit = Find<QLineEdit>(form, name);
        EXPECT_TRUE(results->isAncestorOf(edit)) << name;
        EXPECT_EQ(edit->placeholderText(), QString::fromUtf8(name));
    }
    EXPECT_TRUE(results->isAncestorOf(Find<QWidget>(form, "Button11")));
    EXPECT_TRUE(results->isAncestorOf(Find<QWidget>(form, "Edit3")));

    // The write field starts with a composed card of exactly 38 upper-case hexadecimal digits.
    const QRegularExpression hex(QStringLiteral("^[0-9A-F]{38}$"));
    EXPECT_TRUE(hex.match(Text(form, "Edit4")).hasMatch()) << Text(form, "Edit4").toStdString();
    const QString buttons[][2] = {{QStringLiteral("Button1"), QStringLiteral("正确beep(1)")},
                                  {QStringLiteral("Button2"), QStringLiteral("错误beep(3)")},
                                  {QStringLiteral("Button11"), QStringLiteral("读卡read")},
                                  {QStringLiteral("Button12"), QStringLiteral("写卡wirte")}};
    for (const auto& [name, caption] : buttons) {
        auto* button = form.findChild<QPushButton*>(name);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), caption);
        EXPECT_TRUE(button->isEnabled());
    }
    auto* warning = form.findChild<QLabel*>(QStringLiteral("Label17"));
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->text(), QStringLiteral("注意填写的数据的准确性！"));
    EXPECT_EQ(warning->palette().color(QPalette::WindowText), QColor(Qt::red));

    // Panel1 is the splitter's last pane and holds the message memo, which starts with the demo
    // line and a newline.
    auto* splitter = Find<QSplitter>(form, "Splitter1");
    auto* panel = Find<QWidget>(form, "Panel1");
    EXPECT_EQ(splitter->widget(splitter->count() - 1), panel);
    EXPECT_TRUE(panel->isAncestorOf(Find<QPlainTextEdit>(form, "Memo1")));
    EXPECT_EQ(MemoLines(form), (QStringList{QStringLiteral("演示"), QString()}));
    // Timer1 is already running at start, with a one-second interval.
    auto* timer = Find<QTimer>(form, "Timer1");
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 1000);
}

TEST(CardDemoForm, ClockAndCheckOutFollowTheClockAndDaysOfStay) {
    TForm1 form;
    form.SetClockForTesting(FixedNow);
    form.show();
    // Calling the timer slot directly updates the clock fields without waiting a second.
    form.Timer1Timer();
    EXPECT_EQ(Text(form, "Edit8"), QStringLiteral("2026年01月31日10时00分00秒"));
    // With days of stay at 0, check-out is 12:00 on the check-in day.
    EXPECT_EQ(Text(form, "Edit9"), QStringLiteral("2026年01月31日12时00分00秒"));

    struct TCase {
        const char* Typed;
        const char* CheckOut;
    };
    // Each case follows the last: 31 days from the 31st of January reach the 3rd of March, 32
    // gives the same day, and empty text, x and 99 leave the previous check-out in place; a
    // leading zero, as in 07, is accepted.
    const TCase cases[] = {
        {"1", "2026年02月01日12时00分00秒"},  {"31", "2026年03月03日12时00分00秒"},
        {"32", "2026年03月03日12时00分00秒"}, {"", "2026年03月03日12时00分00秒"},
        {"x", "2026年03月03日12时00分00秒"},  {"07", "2026年02月07日12时00分00秒"},
        {"99", "2026年02月07日12时00分00秒"},
    };
    auto* days = Find<QLineEdit>(form, "Edit20");
    for (const TCase& c : cases) {
        // setText alone triggers the recomputation, with no button press.
        days->setText(QString::fromUtf8(c.Typed));
        EXPECT_EQ(Text(form, "Edit9"), QString::fromUtf8(c.CheckOut)) << c.Typed;
    }
    days->clear();
    // Typed keys stop at the two-character limit, so 123 becomes 12 and check-out moves to the
    // 12th of February.
    QTest::keyClicks(days, QStringLiteral("123"));
    EXPECT_EQ(days->text(), QStringLiteral("12"));
    EXPECT_EQ(Text(form, "Edit9"), QStringLiteral("2026年02月12日12时00分00秒"));

    // Restoring the minimised window is no new showing: the check-out time stays.
    form.setWindowState(Qt::WindowMinimized);
    form.setWindowState(Qt::WindowNoState);
    EXPECT_EQ(Text(form, "Edit9"), QStringLiteral("2026年02月12日12时00分00秒"));
}

TEST(CardDemoForm, BeepButtonsSoundTheEncoderAndAlwaysReportSuccess) {
    TDemo demo;
    Click(demo.Form, "Button1");
    Click(demo.Form, "Button2");
    // The simulator logs one beep for Button1 and a triple beep for Button2.
    EXPECT_EQ(demo.Sim.Events(), (std::vector<std::string>{"beep", "beep3"}));
    // No encoder on the port: the buttons still report success.
    Find<QLineEdit>(demo.Form, "Edit5")->setText(QString::fromStdString(demo.Data.File("nothing-here")));
    Click(demo.Form, "Button1");
    Click(demo.Form, "Button2");
    EXPECT_EQ(MemoLines(demo.Form),
              (QStringList{QStringLiteral("演示"), QString(), QStringLiteral("beeps成功!"),
                           QStringLiteral("beep3s成功!"), QStringLiteral("beeps成功!"),
                           QStringLiteral("beep3s成功!")}));
}

TEST(CardDemoForm, ReadShowsEveryFieldOfALostCard) {
    TDemo demo;
    demo.Sim.LayCard(LostCard);
    const QStringList before = MemoLines(demo.Form);
    Click(demo.Form, "Button11");

    // A read adds the card text as received, then the success line.
    EXPECT_EQ(NewLines(demo.Form, before),
              (QStringList{QString::fromStdString(LostCard), QStringLiteral("读出成功！")}));
    // Edit3 shows the same hexadecimal in upper case.
    EXPECT_EQ(Text(demo.Form, "Edit3"), QString::fromStdString(LostCard).toUpper());
    const std::pair<const char*, const char*> shown[] = {
        {"Edit11", "已挂失！"},
        {"Edit12", "3"},
        {"edit15", "1"},
        {"Edit14", "8"},
        {"Edit13", "12"},
        {"Edit18", "1"},
        {"Edit17", "08-02-05 14:30:00"},
        {"Edit16", "08-02-06 12:00:00"},
        {"Edit19", "30"},
    };
    for (const auto& [name, value] : shown) {
        EXPECT_EQ(Text(demo.Form, name), QString::fromUtf8(value)) << name;
    }
}

TEST(CardDemoForm, ReadWithoutACardReportsFailureAndKeepsTheFields) {
    TDemo demo;
    // With no card, Edit3 is cleared, even of the ABCD typed into it first, while Edit12 stays
    // empty with its placeholder.
    demo.Sim.RemoveCard();
    Find<QLineEdit>(demo.Form, "Edit3")->setText(QStringLiteral("ABCD"));
    const QStringList before = MemoLines(demo.Form);
    Click(demo.Form, "Button11");
    EXPECT_EQ(NewLines(demo.Form, before), QStringList{QStringLiteral("读出失败！")});
    EXPECT_EQ(Text(demo.Form, "Edit3"), QString());
    EXPECT_EQ(Text(demo.Form, "Edit12"), QString());
    EXPECT_EQ(Find<QLineEdit>(demo.Form, "Edit12")->placeholderText(), QStringLiteral("Edit12"));
}

TEST(CardDemoForm, UndecodableCardStopsAtTheFailingFieldWithTheErrorBox) {
    TDemo demo;
    demo.Sim.LayCard(LostCard);
    // The first read fills every field, so any field the failing read leaves alone keeps showing
    // the first card's values.
    Click(demo.Form, "Button11");
    ASSERT_EQ(Text(demo.Form, "Edit17"), QStringLiteral("08-02-05 14:30:00"));

    // Bytes 0-3: type 4, not lost, area 10, building 3, floor 1, room 5; byte 5 is not hexadecimal,
    // the check-out (09-01-08) and the issue count (42) behind it differ from the first card.
    demo.Sim.LayCard("4140C085"
                     "20G1E780"
                     "2450"
                     "000000000000000000"
                     "2A");
    TBoxSeen box;
    {
        // The click raises the error box while the driver is alive; the block ends the driver
        // before box is examined.
        TModalDriver driver({box.Close()});
        Click(demo.Form, "Button11");
    }
    ASSERT_TRUE(box.Seen);
    EXPECT_EQ(box.Icon, QMessageBox::Critical);
    EXPECT_FALSE(box.Text.isEmpty());

    // Fields decoded before the bad byte take the new card's values, while check-in, check-out and
    // issue count keep the first card's, so decoding stops at the failing field without clearing
    // the rest.
    const std::pair<const char*, const char*> shown[] = {
        {"Edit11", "未挂失！"},
        {"Edit12", "4"},
        {"edit15", "10"},
        {"Edit14", "3"},
        {"Edit13", "1"},
        {"Edit18", "5"},
        {"Edit17", "08-02-05 14:30:00"},
        {"Edit16", "08-02-06 12:00:00"},
        {"Edit19", "30"},
    };
    for (const auto& [name, value] : shown) {
        EXPECT_EQ(Text(demo.Form, name), QString::fromUtf8(value)) << name;
    }
}

// Building 100, room 127 and issue count 255 lie beyond the form's defaults and must survive a
// write and a read-back.
TEST(CardDemoForm, WrittenCardReadsBackWithTheTypedValues) {
    TDemo demo;
    Find<QComboBox>(demo.Form, "ComboBox1")->setCurrentText(QStringLiteral("3"));
    Find<QCheckBox>(demo.Form, "CheckBox1")->setChecked(true);
    Find<QComboBox>(demo.Form, "ComboBox2")->setCurrentText(QStringLiteral("9"));
    Find<QLineEdit>(demo.Form, "Edit23")->setText(QStringLiteral("100"));
    Find<QLineEdit>(demo.Form, "Edit24")->setText(QStringLiteral("7"));
    Find<QLineEdit>(demo.Form, "Edit25")->setText(QStringLiteral("127"));
    Find<QLineEdit>(demo.Form, "Edit20")->setText(QStringLiteral("2"));
    Find<QLineEdit>(demo.Form, "Edit6")->setText(QStringLiteral("255"));
    const QStringList before = MemoLines(demo.Form);
    Click(demo.Form, "Button12");

    const QString composed = Text(demo.Form, "Edit4");
    ASSERT_FALSE(composed.isEmpty());
    // The composed card is shown in upper case.
    EXPECT_EQ(composed, composed.toUpper());
    // A write is followed by a read-back, and the memo shows the success line and then the card
    // the simulator holds.
    EXPECT_EQ(demo.Sim.Events(), (std::vector<std::string>{"write " + composed.toStdString(), "read"}));
    EXPECT_EQ(NewLines(demo.Form, before),
              (QStringList{QStringLiteral("写入成功！"), QString::fromStdString(demo.Sim.Card())}));

    Click(demo.Form, "Button11");
    const std::pair<const char*, const char*> shown[] = {
        {"Edit11", "已挂失！"}, {"Edit12", "3"},   {"edit15", "9"},   {"Edit14", "100"},
        {"Edit13", "7"},        {"Edit18", "127"}, {"Edit19", "255"},
    };
    for (const auto& [name, value] : shown) {
        EXPECT_EQ(Text(demo.Form, name), QString::fromUtf8(value)) << name;
    }
    // Check-out lies the days of stay after the driver's check-in date.
    const QDate in =
        QDate::fromString(Text(demo.Form, "Edit17").left(8), QStringLiteral("yy-MM-dd")).addYears(100);
    ASSERT_TRUE(in.isValid()) << Text(demo.Form, "Edit17").toStdString();
    EXPECT_EQ(Text(demo.Form, "Edit16"),
              in.addDays(2).toString(QStringLiteral("yy-MM-dd")) + QStringLiteral(" 12:00:00"));
}

// The check boxes feed setword's second to fourth arguments in the order deadlock, alarm, lost,
// each as 1 or 0.
TEST(CardDemoForm, CheckBoxesPassDeadlockAlarmAndLostInOrder) {
    TDemo demo;
    struct TCase {
        bool Deadlock, Alarm, Lost; // CheckBox3, CheckBox2, CheckBox1
        const char* Values[3];      // setword values 2-4
    };
    const TCase cases[] = {
        {true, true, false, {"1", "1", "0"}},
        {true, false, false, {"1", "0", "0"}},
        {false, true, false, {"0", "1", "0"}},
        {false, false, true, {"0", "0", "1"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Values[0]) + c.Values[1] + c.Values[2]);
        Find<QCheckBox>(demo.Form, "CheckBox3")->setChecked(c.Deadlock);
        Find<QCheckBox>(demo.Form, "CheckBox2")->setChecked(c.Alarm);
        Find<QCheckBox>(demo.Form, "CheckBox1")->setChecked(c.Lost);
        // The driver stamps its clock into the card: retry until no second boundary fell inside.
        // Bytes 25 on hold the write tag, new for every composition, and the check byte over it.
        const auto withoutTag = [](const std::string& card) { return card.substr(0, 50); };
        std::string expected, after;
        // Composing just before and just after the click brackets the form's own composition; when
        // the first 50 characters of both agree, the form saw the same clock second, and up to
        // five attempts are made.
        for (int attempt = 0; attempt < 5 && (expected.empty() || withoutTag(expected) != withoutTag(after));
             ++attempt) {
            const auto compose = [&c] {
                // The remaining arguments repeat the form's initial field values from the first
                // test, with the password macro.
                return std::string(setword("0", c.Values[0], c.Values[1], c.Values[2], "0", "08", "12", "01",
                                           "0", "11", "11", "30", KORVANE_INITIAL_CARDDEMO_PASSWORD));
            };
            expected = compose();
            Click(demo.Form, "Button12");
            after = compose();
        }
        ASSERT_EQ(withoutTag(expected), withoutTag(after));
        ASSERT_FALSE(expected.empty());
        const std::string composed = Text(demo.Form, "Edit4").toStdString();
        // Lengths must match in full, while the content is compared only up to the tag, which
        // differs for each composition.
        ASSERT_EQ(composed.size(), expected.size());
        EXPECT_EQ(withoutTag(composed), withoutTag(expected));
        // The simulator must hold exactly what Edit4 shows, tag included.
        EXPECT_EQ(demo.Sim.Card(), composed);
    }
}

TEST(CardDemoForm, RefusedWriteReportsFailureWithoutReadingBack) {
    // With writes refused, the memo gets only the failure line and the simulator logs a single
    // write, so no read-back followed.
    TDemo demo(TEncoderSimOptions{.FailWrites = true});
    const QStringList before = MemoLines(demo.Form);
    Click(demo.Form, "Button12");
    EXPECT_EQ(NewLines(demo.Form, before), QStringList{QStringLiteral("写入失败！")});
    ASSERT_EQ(demo.Sim.Events().size(), 1u);
    EXPECT_EQ(demo.Sim.Events()[0].rfind("write ", 0), 0u);
}

// An encoder on a pseudo-terminal that accepts every write and then has no card
// to read: the stand-in driver's framing (STX, length, payload, XOR check byte;
// the payload's code and two-byte sequence number echoed in the answer).
class TWriteOnlyEncoder {
public:
    // openpty gives a master that this encoder reads and writes, and a slave whose name is linked
    // at link, so the form opens the link as it would a serial port.
    explicit TWriteOnlyEncoder(const std::string& link) : FLink(link) {
        if (openpty(&FMaster, &FSlave, nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        termios raw{};
        tcgetattr(FSlave, &raw);
        // cfmakeraw turns off echo, line buffering and newline translation, so frames pass byte
        // for byte in both directions.
        cfmakeraw(&raw);
        tcsetattr(FSlave, TCSANOW, &raw);
        if (symlink(ptsname(FMaster), link.c_str()) != 0) {
            throw std::runtime_error("symlink failed");
        }
        // The thread starts last, once both descriptors and the link exist.
        FThread = std::thread([this] { Serve(); });
    }
    // FStop is set and the thread joined before the descriptors close, so Serve never polls a
    // closed one; its 20 ms poll timeout bounds the wait.
    ~TWriteOnlyEncoder() {
        FStop = true;
        FThread.join();
        unlink(FLink.c_str());
        close(FSlave);
        close(FMaster);
    }
    // Returns a copy taken under the mutex, because Serve appends from its own thread.
    std::string Commands() {
        std::lock_guard lock(FMutex);
        return FCommands;
    }

private:
    void Serve() {
        std::string pending;
        while (!FStop) {
            pollfd fd{FMaster, POLLIN, 0};
            if (poll(&fd, 1, 20) <= 0) {
                continue;
            }
            char chunk[256];
            const ssize_t n = read(FMaster, chunk, sizeof chunk);
            if (n <= 0) {
                continue;
            }
            pending.append(chunk, static_cast<std::size_t>(n));
            // A frame is STX, two length bytes with the high byte first, the payload and one check
            // byte, so it spans length + 4 bytes: a 4-byte payload makes 8.
            while (pending.size() >= 4 && pending[0] == 0x02) {
                const std::size_t length =
                    static_cast<unsigned char>(pending[1]) * 256u + static_cast<unsigned char>(pending[2]);
                // An incomplete frame stays in pending until more bytes arrive.
                if (pending.size() < length + 4) {
                    break;
                }
                const char code = pending[3];
                const std::string seq = pending.substr(4, 2); // echoed, as the answer's match
                pending.erase(0, length + 4);
                {
                    std::lock_guard lock(FMutex);
                    FCommands += code;
                }
                Answer(
                    {code, seq[0], seq[1], static_cast<char>(code == 'R' ? 0x01 : 0x00)}); // no card, else OK
            }
        }
    }
    void Answer(const std::string& payload) {
        // The check byte XORs both length bytes and every payload byte but not the STX: for a
        // 4-byte payload it starts as 0x00 ^ 0x04.
        std::string frame{'\x02', static_cast<char>(payload.size() >> 8),
                          static_cast<char>(payload.size() & 0xFF)};
        auto check = static_cast<unsigned char>(frame[1] ^ frame[2]);
        for (const char c : payload) {
            check ^= static_cast<unsigned char>(c);
        }
        frame += payload;
        frame += static_cast<char>(check);
        [[maybe_unused]] const auto written = write(FMaster, frame.data(), frame.size());
    }

    std::string FLink;
    // FSlave stays open for the encoder's whole life, so the pseudo-terminal remains while the
    // form opens and closes the link.
    int FMaster = -1, FSlave = -1;
    // Atomic because the destructor sets it while Serve reads it on another thread.
    std::atomic<bool> FStop{false};
    std::mutex FMutex;
    std::string FCommands; // command codes in the order received
    std::thread FThread;
};

// The write is acknowledged and the read-back finds no card, so the encoder sees W then R and the
// memo gains only the write success, with no card line after it.
TEST(CardDemoForm, WriteWhoseReadBackFailsAddsOnlyTheWriteSuccess) {
    TTempDataFolder data;
    TWriteOnlyEncoder encoder(data.File("COM7"));
    TForm1 form;
    Find<QLineEdit>(form, "Edit5")->setText(QString::fromStdString(data.File("COM7")));
    form.show();
    const QStringList before = MemoLines(form);
    Click(form, "Button12");
    EXPECT_EQ(encoder.Commands(), "WR");
    EXPECT_EQ(NewLines(form, before), QStringList{QStringLiteral("写入成功！")});
}

} // namespace
