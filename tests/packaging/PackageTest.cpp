// SPDX-License-Identifier: Apache-2.0
// The Debian packages as built by CPack (CTest's package_build step): korvane (the
// service), korvane-desktop, korvane-encoder-sim and their -dbgsym packages; their
// files and dependencies, lintian, the manual pages, the desktop entries, the systemd
// units, the maintainer scripts in a scratch root (DPKG_ROOT), the log clean-up rule,
// and the programs run from the unpacked packages.

#include "tests/packaging/ServiceSupport.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const std::string Version = KORVANE_PACKAGE_VERSION;
const char* const Programs[] = {"Korvane",         "KorvanePolice",   "KorvaneMember", "korvaned",
                                "korvane-policed", "korvane-memberd", "carddemo",      "pms-send",
                                "encoder-sim",     "korvane-token"};
const char* const Units[] = {"korvane.service", "korvane-police.service", "korvane-member.service"};

const char* const Packages[] = {"korvane", "korvane-desktop", "korvane-encoder-sim"};

// A package the package_build step has made: NAME_VERSION_ARCH.EXTENSION.
std::string PackageFile(const std::string& package = "korvane", const std::string& extension = ".deb") {
    const std::string folder = KORVANE_PACKAGE_DIR;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(package + "_" + Version + "_", 0) == 0 && entry.path().extension() == extension) {
            return entry.path().string();
        }
    }
    throw std::runtime_error("no " + package + "_" + Version + "_*" + extension + " in " + folder);
}

TProgramRun Shell(const std::string& command, const TEnvironment& env = {}) {
    return RunProgram("/bin/sh", {"-c", command}, env, 120000ms);
}

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The packages unpacked into a fresh folder that every user may enter, the service
// package's maintainer scripts in DEBIAN/; removed afterwards.
class TUnpackedPackage {
public:
    TUnpackedPackage() {
        std::string pattern = (fs::temp_directory_path() / "korvane-root-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        FRoot = pattern;
        ::chmod(FRoot.c_str(), 0755);
        std::string command = "dpkg-deb -e " + Quoted(PackageFile()) + " " + Quoted(FRoot + "/DEBIAN");
        for (const char* name : Packages) {
            command += " && dpkg-deb -x " + Quoted(PackageFile(name)) + " " + Quoted(FRoot);
        }
        const TProgramRun unpacked = Shell(command);
        if (unpacked.ExitCode != 0) {
            Remove();
            throw std::runtime_error("cannot unpack the package: " + unpacked.Err);
        }
    }
    ~TUnpackedPackage() { Remove(); }
    TUnpackedPackage(const TUnpackedPackage&) = delete;
    TUnpackedPackage& operator=(const TUnpackedPackage&) = delete;

    const std::string& Root() const { return FRoot; }
    std::string Path(const std::string& path) const { return FRoot + path; }

private:
    void Remove() {
        std::error_code error;
        fs::remove_all(FRoot, error);
    }

    std::string FRoot;
};

struct TOwner {
    unsigned Uid = 0, Gid = 0, Mode = 0;
};

std::optional<TOwner> OwnerOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return TOwner{info.st_uid, info.st_gid, info.st_mode & 07777u};
}

// Field 3 (uid) of a user's line in a passwd file, or -1.
int UidIn(const std::string& passwd, const std::string& user) {
    for (const std::string& line : Lines(ReadFileText(passwd))) {
        if (line.rfind(user + ":", 0) != 0) {
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, ':');) {
            fields.push_back(field);
        }
        return fields.size() > 2 ? std::stoi(fields[2]) : -1;
    }
    return -1;
}

} // namespace

