// A start routine that fails, run through the real start-up and shutdown.

#include "shell/LogFileUnit.h"
#include "shell/StartupUnit.h"

#include <stdexcept>

int main(int argc, char** argv) {
    TStartupOptions options;
    options.OpenRecordStore = false;
    return KorvaneMain(argc, argv, options, [] {
        WriteLog("start routine runs");
        throw std::runtime_error("the device could not be opened");
    });
}
