// SPDX-License-Identifier: Apache-2.0
// --help, --version and a wrong command line for every program, as a shell user
// types them. Qt runs on xcb without a display here, so a program that tried to
// open a window would abort instead of exiting 0; and the data folder stays empty.

#include "tests/packaging/ServiceSupport.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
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

// Every program the build puts in build/bin (the test binaries aside), benchmarks and
// tools for people included, prints its help and its version and ends, starting nothing.
TEST(ProgramOptions, EveryProgramInTheBuildsFolderAnswersHelpAndVersion) {
    const std::string version = KORVANE_EXPECTED_VERSION;
    std::vector<std::string> programs;
    for (const auto& entry : std::filesystem::directory_iterator(BinDir())) {
        const std::string name = entry.path().filename().string();
        const bool testBinary = name.ends_with("_tests") || name.ends_with("_test") ||
                                name.ends_with("_link_probe") || name == "korvane_startup_probe";
        if (entry.is_regular_file() && ::access(entry.path().c_str(), X_OK) == 0 && !name.ends_with(".so") &&
            !testBinary) {
            programs.push_back(name);
        }
    }
    // The ones a build always has, and those a newcomer met failing.
    for (const char* expected : {"korvaned", "pms-send", "fias-pms", "make-client-db"}) {
        EXPECT_NE(std::find(programs.begin(), programs.end(), expected), programs.end()) << expected;
    }
#ifdef KORVANE_BENCH_PROGRAMS
    for (const char* expected :
         {"korvane-load", "desks-load", "nul-echo-server", "fias-bench", "korvane-activity-bench"}) {
        EXPECT_NE(std::find(programs.begin(), programs.end(), expected), programs.end()) << expected;
    }
#endif
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        const TProgramRun help = RunProgram(BinDir() + "/" + program, {"--help"}, NoDisplay, 10000ms);
        EXPECT_EQ(help.ExitCode, 0) << help.Out << help.Err;
        EXPECT_EQ(help.Out.rfind("Usage: " + program + " ", 0), 0u) << help.Out;
        EXPECT_NE(help.Out.find("--version"), std::string::npos) << help.Out;
        const TProgramRun shown = RunProgram(BinDir() + "/" + program, {"--version"}, NoDisplay, 10000ms);
        EXPECT_EQ(shown.ExitCode, 0) << shown.Out << shown.Err;
        EXPECT_EQ(shown.Out, program + " " + version + "\n");
    }
}