TEST(Package, EachComponentHoldsItsProgramsWithComputedDependsAndDebugSymbols) {
    // What each package holds that no other does.
    const struct {
        const char* Package;
        std::vector<std::string> Programs; // in /usr/lib/korvane, linked from /usr/bin, with a page
        std::vector<std::string> Files;
    } packages[] = {
        {"korvane",
         {"korvaned", "korvane-policed", "korvane-memberd", "pms-send", "korvane-token"},
         {"./usr/lib/korvane/libicreader.so", "./usr/lib/korvane/make-client-db",
          "./usr/bin/korvane-make-client-db -> ../lib/korvane/make-client-db",
          "./usr/share/man/man1/korvane-make-client-db.1.gz", "./usr/share/man/man5/korvane.ini.5.gz",
          "./usr/share/korvane/Client.sql", "./usr/share/korvane/first-Option.ini",
          "./usr/lib/sysusers.d/korvane.conf", "./usr/lib/tmpfiles.d/korvane.conf",
          "./usr/lib/systemd/system/korvane.service", "./usr/lib/systemd/system/korvane-police.service",
          "./usr/lib/systemd/system/korvane-member.service", "./usr/share/doc/korvane/README.md",
          "./usr/share/doc/korvane/README.Debian", "./usr/share/doc/korvane/copyright",
          "./usr/share/doc/korvane/changelog.gz"}},
        {"korvane-desktop",
         {"Korvane", "KorvanePolice", "KorvaneMember", "carddemo"},
         {"./usr/lib/korvane/korvane-desktop", "./usr/share/applications/korvane.desktop",
          "./usr/share/applications/korvane-carddemo.desktop", "./usr/share/doc/korvane-desktop/copyright",
          "./usr/share/doc/korvane-desktop/changelog.gz"}},
        {"korvane-encoder-sim",
         {"encoder-sim"},
         {"./usr/share/doc/korvane-encoder-sim/copyright",
          "./usr/share/doc/korvane-encoder-sim/changelog.gz"}},
    };
    std::map<std::string, std::string> listings;
    for (const auto& package : packages) {
        const TProgramRun listed = Shell("dpkg-deb -c " + Quoted(PackageFile(package.Package)));
        ASSERT_EQ(listed.ExitCode, 0) << listed.Err;
        listings[package.Package] = listed.Out;
    }
    for (const auto& package : packages) {
        SCOPED_TRACE(package.Package);
        std::vector<std::string> expected = package.Files;
        for (const std::string& program : package.Programs) {
            expected.push_back("./usr/lib/korvane/" + program);
            expected.push_back("./usr/bin/" + program + " -> ../lib/korvane/" + program);
            expected.push_back("./usr/share/man/man1/" + program + ".1.gz");
        }
        for (const std::string& path : expected) {
            for (const auto& [other, listing] : listings) {
                EXPECT_EQ(Contains(listing, " " + path + "\n"), other == package.Package)
                    << path << " in " << other << ":\n"
                    << listing;
            }
        }
        // Its debug information, under the build ids of its programs.
        const TProgramRun debug =
            Shell("dpkg-deb -c " + Quoted(PackageFile(std::string(package.Package) + "-dbgsym", ".ddeb")));
        EXPECT_EQ(debug.ExitCode, 0) << debug.Err;
        EXPECT_TRUE(Contains(debug.Out, "./usr/lib/debug/.build-id/")) << debug.Out;
        EXPECT_TRUE(Contains(debug.Out, ".debug\n")) << debug.Out;
    }
    for (const auto& [name, listing] : listings) {
        EXPECT_FALSE(Contains(listing, "korvane-screenshot")) << "a documentation tool only";
    }

    const struct {
        const char* Package;
        std::vector<std::string> Present; // parts of the control fields
        std::vector<std::string> Absent;
    } controls[] = {
        // dpkg-shlibdeps found the runtime libraries; the others are what the scripts call.
        {"korvane",
         {"Package: korvane\n", "Version: " + Version + "\n", "libsystemd0", "libsodium23", "libsoci-core",
          "libpugixml1v5", "libsqlite3-0", "libc6", "sqlite3", "systemd-sysusers", "systemd-tmpfiles",
          "Suggests: postgresql-client\n"},
         {"-dev", "libqt6widgets6", "qt6-qpa-plugins", "fonts-noto-cjk"}},
        {"korvane-desktop",
         {"Package: korvane-desktop\n", "korvane (= " + Version + ")", "libqt6widgets6", "qt6-qpa-plugins",
          "Recommends: fonts-noto-cjk"},
         {"-dev"}},
        {"korvane-encoder-sim",
         {"Package: korvane-encoder-sim\n", "libc6"},
         {"-dev", "libqt6widgets6", "korvane ("}},
    };
    for (const auto& control : controls) {
        SCOPED_TRACE(control.Package);
        const TProgramRun fields = Shell("dpkg-deb -f " + Quoted(PackageFile(control.Package)) +
                                         " Package Version Depends Recommends Suggests");
        ASSERT_EQ(fields.ExitCode, 0) << fields.Err;
        for (const std::string& part : control.Present) {
            EXPECT_TRUE(Contains(fields.Out, part)) << part << " in " << fields.Out;
        }
        for (const std::string& part : control.Absent) {
            EXPECT_FALSE(Contains(fields.Out, part)) << part << " in " << fields.Out;
        }
    }
}

