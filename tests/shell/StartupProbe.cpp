// SPDX-License-Identifier: Apache-2.0
// A window program whose kind's parts fail, run through the real start-up and shutdown.

#include "core/KindTableUnit.h"
#include "log/LogFileUnit.h"
#include "shell/StartupUnit.h"

#include <QCoreApplication>
#include <stdexcept>

int main(int argc, char** argv) {
    // The police kind keeps no store; its parts log and end the start.
    TServiceKind kind = ServiceKind(PoliceKind);
    kind.MakeParts = [](TServiceCore&) {
        WriteLog("start routine runs");
        // What Qt's own dialogs would say, in the language start-up chose.
        WriteLog("Qt's Cancel: " + QCoreApplication::translate("QPlatformTheme", "Cancel").toStdString());
        throw std::runtime_error("the device could not be opened");
    };
    return RunWindowedServer(kind, argc, argv);
}
