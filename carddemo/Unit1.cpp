// SPDX-License-Identifier: Apache-2.0
#include "carddemo/Unit1.h"

#include "devices/Icreader.h"
#include "encoder/CardLayoutUnit.h"
#include "ui_Unit1.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QShowEvent>
#include <QTimer>
#include <cstring>
#include <exception>
#include <iostream>

#ifndef KORVANE_INITIAL_CARDDEMO_PASSWORD
#error "KORVANE_INITIAL_CARDDEMO_PASSWORD comes from the build configuration"
#endif

namespace {

// The default clock; SetClockForTesting falls back to it.
QDateTime SystemClock() {
    return QDateTime::currentDateTime();
}

// Card text is shown in upper case, whether typed or set by the program.
void KeepUpperCase(QLineEdit* edit) {
    // setText inside the handler emits textChanged again. The second time the text is already
    // upper case, so the recursion stops. setText moves the cursor to the end, so it is put back
    // afterwards.
    QObject::connect(edit, &QLineEdit::textChanged, edit, [edit](const QString& text) {
        const QString upper = text.toUpper();
        if (upper != text) {
            const int cursor = edit->cursorPosition();
            edit->setText(upper);
            edit->setCursorPosition(cursor);
        }
    });
}

std::string Text(const QLineEdit* edit) {
    return edit->text().toStdString();
}
std::string Text(const QComboBox* combo) {
    return combo->currentText().toStdString();
}
std::string Flag(const QCheckBox* check) {
    // Checkboxes go to setword as "1" or "0".
    return check->isChecked() ? "1" : "0";
}

// The card text in a driver buffer: up to its first zero, never past its end.
std::string BufferText(const char* buffer) {
    // strnlen stops at ICREADER_BLOCK_BUFFER, so a buffer the driver fills without a zero is not
    // read past its end.
    return std::string(buffer, strnlen(buffer, ICREADER_BLOCK_BUFFER));
}

} // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent), FUi(std::make_unique<Ui::TForm1>()), FClock(SystemClock) {
    FUi->setupUi(this);

    QFont labelFont(QStringLiteral("SimSun"));
    labelFont.setPixelSize(16);
    // Only labels that exist after setupUi get the font; labels added later keep theirs.
    for (QLabel* label : findChildren<QLabel*>()) {
        label->setFont(labelFont);
    }
    QPalette warning = FUi->Label17->palette();
    warning.setColor(QPalette::WindowText, Qt::red);
    FUi->Label17->setPalette(warning);

    // The build-time value becomes Edit2's starting text. Button12Click passes it as setword's
    // last argument.
    FUi->Edit2->setText(QStringLiteral(KORVANE_INITIAL_CARDDEMO_PASSWORD));
    KeepUpperCase(FUi->Edit3);
    KeepUpperCase(FUi->Edit4);
    FUi->Splitter1->setStretchFactor(0, 1);
    FUi->Splitter1->setStretchFactor(1, 0);
    FUi->Splitter1->setSizes({720, 280});

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(1000);
    // Ticks go through RunHandler, like the button handlers, so an exception from the clock lands
    // in an error box instead of escaping the event loop.
    connect(Timer1, &QTimer::timeout, this, [this] { RunHandler(&TForm1::Timer1Timer); });
    Timer1->start();
    // The clock field is filled at once rather than blank until the first tick.
    Timer1Timer();

    connect(FUi->Edit20, &QLineEdit::textChanged, this, [this] { RunHandler(&TForm1::Edit20Change); });
    connect(FUi->Button1, &QPushButton::clicked, this, [this] { RunHandler(&TForm1::Button1Click); });
    connect(FUi->Button2, &QPushButton::clicked, this, [this] { RunHandler(&TForm1::Button2Click); });
    connect(FUi->Button11, &QPushButton::clicked, this, [this] { RunHandler(&TForm1::Button11Click); });
    connect(FUi->Button12, &QPushButton::clicked, this, [this] { RunHandler(&TForm1::Button12Click); });
}

TForm1::~TForm1() = default;

void TForm1::SetClockForTesting(TClock clock) {
    // An empty std::function would throw when called, so it is replaced by SystemClock.
    FClock = clock ? std::move(clock) : TClock(SystemClock);
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Restoring the minimised window sends a spontaneous show event; that is no new showing.
    if (!event->spontaneous()) {
        // FormShow runs again on every non-spontaneous show, resetting the check-out field to
        // today.
        RunHandler(&TForm1::FormShow);
    }
}

void TForm1::FormShow() {
    SetCheckOut(0);
}

void TForm1::Edit20Change() {
    bool ok = false;
    // Text that is not a number, or a value above 31, leaves the check-out field as it was.
    // Negatives pass, e.g. "-2" gives two days before the clock's date.
    const int days = FUi->Edit20->text().toInt(&ok, 10);
    if (ok && days <= 31) {
        SetCheckOut(days);
    }
}