// The links in /usr/bin reach the programs, which find the driver by run path.
TEST(Package, ProgramsRunFromTheUnpackedPackage) {
    TUnpackedPackage package;
    for (const char* program : Programs) {
        SCOPED_TRACE(program);
        const TProgramRun run = RunProgram(package.Path("/usr/bin/") + program, {"--version"});
        EXPECT_EQ(run.ExitCode, 0) << run.Err;
        EXPECT_EQ(run.Out.rfind(std::string(program) + " " + Version, 0), 0u) << run.Out;
    }
    for (const char* program : {"Korvane", "korvaned"}) {
        const TProgramRun libraries = Shell("ldd " + Quoted(package.Path("/usr/lib/korvane/") + program));
        EXPECT_TRUE(
            Contains(libraries.Out, "libicreader.so => " + package.Path("/usr/lib/korvane/libicreader.so")))
            << libraries.Out;
    }
    // The service needs no display libraries: no Qt at all.
    for (const char* program : {"korvaned", "korvane-policed", "korvane-memberd"}) {
        const TProgramRun libraries = Shell("ldd " + Quoted(package.Path("/usr/lib/korvane/") + program));
        EXPECT_FALSE(Contains(libraries.Out, "libQt")) << program << ": " << libraries.Out;
    }

    const TProgramRun changelog =
        Shell("gzip -dc " + Quoted(package.Path("/usr/share/doc/korvane/changelog.gz")));
    EXPECT_EQ(changelog.Out.rfind("korvane (" + Version + ") ", 0), 0u)
        << "packaging/debian/changelog needs an entry for the project version";
}

// Every package is lintian clean down to the pedantic tags, but for the overrides
// packaging/debian/korvane.lintian-overrides documents.
TEST(Package, LintianIsCleanAtPedantic) {
    std::string files;
    for (const char* name : Packages) {
        files += ' ';
        files += Quoted(PackageFile(name));
    }
    const TProgramRun lintian = Shell("lintian --pedantic --display-info --no-tag-display-limit"
                                      " --fail-on error,warning,info,pedantic" +
                                      files);
    EXPECT_EQ(lintian.ExitCode, 0) << lintian.Out << lintian.Err;
    EXPECT_EQ(lintian.Out, "") << lintian.Out;
}

// Each program's page names it, shows how it is called and what it does; man
// renders it without a warning.
TEST(Package, ManualPagesDescribeEveryProgramInUsrBin) {
    TUnpackedPackage package;
    std::vector<std::string> commands(std::begin(Programs), std::end(Programs));
    commands.emplace_back("korvane-make-client-db");
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const std::string page = package.Path("/usr/share/man/man1/" + command + ".1.gz");
        const TProgramRun rendered = Shell("man --warnings -E UTF-8 -l " + Quoted(page),
                                           {{"MANWIDTH", "80"}, {"MAN_KEEP_FORMATTING", std::nullopt}});
        EXPECT_EQ(rendered.ExitCode, 0) << rendered.Err;
        EXPECT_EQ(rendered.Err, "");
        const std::string& text = rendered.Out;
        EXPECT_TRUE(Contains(text, "NAME")) << text;
        EXPECT_TRUE(Contains(text, command + " - ")) << text;
        EXPECT_TRUE(Contains(text, "--help")) << text;
        EXPECT_TRUE(Contains(text, "--version")) << text;
        for (const char* section : {"\nFILES\n", "\nENVIRONMENT\n", "\nSIGNALS\n", "korvane.ini(5)"}) {
            EXPECT_TRUE(Contains(text, section)) << section << " in\n" << text;
        }
        // Every line of the program's help after its usage line, as the program says it.
        const TProgramRun help = RunProgram(package.Path("/usr/bin/" + command), {"--help"});
        const std::vector<std::string> helpLines = Lines(help.Out);
        ASSERT_GT(helpLines.size(), 1u) << help.Out;
        for (std::size_t i = 1; i < helpLines.size(); ++i) {
            const std::size_t start = helpLines[i].find_first_not_of(' ');
            if (start != std::string::npos) {
                EXPECT_TRUE(Contains(text, helpLines[i].substr(start))) << helpLines[i] << " in\n" << text;
            }
        }
        // Made reproducibly (gzip -n): the header holds no file name (flag 0x08) and no time.
        const std::string bytes = ReadFileText(page);
        ASSERT_GE(bytes.size(), 10u);
        EXPECT_EQ(bytes.substr(0, 2), "\x1f\x8b");
        EXPECT_EQ(bytes[3] & 0x08, 0);
        EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));
    }
    // The link runs the tool, which finds its schema beside its real folder.
    TTempDataFolder data;
    const TProgramRun made =
        RunProgram(package.Path("/usr/bin/korvane-make-client-db"), {data.File("Client.mdb")});
    EXPECT_EQ(made.ExitCode, 0) << made.Err;
    EXPECT_EQ(QueryDb(data.File("Client.mdb"), "select count(*) from T_Room"),
              (std::vector<std::vector<std::string>>{{"0"}}));
}

