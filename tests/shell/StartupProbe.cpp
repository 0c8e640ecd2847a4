// A start routine that fails, run through the real start-up and shutdown.

#include "log/LogFileUnit.h"
#include "shell/StartupUnit.h"

#include <QCoreApplication>
#include <stdexcept>

int main(int argc, char** argv) {
    TStartupOptions options;
    options.OpenRecordStore = false;
    return KorvaneMain(argc, argv, options, [] {
        WriteLog("start routine runs");
        // What Qt's own dialogs would say, in the language start-up chose.
        WriteLog("Qt's Cancel: " + QCoreApplication::translate("QPlatformTheme", "Cancel").toStdString());
        throw std::runtime_error("the device could not be opened");
    });
}
