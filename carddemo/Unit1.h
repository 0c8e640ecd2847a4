// SPDX-License-Identifier: Apache-2.0
#pragma once
// TForm1: the encoder demo window. Drives the icreader driver directly: beeps,
// reads a door card and shows every decoded field, composes a card from typed
// values with setword and writes it.

#include <QDateTime>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

class QTimer;
namespace Ui {
class TForm1;
}

class TForm1 : public QWidget {
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    using TClock = std::function<QDateTime()>;
    // Replaces the wall clock the window shows; an empty clock restores it.
    void SetClockForTesting(TClock clock);

    void FormShow();
    void Edit20Change();
    void Timer1Timer();
    void Button1Click();
    void Button2Click();
    void Button11Click();
    void Button12Click();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void AddLine(const std::string& line);
    QString Port() const;
    void SetCheckOut(int days);
    // The window framework's part: an exception leaving a handler ends up in an error box.
    void RunHandler(void (TForm1::*handler)());

    std::unique_ptr<Ui::TForm1> FUi;
    QTimer* Timer1 = nullptr;
    TClock FClock;
};