// korvane.ini(5) names every section and key the settings read (found in their
// sources, so that a new key without its line fails here) and renders without a warning.
TEST(Package, OptionIniManualPageNamesEverySectionAndKey) {
    TUnpackedPackage package;
    const TProgramRun rendered =
        Shell("man --warnings -E UTF-8 -l " + Quoted(package.Path("/usr/share/man/man5/korvane.ini.5.gz")),
              {{"MANWIDTH", "200"}, {"MAN_KEEP_FORMATTING", std::nullopt}});
    EXPECT_EQ(rendered.ExitCode, 0) << rendered.Err;
    EXPECT_EQ(rendered.Err, "");
    std::set<std::string> sections, keys;
    const std::regex sectionName(R"re((?:constexpr const char\* \w+ = |ReadSection\()"(\w+)")re");
    const std::regex keyName(R"re((?:keys\.\w+|ini\.Read\w+)\(\w+, "(\w+)")re");
    const std::regex secondsKey(R"re(seconds\("(\w+)")re");
    for (const char* file :
         {"SysOptionUnit.cpp", "OptionUnit.cpp", "FiasOptionUnit.cpp", "ApiOptionUnit.cpp"}) {
        const std::string text = ReadFileText(SourceDir() + "/settings/" + file);
        for (const auto& [pattern, found] : {std::pair{&sectionName, &sections}, std::pair{&keyName, &keys},
                                             std::pair{&secondsKey, &keys}}) {
            for (std::sregex_iterator it(text.begin(), text.end(), *pattern), end; it != end; ++it) {
                found->insert((*it)[1].str());
            }
        }
    }
    EXPECT_GE(sections.size(), 6u);
    EXPECT_GE(keys.size(), 35u);
    for (const std::string& section : sections) {
        EXPECT_TRUE(Contains(rendered.Out, "[" + section + "]")) << section;
    }
    for (const std::string& key : keys) {
        EXPECT_TRUE(Contains(rendered.Out, key)) << key;
    }
}

// Valid entries whose icon and program are in the package; the operator window's
// launcher gives a user a data folder of their own with a room database.
TEST(Package, DesktopEntriesAreValidAndStartWhatThePackageHolds) {
    TUnpackedPackage package;
    const std::string applications = package.Path("/usr/share/applications/");
    const TProgramRun valid = Shell("desktop-file-validate " + Quoted(applications + "korvane.desktop") +
                                    " " + Quoted(applications + "korvane-carddemo.desktop"));
    EXPECT_EQ(valid.ExitCode, 0) << valid.Out << valid.Err;
    EXPECT_EQ(valid.Out + valid.Err, "");

    const struct {
        const char* Entry;
        const char* Icon;
        const char* Exec;
    } entries[] = {{"korvane.desktop", "/usr/share/icons/hicolor/48x48/apps/korvane.png",
                    "/usr/lib/korvane/korvane-desktop"},
                   {"korvane-carddemo.desktop", "/usr/share/icons/hicolor/scalable/apps/korvane-carddemo.svg",
                    "/usr/bin/carddemo"}};
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.Entry);
        const std::string text = ReadFileText(applications + entry.Entry);
        const std::string icon = fs::path(entry.Icon).stem().string();
        EXPECT_TRUE(Contains(text, "\nIcon=" + icon + "\n")) << text;
        EXPECT_TRUE(FileExists(package.Path(entry.Icon)));
        const std::string exec = fs::path(entry.Exec).filename().string();
        EXPECT_TRUE(Contains(text, "\nExec=" + std::string(entry.Exec) + "\n") ||
                    Contains(text, "\nExec=" + exec + "\n"))
            << text;
        EXPECT_EQ(::access(package.Path(entry.Exec).c_str(), X_OK), 0) << entry.Exec;
    }

    TTempDataFolder home;
    const TEnvironment user = {
        {"HOME", home.Path()}, {"KORVANE_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
    // Asked for its help or version the launcher prints and makes nothing.
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        const TProgramRun asked =
            RunProgram(package.Path("/usr/lib/korvane/korvane-desktop"), {option}, user);
        EXPECT_EQ(asked.ExitCode, 0) << asked.Err;
        EXPECT_TRUE(Contains(asked.Out, "Korvane")) << asked.Out;
        EXPECT_TRUE(fs::is_empty(home.Path())) << "nothing made for " << option;
    }
    EXPECT_EQ(RunProgram(package.Path("/usr/lib/korvane/korvane-desktop"), {"--version"}, user)
                  .Out.rfind("Korvane " + Version, 0),
              0u);
    // Any other start makes the data folder first (here the program then ends on the unknown option).
    const TProgramRun launched =
        RunProgram(package.Path("/usr/lib/korvane/korvane-desktop"), {"--no-such-option"}, user);
    EXPECT_EQ(launched.ExitCode, 2) << launched.Err;
    EXPECT_EQ(QueryDb(home.File(".local/share/korvane/Client.mdb"), "select count(*) from T_Room"),
              (std::vector<std::vector<std::string>>{{"0"}}));
    EXPECT_TRUE(Contains(ReadFileText(home.File(".local/share/korvane/Option.ini")),
                         "\r\nAllowedPeers=127.0.0.1\r\n"));
}

