// SPDX-License-Identifier: Apache-2.0
// Start-up and shutdown of a window program whose kind's parts fail (StartupProbe).

#include "tests/support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

using namespace testsupport;

// The error is shown in a message box; once the box is gone the shutdown runs and
// the exit code is 1. Headless nobody could close the box: the error goes to
// standard error only and the run ends by itself.
TEST(Startup, AnErrorThatEscapesTheStartRoutineIsShownAndGivesExitCode1) {
    TTempDataFolder folder;
    TChildProcess probe;
    probe.Start(BinDir() + "/korvane_startup_probe", {}, {{"QT_QPA_PLATFORM", "offscreen"}},
                folder.File("probe.out"));
    EXPECT_EQ(probe.Wait(10000ms), 1) << ReadFileText(folder.File("probe.out"));
    EXPECT_NE(ReadFileText(folder.File("probe.out")).find("[提示] the device could not be opened"),
              std::string::npos)
        << ReadFileText(folder.File("probe.out"));

    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        if (entry.path().extension() == ".LOG") {
            log += ReadFileText(entry.path().string());
        }
    }
    EXPECT_NE(log.find("start routine runs"), std::string::npos) << "the log object existed for the routine";
}

// Qt's own texts (standard buttons, the file dialog) follow the system's language.
TEST(Startup, QtsOwnDialogsSpeakTheSystemsLanguage) {
    const struct {
        const char* Locale;
        const char* Cancel;
    } cases[] = {{"zh_CN.UTF-8", "取消"}, {"C.UTF-8", "Cancel"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Locale);
        TTempDataFolder folder;
        TChildProcess probe;
        probe.Start(BinDir() + "/korvane_startup_probe", {},
                    {{"QT_QPA_PLATFORM", "offscreen"}, {"LC_ALL", c.Locale}}, folder.File("probe.out"));
        EXPECT_EQ(probe.Wait(10000ms), 1) << ReadFileText(folder.File("probe.out"));
        std::string log;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
            if (entry.path().extension() == ".LOG") {
                log += ReadFileText(entry.path().string());
            }
        }
        EXPECT_NE(log.find(std::string("Qt's Cancel: ") + c.Cancel), std::string::npos) << log;
    }
}
