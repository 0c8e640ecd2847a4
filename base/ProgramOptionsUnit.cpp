// SPDX-License-Identifier: Apache-2.0
#include "base/ProgramOptionsUnit.h"

#include "KorvaneVersion.h"

#include <algorithm>
#include <array>
#include <iostream>

namespace {

// Qt's generic options that take a value, and those that take none. Qt accepts
// them with one dash or two.
constexpr std::array<std::string_view, 10> QtValueOptions = {
    "platform",    "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
    "qwindowicon", "qwindowtitle",       "display",       "style",  "stylesheet"};
// Flags take no value, so the argument after "-reverse" is checked on its own.
constexpr std::array<std::string_view, 1> QtFlagOptions = {"reverse"};

std::string_view WithoutDashes(std::string_view argument) {
    // "--" is tested first, so "--style" gives "style", not "-style". A bare word, "-" or "--"
    // gives empty, which is reported as an unexpected argument.
    if (argument.size() > 2 && argument.substr(0, 2) == "--") {
        return argument.substr(2);
    }
    if (argument.size() > 1 && argument[0] == '-') {
        return argument.substr(1);
    }
    return {};
}

bool OneOf(std::string_view name, const auto& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// For example, Name "srv" with Arguments "FILE" gives "Usage: srv [--help] [--version] FILE\n".
std::string UsageLine(const TProgramInfo& program) {
    std::string line = "Usage: " + program.Name + " [--help] [--version]";
    if (!program.Arguments.empty()) {
        line += ' ' + program.Arguments;
    }
    return line + '\n';
}

} // namespace

// Adjacent string literals join at compile time, so both help texts start with this paragraph; the
// macro is undefined once they are built.
#define KORVANE_SERVER_FILES_HELP                                                                            \
    "Files: Option.ini, Client.mdb and the devices' files in the data folder, KORVANE_HOME;\n"               \
    "run from the package, $XDG_DATA_HOME/korvane (~/.local/share/korvane, made on first\n"                  \
    "use with an Option.ini that lets only this machine send requests); else the program's\n"                \
    "folder. The daily log yyyymmdd.LOG in KORVANE_LOG_DIR or else the data folder.\n"

const char* const InterfaceServerHelp = KORVANE_SERVER_FILES_HELP
    "Without a display (or with QT_QPA_PLATFORM=offscreen) it runs headless; SIGTERM\n"
    "stops it in order. Under systemd (NOTIFY_SOCKET) it reports readiness once it\n"
    "listens, and its standard error lines carry journald priorities.\n";

const char* const HeadlessServerHelp = KORVANE_SERVER_FILES_HELP
    "It has no window and needs no display; SIGTERM stops it in order, SIGHUP reads\n"
    "Option.ini again. Under systemd (NOTIFY_SOCKET) it reports readiness once it\n"
    "listens, and its standard error lines carry journald priorities.\n";

#undef KORVANE_SERVER_FILES_HELP

std::string ProgramVersion() {
    // Both macros come from the generated version header. An empty commit leaves the version
    // alone; otherwise it reads "VERSION (commit HASH)".
    std::string version = KORVANE_PROJECT_VERSION;
    const std::string commit = KORVANE_BUILD_COMMIT;
    if (!commit.empty()) {
        version += " (commit " + commit + ")";
    }
    return version;
}

std::string VersionText(const TProgramInfo& program) {
    return program.Name + ' ' + ProgramVersion() + '\n';
}

std::string HelpText(const TProgramInfo& program) {
    // Options must end with a line break, since the built-in option lines follow directly.
    std::string text = UsageLine(program) + program.Description + "\nOptions:\n" + program.Options +
                       "  -h, --help    show this help and exit\n"
                       "  --version     show the version and exit\n";
    if (program.QtOptions) {
        text += "Qt's own options (-platform NAME, -style NAME, -reverse, ...) are passed on to Qt.\n";
    }
    return text;
}

int UsageError(const TProgramInfo& program, const std::string& problem) {
    std::cerr << program.Name << ": " << problem << '\n'
              << UsageLine(program) << "Try '" << program.Name << " --help' for more information.\n";
    return ExitUsage;
}

// Exact matches only: "-help" or "--help=x" are not standard options.
std::optional<int> StandardOption(const TProgramInfo& program, std::string_view argument) {
    if (argument == "--help" || argument == "-h") {
        std::cout << HelpText(program);
        return 0;
    }
    if (argument == "--version") {
        std::cout << VersionText(program);
        return 0;
    }
    return std::nullopt;
}

std::optional<int> StandardOptionIn(const TProgramInfo& program, int argc, const char* const* argv) {
    // Every position is scanned and nothing else is checked; the first --help or --version wins.
    for (int i = 1; i < argc; ++i) {
        if (const std::optional<int> exitCode = StandardOption(program, argv[i])) {
            return exitCode;
        }
    }
    return std::nullopt;
}

std::optional<int> ParseProgramOptions(const TProgramInfo& program, int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // Arguments are checked in order, so "foo --help" fails on "foo", while "--help foo"
        // prints the help.
        if (const std::optional<int> exitCode = StandardOption(program, argument)) {
            return exitCode;
        }
        const std::string_view name = WithoutDashes(argument);
        // Qt's options are skipped only when the program passes them to Qt; otherwise "-platform"
        // is an unknown option.
        if (program.QtOptions && OneOf(name, QtFlagOptions)) {
            continue;
        }
        if (program.QtOptions && OneOf(name, QtValueOptions)) {
            // A value option as the last argument, such as a trailing "-style", has nothing to
            // take.
            if (i + 1 == argc) {
                return UsageError(program, "option '" + std::string(argument) + "' needs a value");
            }
            // The next argument is taken as the value even if it starts with a dash: in "-style
            // -reverse", "-reverse" is the style name.
            ++i;
            continue;
        }
        if (!name.empty()) {
            return UsageError(program, "unknown option '" + std::string(argument) + "'");
        }
        return UsageError(program, "unexpected argument '" + std::string(argument) + "'");
    }
    // No value means the program goes on.
    return std::nullopt;
}