// systemd-analyze checks the units against the unpacked package as root
// directory, which holds the system's own units as well.
TEST(Package, UnitsPassSystemdAnalyzeVerify) {
    TUnpackedPackage package;
    const std::string unitFolder = package.Path("/usr/lib/systemd/system");
    fs::copy("/usr/lib/systemd/system", unitFolder,
             fs::copy_options::recursive | fs::copy_options::skip_existing | fs::copy_options::copy_symlinks);
    // The system's own program that ExecReload= runs.
    fs::create_directories(package.Path("/bin"));
    fs::copy_file("/bin/kill", package.Path("/bin/kill"), fs::copy_options::skip_existing);
    std::string names;
    for (const char* unit : Units) {
        const std::string text = ReadFileText(unitFolder + "/" + unit);
        EXPECT_TRUE(Contains(text, "\nType=notify\n")) << unit;
        EXPECT_TRUE(Contains(text, "\nUser=korvane\n")) << unit;
        EXPECT_TRUE(Contains(text, "\nRestart=on-failure\n")) << unit;
        // The daily logs of each program in a folder of its own.
        const std::string program = unit == std::string("korvane.service")          ? "korvaned"
                                    : unit == std::string("korvane-police.service") ? "korvane-policed"
                                                                                    : "korvane-memberd";
        EXPECT_TRUE(Contains(text, " KORVANE_LOG_DIR=/var/log/korvane/" + program + "\n")) << text;
        EXPECT_TRUE(Contains(text, "\nLogsDirectory=korvane korvane/" + program + "\n")) << text;
        names += std::string(" ") + unit;
    }
    const TProgramRun verify =
        Shell("systemd-analyze verify --man=no --root=" + Quoted(package.Root()) + names);
    EXPECT_EQ(verify.ExitCode, 0) << verify.Out << verify.Err;
    EXPECT_EQ(verify.Out + verify.Err, "");

    // A broken unit fails, so the check above can fail too.
    WriteFileText(unitFolder + "/korvane-broken.service",
                  "[Service]\nType=notify\nExecStart=/usr/lib/korvane/NoSuchProgram\n");
    const TProgramRun broken =
        Shell("systemd-analyze verify --man=no --root=" + Quoted(package.Root()) + " korvane-broken.service");
    EXPECT_NE(broken.ExitCode, 0) << broken.Out << broken.Err;
}

TEST(Package, InstalledKorvaneIssuesACardAndReportsReadinessToSystemd) {
    TUnpackedPackage package;
    ExpectServiceRunWithReadiness(package.Path("/usr/lib/korvane"));
}

namespace {

// Every entry under a folder with its size and time of change: what a run may have written.
std::map<std::string, std::string> FolderState(const std::string& folder) {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) == 0) {
            state[entry.path().string()] = std::to_string(info.st_size) + " " +
                                           std::to_string(info.st_mtim.tv_sec) + "." +
                                           std::to_string(info.st_mtim.tv_nsec);
        }
    }
    return state;
}

} // namespace