void TForm1::SetCheckOut(int days) {
    const QDate date = FClock().date().addDays(days);
    // Only the date moves with days; the time is always noon.
    FUi->Edit9->setText(date.toString(QStringLiteral("yyyy年MM月dd日")) + QStringLiteral("12时00分00秒"));
}

void TForm1::Timer1Timer() {
    FUi->Edit8->setText(FClock().toString(QStringLiteral("yyyy年MM月dd日HH时mm分ss秒")));
}

void TForm1::Button1Click() {
    beeps(Port().toStdString().c_str());
    AddLine("beeps成功!");
}

void TForm1::Button2Click() {
    beep3s(Port().toStdString().c_str());
    AddLine("beep3s成功!");
}

// Edit3 is cleared first, so a failed read leaves it blank rather than showing the previous card.
void TForm1::Button11Click() {
    FUi->Edit3->clear();
    char buffer[ICREADER_BLOCK_BUFFER] = {};
    if (!readblock(Port().toStdString().c_str(), buffer)) {
        AddLine("读出失败！");
        return;
    }
    const std::string card = BufferText(buffer);
    AddLine(card);
    FUi->Edit3->setText(QString::fromStdString(card));
    AddLine("读出成功！");

    // Fields are filled one by one: an undecodable byte stops here, earlier fields keep their new values.
    const std::string text = Text(FUi->Edit3);
    const auto show = [](QLineEdit* edit, const std::string& value) {
        edit->setText(QString::fromStdString(value));
    };
    show(FUi->Edit11, CardLost(text) ? "已挂失！" : "未挂失！");
    show(FUi->Edit12, std::to_string(CardType(text)));
    show(FUi->edit15, std::to_string(CardArea(text)));
    show(FUi->Edit14, std::to_string(CardBuilding(text)));
    show(FUi->Edit13, std::to_string(CardFloor(text)));
    show(FUi->Edit18, std::to_string(CardRoom(text)));
    const TCardTime in = CardCheckIn(text);
    show(FUi->Edit17, TwoDigits(in.Year) + "-" + TwoDigits(in.Month) + "-" + TwoDigits(in.Day) + " " +
                          TwoDigits(in.Hour) + ":" + TwoDigits(in.Minute) + ":" + TwoDigits(in.Second));
    const TCardTime out = CardCheckOut(text);
    show(FUi->Edit16,
         TwoDigits(out.Year) + "-" + TwoDigits(out.Month) + "-" + TwoDigits(out.Day) + " 12:00:00");
    show(FUi->Edit19, std::to_string(CardIssueCount(text)));
}

void TForm1::Button12Click() {
    // The temporary strings behind each c_str live until the end of this statement, so every
    // pointer is valid during the setword call.
    const char* composed =
        setword(Text(FUi->ComboBox1).c_str(), Flag(FUi->CheckBox3).c_str(), Flag(FUi->CheckBox2).c_str(),
                Flag(FUi->CheckBox1).c_str(), Text(FUi->ComboBox2).c_str(), Text(FUi->Edit23).c_str(),
                Text(FUi->Edit24).c_str(), Text(FUi->Edit25).c_str(), Text(FUi->Edit20).c_str(),
                Text(FUi->Edit21).c_str(), Text(FUi->Edit22).c_str(), Text(FUi->Edit6).c_str(),
                Text(FUi->Edit2).c_str());
    // A null result leaves Edit4 empty. The returned text is copied into a string before anything
    // else runs.
    FUi->Edit4->setText(QString::fromStdString(composed ? std::string(composed) : std::string()));

    const std::string port = Port().toStdString();
    // Edit4 is read back after KeepUpperCase, so the upper-cased card text is what gets written.
    if (!writeblock(port.c_str(), Text(FUi->Edit4).c_str())) {
        AddLine("写入失败！");
        return;
    }
    AddLine("写入成功！");
    char buffer[ICREADER_BLOCK_BUFFER] = {};
    // The read-back only logs on success; a failed re-read adds no line.
    if (readblock(port.c_str(), buffer)) {
        AddLine(BufferText(buffer));
    }
}

void TForm1::AddLine(const std::string& line) {
    FUi->Memo1->appendPlainText(QString::fromStdString(line));
}

QString TForm1::Port() const {
    return FUi->Edit5->text();
}

// Only std::exception is caught. The message goes to stderr and into a modal box titled with the
// application name, and other exception types pass on to the caller.
void TForm1::RunHandler(void (TForm1::*handler)()) {
    try {
        (this->*handler)();
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        std::cerr << error.what() << std::endl;
        QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), message, QMessageBox::Ok,
                        this);
        box.exec();
    }
}
