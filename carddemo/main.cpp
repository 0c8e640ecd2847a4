// SPDX-License-Identifier: Apache-2.0
// carddemo: one window for driving the card encoder by hand.

#include "base/MessageDlgUnit.h"
#include "base/ProgramOptionsUnit.h"
#include "carddemo/Unit1.h"

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <optional>
#include <unistd.h>

namespace {

int SignalPipe[2] = {-1, -1};

void OnStopSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = write(SignalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char* argv[]) {
    const TProgramInfo program{"carddemo", "",
                               "One window for driving the card encoder by hand: beep, write, read.\n"
                               "Port names like COM5 are looked up in ICREADER_PORT_DIR when it is set.\n",
                               "", true};
    if (const std::optional<int> exitCode = ParseProgramOptions(program, argc, argv)) {
        return *exitCode;
    }
    InstallQtMessageFilter();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("carddemo"));

    // SIGTERM and SIGINT end the program as closing the window does, also while a box is open.
    if (pipe(SignalPipe) == 0) {
        auto* notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QApplication::exit(0); });
        std::signal(SIGTERM, OnStopSignal);
        std::signal(SIGINT, OnStopSignal);
    }

    TForm1 Form1;
    Form1.show();
    return app.exec();
}