// Run by hand from the package, Korvane never writes beside itself: its data folder
// is the user's ($XDG_DATA_HOME/korvane, else ~/.local/share/korvane), made on first
// use with the package's first Option.ini (only this machine may send requests),
// and the daily log goes there too.
TEST(Package, InstalledKorvaneRunByHandWritesOnlyToTheUsersDataFolder) {
    TUnpackedPackage package;
    const std::map<std::string, std::string> programFolder = FolderState(package.Path("/usr"));
    const std::string firstIni = ReadFileText(package.Path("/usr/share/korvane/first-Option.ini"));
    ASSERT_TRUE(Contains(firstIni, "AllowedPeers=127.0.0.1")) << firstIni;
    const struct {
        const char* Case;
        std::optional<std::string> XdgDataHome; // below the home folder
        std::string DataFolder;                 // below the home folder
    } cases[] = {{"HOME only", std::nullopt, ".local/share/korvane/"},
                 {"XDG_DATA_HOME", std::string("xdg"), "xdg/korvane/"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        const std::string home =
            package.Path(std::string("/home-") + (c.XdgDataHome ? "xdg" : "plain") + "/");
        fs::create_directories(home);
        const std::string data = home + c.DataFolder;
        TNotifySocket notify(home);
        // The test's own data folder variables are not passed on.
        std::vector<std::string> args = {"-u", "KORVANE_HOME", "-u", "KORVANE_LOG_DIR"};
        std::map<std::string, std::string> env = {
            {"HOME", home}, {"QT_QPA_PLATFORM", "offscreen"}, {"NOTIFY_SOCKET", notify.Path()}};
        if (c.XdgDataHome) {
            env["XDG_DATA_HOME"] = home + *c.XdgDataHome;
        } else {
            args.insert(args.end(), {"-u", "XDG_DATA_HOME"});
        }
        args.push_back(package.Path("/usr/bin/Korvane"));
        TChildProcess korvane;
        korvane.Start("/usr/bin/env", args, env, home + "out");
        // Listening on the default port, or failing when another server holds it:
        // either way the start has made its files by then.
        ASSERT_TRUE(notify.WaitFor("STATUS=")) << ReadFileText(home + "out") << notify.AllMessages();
        const int exitCode = korvane.Stop(SIGTERM);
        EXPECT_TRUE(exitCode == 0 || (exitCode == 1 && notify.Received("Could not listen")))
            << exitCode << ReadFileText(home + "out");

        EXPECT_EQ(ReadFileText(data + "Option.ini"), firstIni);
        bool dailyLog = false;
        for (const auto& entry : fs::directory_iterator(data)) {
            dailyLog = dailyLog || entry.path().extension() == ".LOG";
        }
        EXPECT_TRUE(dailyLog) << "the daily log in " << data;
    }
    EXPECT_EQ(FolderState(package.Path("/usr")), programFolder) << "nothing written under /usr";
}

namespace {

// A scratch system: the unpacked package with copies of this machine's user
// databases, so that groups such as dialout exist as on a real system.
class TScratchSystem : public TUnpackedPackage {
public:
    TScratchSystem() {
        fs::create_directories(Path("/etc"));
        for (const char* file : {"passwd", "group", "shadow", "gshadow"}) {
            if (FileExists(std::string("/etc/") + file)) {
                fs::copy_file(std::string("/etc/") + file, Path("/etc/") + file);
            }
        }
    }
    // A maintainer script with its arguments, as dpkg runs it for this root.
    TProgramRun Script(const std::string& name, const std::vector<std::string>& args) const {
        return RunProgram(
            Path("/DEBIAN/") + name, args,
            {{"DPKG_ROOT", Root()}, {"DPKG_MAINTSCRIPT_PACKAGE", "korvane"}, {"DPKG_MAINTSCRIPT_NAME", name}},
            60000ms);
    }
};

} // namespace

// postinst makes the user, the folders and Client.mdb; a second install (an
// upgrade) keeps an edited Option.ini, the rows of Client.mdb and the logs;
// removal keeps the data and purging removes it. The machine's own /etc and
// /var are never touched.
TEST(Package, MaintainerScriptsKeepTheDataAcrossInstallsAndPurgeRemovesIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "creating users and handing out folders needs root";
    }
    const std::string hostPasswd = ReadFileText("/etc/passwd");
    const std::string hostGroup = ReadFileText("/etc/group");
    const bool hostData = fs::exists("/var/lib/korvane");
    TScratchSystem system;
    const std::string data = system.Path("/var/lib/korvane/");
    const std::string logs = system.Path("/var/log/korvane/");

    const TProgramRun installed = system.Script("postinst", {"configure", ""});
    ASSERT_EQ(installed.ExitCode, 0) << installed.Out << installed.Err;
    // The administrator enables the door lock service, as systemctl enable does.
    const std::string units = system.Path("/etc/systemd/system/");
    const std::string wants = units + "multi-user.target.wants/korvane.service";
    fs::create_directories(units + "multi-user.target.wants");
    fs::create_symlink("/usr/lib/systemd/system/korvane.service", wants);
    const int uid = UidIn(system.Path("/etc/passwd"), "korvane");
    ASSERT_GT(uid, 0) << ReadFileText(system.Path("/etc/passwd"));
    EXPECT_LT(uid, 1000) << "a system user";
    bool inDialout = false;
    for (const std::string& line : Lines(ReadFileText(system.Path("/etc/group")))) {
        inDialout = inDialout || (line.rfind("dialout:", 0) == 0 && Contains(line, "korvane"));
    }
    EXPECT_TRUE(inDialout) << ReadFileText(system.Path("/etc/group"));
    for (const std::string& folder : {data, logs}) {
        const std::optional<TOwner> owner = OwnerOf(folder);
        ASSERT_TRUE(owner) << folder;
        EXPECT_EQ(owner->Uid, static_cast<unsigned>(uid)) << folder;
        EXPECT_EQ(owner->Mode, 0750u) << folder;
    }
    const std::optional<TOwner> db = OwnerOf(data + "Client.mdb");
    ASSERT_TRUE(db);
    EXPECT_EQ(db->Uid, static_cast<unsigned>(uid)) << "made by the service user";
    EXPECT_EQ(QueryDb(data + "Client.mdb", "select count(*) from T_Room"),
              (std::vector<std::vector<std::string>>{{"0"}}));
    // Only this machine may send requests until the operator lists the PMS.
    const std::optional<TOwner> firstIni = OwnerOf(data + "Option.ini");
    ASSERT_TRUE(firstIni);
    EXPECT_EQ(firstIni->Uid, static_cast<unsigned>(uid));
    EXPECT_TRUE(Contains(ReadFileText(data + "Option.ini"), "\r\nAllowedPeers=127.0.0.1\r\n"));

    const std::string ini =
        "[SysOption]\r\nDoorlockPortNo=9123\r\n[DoorlockOption]\r\nPortName=/dev/ttyUSB0\r\n";
    WriteFileText(data + "Option.ini", ini);
    ExecDb(data + "Client.mdb", "insert into T_Room values ('0101', '2026-12-16 14:00:00')");
    WriteFileText(logs + "20261216.LOG", "2026-12-16 14:00:00 line\r\n");

    for (const auto& [script, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"prerm", {"upgrade", Version}}, {"postinst", {"configure", Version}}}) {
        const TProgramRun run = system.Script(script, args);
        EXPECT_EQ(run.ExitCode, 0) << script << ": " << run.Out << run.Err;
    }
    EXPECT_EQ(ReadFileText(data + "Option.ini"), ini);
    EXPECT_EQ(QueryDb(data + "Client.mdb", "select RoomNo, LastCheckInTime from T_Room"),
              (std::vector<std::vector<std::string>>{{"0101", "2026-12-16 14:00:00"}}));
    EXPECT_EQ(ReadFileText(logs + "20261216.LOG"), "2026-12-16 14:00:00 line\r\n");
    EXPECT_EQ(UidIn(system.Path("/etc/passwd"), "korvane"), uid) << "the same user";

    for (const auto& [script, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"prerm", {"remove"}}, {"postrm", {"remove"}}}) {
        const TProgramRun run = system.Script(script, args);
        EXPECT_EQ(run.ExitCode, 0) << script << ": " << run.Out << run.Err;
    }
    EXPECT_EQ(ReadFileText(data + "Option.ini"), ini) << "removal keeps the data";
    EXPECT_TRUE(FileExists(logs + "20261216.LOG"));
    // As Debian's helpers do: the removed units are masked, the enablement is kept
    // for a reinstallation.
    for (const char* unit : Units) {
        std::error_code error;
        EXPECT_EQ(fs::read_symlink(units + unit, error), "/dev/null") << unit << " masked";
    }
    EXPECT_TRUE(fs::is_symlink(wants));

    const TProgramRun purged = system.Script("postrm", {"purge"});
    EXPECT_EQ(purged.ExitCode, 0) << purged.Out << purged.Err;
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(logs));
    // Purging removes the enable link and the masks.
    EXPECT_FALSE(fs::is_symlink(wants));
    for (const char* unit : Units) {
        EXPECT_FALSE(fs::is_symlink(units + unit)) << unit;
    }

    EXPECT_EQ(ReadFileText("/etc/passwd"), hostPasswd);
    EXPECT_EQ(ReadFileText("/etc/group"), hostGroup);
    EXPECT_EQ(fs::exists("/var/lib/korvane"), hostData);
}

