// Start-up and shutdown around a start routine that fails.

#include "tests/support/TestSupport.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

using namespace testsupport;

// The error is shown in a message box (and on standard error, headless); once the
// box is gone the shutdown runs and the exit code is 1. A termination signal
// closes the box like an operator would.
TEST(Startup, AnErrorThatEscapesTheStartRoutineIsShownAndGivesExitCode1) {
    TTempDataFolder folder;
    TChildProcess probe;
    probe.Start(BinDir() + "/korvane_startup_probe", {}, {{"QT_QPA_PLATFORM", "offscreen"}},
                folder.File("probe.out"));
    ASSERT_TRUE(WaitFor([&] {
        return ReadFileText(folder.File("probe.out")).find("the device could not be opened") !=
               std::string::npos;
    })) << ReadFileText(folder.File("probe.out"));
    EXPECT_EQ(probe.Stop(SIGTERM), 1);

    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        if (entry.path().extension() == ".LOG")
            log += ReadFileText(entry.path().string());
    EXPECT_NE(log.find("start routine runs"), std::string::npos) << "the log object existed for the routine";
}
