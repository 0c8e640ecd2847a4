// SPDX-License-Identifier: Apache-2.0
#pragma once
// The command line every Korvane program shares: --help and --version print and
// exit 0 before anything else happens (no window, no port, no file); an unknown
// option prints a short usage on standard error and exits 2.

#include <optional>
#include <string>
#include <string_view>

// Exit code of a command line that cannot be run.
inline constexpr int ExitUsage = 2;

struct TProgramInfo {
    std::string Name;        // as installed, e.g. "Korvane"
    std::string Arguments;   // after the name in the usage line; empty: the program takes none
    std::string Description; // what the program does, whole lines
    std::string Options;     // the program's own options, whole lines indented like "  --help"
    bool QtOptions = false;  // Qt's own options (-platform NAME, -style NAME, ...) pass on to Qt
};

// What the three interface servers share in their help: data, log, display; for
// the programs with a window, and for the headless ones.
extern const char* const InterfaceServerHelp;
extern const char* const HeadlessServerHelp;

// The project version, with the commit of the build when it is known.
std::string ProgramVersion();
// "NAME VERSION" and a line break.
std::string VersionText(const TProgramInfo& program);
std::string HelpText(const TProgramInfo& program);

// Prints "NAME: problem", the usage line and where to find more on standard error;
// returns ExitUsage.
int UsageError(const TProgramInfo& program, const std::string& problem);

// --help or --version: the text goes to standard output and the exit code 0 is
// returned. Any other argument: nothing happens and nothing is returned.
std::optional<int> StandardOption(const TProgramInfo& program, std::string_view argument);

// --help or --version anywhere on the command line of a program with arguments of its
// own: printed as StandardOption does, and 0 returned; nothing for any other command line.
std::optional<int> StandardOptionIn(const TProgramInfo& program, int argc, const char* const* argv);

// The whole command line of a program with no arguments of its own (Qt's options
// aside): a value means the program ends at once with that exit code.
std::optional<int> ParseProgramOptions(const TProgramInfo& program, int argc, const char* const* argv);