// systemd-tmpfiles --clean removes daily logs older than 180 days and nothing in
// the data folder, however old.
TEST(Package, TmpfilesRuleRemovesOnlyOldLogs) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the folders belong to the service user";
    }
    TScratchSystem system;
    ASSERT_EQ(system.Script("postinst", {"configure", ""}).ExitCode, 0);
    const std::string data = system.Path("/var/lib/korvane/");
    const std::string logs = system.Path("/var/log/korvane/");
    // Each service's folder of its own is made with the others.
    for (const char* program : {"korvaned", "korvane-policed", "korvane-memberd"}) {
        const std::optional<TOwner> folder = OwnerOf(logs + program);
        ASSERT_TRUE(folder) << program;
        EXPECT_EQ(folder->Mode, 0750u) << program;
        EXPECT_EQ(folder->Uid, OwnerOf(logs)->Uid) << program;
    }
    const std::string serviceLogs = logs + "korvaned/";
    for (const std::string& file :
         {logs + "20250101.LOG", logs + "20261201.LOG", serviceLogs + "20250101.LOG",
          serviceLogs + "20261201.LOG", data + "Option.ini"}) {
        WriteFileText(file, "x\r\n");
    }
    // The rule judges a log by when it was last written.
    const TProgramRun aged = Shell("touch -d '200 days ago' " + Quoted(logs + "20250101.LOG") + " " +
                                   Quoted(serviceLogs + "20250101.LOG") + " && touch -d '10 days ago' " +
                                   Quoted(logs + "20261201.LOG") + " " +
                                   Quoted(serviceLogs + "20261201.LOG") + " && touch -d '400 days ago' " +
                                   Quoted(data + "Option.ini") + " " + Quoted(data + "Client.mdb"));
    ASSERT_EQ(aged.ExitCode, 0) << aged.Err;

    const TProgramRun cleaned =
        Shell("systemd-tmpfiles --root=" + Quoted(system.Root()) + " --clean korvane.conf");
    EXPECT_EQ(cleaned.ExitCode, 0) << cleaned.Out << cleaned.Err;
    EXPECT_FALSE(FileExists(logs + "20250101.LOG"));
    EXPECT_TRUE(FileExists(logs + "20261201.LOG"));
    EXPECT_FALSE(FileExists(serviceLogs + "20250101.LOG"));
    EXPECT_TRUE(FileExists(serviceLogs + "20261201.LOG"));
    EXPECT_TRUE(FileExists(data + "Option.ini"));
    EXPECT_TRUE(FileExists(data + "Client.mdb"));
}

