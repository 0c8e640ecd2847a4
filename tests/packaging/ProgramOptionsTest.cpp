// SPDX-License-Identifier: Apache-2.0
// --help, --version and a wrong command line for every program, as a shell user
// types them. Qt runs on xcb without a display here, so a program that tried to
// open a window would abort instead of exiting 0; and the data folder stays empty.

#include "tests/packaging/ServiceSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

const char* const Programs[] = {"Korvane",         "KorvanePolice",   "KorvaneMember",      "korvaned",
                                "korvane-policed", "korvane-memberd", "carddemo",           "pms-send",
                                "encoder-sim",     "make-client-db",  "korvane-screenshot", "korvane-token"};

const TEnvironment NoDisplay = {
    {"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};

bool FolderEmpty(const std::string& folder) {
    return std::filesystem::is_empty(folder);
}

} // namespace

TEST(ProgramOptions, HelpVersionAndUnknownOptionOfEveryProgram) {
    const std::string version = KORVANE_EXPECTED_VERSION;
    ASSERT_EQ(version.rfind(KORVANE_PROJECT_VERSION, 0), 0u) << version;
    for (const std::string program : Programs) {
        SCOPED_TRACE(program);
        TTempDataFolder data;
        const std::string path = BinDir() + "/" + program;

        const TProgramRun help = RunProgram(path, {"--help"}, NoDisplay);
        EXPECT_EQ(help.ExitCode, 0) << help.Err;
        EXPECT_EQ(help.Out.rfind("Usage: " + program + " ", 0), 0u) << help.Out;
        EXPECT_NE(help.Out.find("--version"), std::string::npos) << help.Out;
        EXPECT_EQ(help.Err, "");

        const TProgramRun shortHelp = RunProgram(path, {"-h"}, NoDisplay);
        EXPECT_EQ(shortHelp.ExitCode, 0) << shortHelp.Err;
        EXPECT_EQ(shortHelp.Out, help.Out);

        const TProgramRun shown = RunProgram(path, {"--version"}, NoDisplay);
        EXPECT_EQ(shown.ExitCode, 0) << shown.Err;
        EXPECT_EQ(shown.Out, program + " " + version + "\n");
        EXPECT_EQ(shown.Err, "");

        const TProgramRun wrong = RunProgram(path, {"--bogus"}, NoDisplay);
        EXPECT_EQ(wrong.ExitCode, 2) << wrong.Err;
        EXPECT_EQ(wrong.Out, "");
        EXPECT_NE(wrong.Err.find("'--bogus'"), std::string::npos) << wrong.Err;
        EXPECT_NE(wrong.Err.find("Usage: " + program + " "), std::string::npos) << wrong.Err;
        EXPECT_LT(wrong.Err.size(), help.Out.size()) << "a short usage, not the whole help";

        EXPECT_TRUE(FolderEmpty(data.Path())) << "nothing was written to the data folder";
    }
}

// The window programs pass Qt's own options on to Qt and read no arguments of their own.
TEST(ProgramOptions, WindowProgramsLeaveQtOptionsToQtAndTakeNoArguments) {
    const struct {
        const char* Program;
        std::vector<std::string> Args;
        int ExitCode;
    } cases[] = {
        {"Korvane", {"-platform", "offscreen", "--version"}, 0},
        {"KorvanePolice", {"--style", "fusion", "-reverse", "--help"}, 0},
        {"carddemo", {"-style"}, 2},
        {"KorvaneMember", {"extra"}, 2},
        {"Korvane", {"-"}, 2},
        {"pms-send", {"--port", "0"}, 2},
        {"encoder-sim", {"--card-file", "x"}, 2},
        {"korvane-token", {"add", "x"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Program) + " " + (c.Args.empty() ? "" : c.Args.front()));
        const TProgramRun run = RunProgram(BinDir() + "/" + c.Program, c.Args, NoDisplay);
        EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Out << run.Err;
        if (c.ExitCode == 2) {
            EXPECT_NE(run.Err.find(std::string("Usage: ") + c.Program), std::string::npos) << run.Err;
        }
    }
}