// The service as installed: postinst's first Option.ini makes every listener bind
// 127.0.0.1 only (ss shows it on the started service), and a token added by root with
// korvane-token in the service's data folder is the service user's, so the service
// answers it with 200.
TEST(Package, FirstOptionIniListensOnLoopbackAndATokenAddedByRootWorksForTheService) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the data folder belongs to the service user";
    }
    TScratchSystem system;
    ASSERT_EQ(system.Script("postinst", {"configure", ""}).ExitCode, 0);
    const std::string data = system.Path("/var/lib/korvane/");
    const int uid = UidIn(system.Path("/etc/passwd"), "korvane");
    ASSERT_GT(uid, 0);
    const std::optional<TOwner> folder = OwnerOf(data);
    ASSERT_TRUE(folder);
    // Ports of the test's own, else the first Option.ini as installed; the API on.
    const int port = FreeTcpPort();
    const int apiPort = FreeTcpPort();
    std::string ini = ReadFileText(data + "Option.ini");
    ASSERT_TRUE(Contains(ini, "\r\nListenAddress=127.0.0.1\r\n")) << ini;
    ini.replace(ini.find("[SysOption]\r\n"), 13,
                "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) + "\r\n");
    ini += "[ApiOption]\r\nEnabled=1\r\nPort=" + std::to_string(apiPort) + "\r\n";
    WriteFileText(data + "Option.ini", ini);

    const TProgramRun added = RunProgram(system.Path("/usr/bin/korvane-token"), {"add", "pms", "keys:read"},
                                         {{"KORVANE_HOME", data}});
    ASSERT_EQ(added.ExitCode, 0) << added.Err;
    const std::string token = Lines(added.Out).back();
    for (const char* file : {"ApiTokens.txt", "Option.ini", "Client.mdb"}) {
        const std::optional<TOwner> owner = OwnerOf(data + file);
        ASSERT_TRUE(owner) << file;
        EXPECT_EQ(owner->Uid, static_cast<unsigned>(uid)) << file;
    }
    EXPECT_FALSE(FileExists(data + "ApiTokens.txt.lock"));
    EXPECT_FALSE(FileExists(system.Path("/usr/lib/korvane/ApiTokens.txt.lock")));

    TNotifySocket notify(system.Root());
    ::chmod(notify.Path().c_str(), 0777);
    TChildProcess service;
    service.Start("/usr/bin/setpriv",
                  {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(folder->Gid),
                   "--clear-groups", "--", system.Path("/usr/lib/korvane/korvaned")},
                  {{"KORVANE_HOME", data}, {"KORVANE_LOG_DIR", data}, {"NOTIFY_SOCKET", notify.Path()}},
                  system.Path("/service.out"));
    ASSERT_TRUE(notify.WaitFor("READY=1"))
        << ReadFileText(system.Path("/service.out")) << notify.AllMessages();

    const TProgramRun listening = Shell("ss -Hltn");
    for (const int listener : {port, apiPort}) {
        SCOPED_TRACE(listener);
        EXPECT_TRUE(Contains(listening.Out, " 127.0.0.1:" + std::to_string(listener) + " ")) << listening.Out;
        for (const char* wide : {" 0.0.0.0:", " *:", " [::]:"}) {
            EXPECT_FALSE(Contains(listening.Out, wide + std::to_string(listener) + " ")) << listening.Out;
        }
    }
    const TProgramRun asked =
        Shell("curl -s -o /dev/null -w '%{http_code}' -H " + Quoted("Authorization: Bearer " + token) +
              " http://127.0.0.1:" + std::to_string(apiPort) + "/v1/encoders");
    EXPECT_EQ(asked.Out, "200") << asked.Err << ReadFileText(system.Path("/service.out"));
    EXPECT_EQ(service.Stop(SIGTERM), 0) << ReadFileText(system.Path("/service.out"));
}
