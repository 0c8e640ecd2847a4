// SPDX-License-Identifier: Apache-2.0
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <mutex>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace fs = std::filesystem;

namespace {
std::string EnvOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    // An empty value is treated like an unset one.
    return value != nullptr && *value != '\0' ? value : fallback;
}

// RAII owner of one SQLite handle for one call.
struct TDb {
    sqlite3* Handle = nullptr;
    explicit TDb(const std::string& path, int flags) {
        if (sqlite3_open_v2(path.c_str(), &Handle, flags, nullptr) != SQLITE_OK) {
            // sqlite3_open_v2 usually gives a handle even on failure; it holds the message and
            // must still be closed.
            std::string message = Handle ? sqlite3_errmsg(Handle) : "out of memory";
            sqlite3_close(Handle);
            throw std::runtime_error("cannot open " + path + ": " + message);
        }
        // With a busy timeout, a locked database is retried for up to 5 s instead of failing at
        // once with SQLITE_BUSY.
        sqlite3_busy_timeout(Handle, 5000);
    }
    ~TDb() { sqlite3_close(Handle); }
    TDb(const TDb&) = delete;
    TDb& operator=(const TDb&) = delete;
};
} // namespace

std::string BinDir() {
    // The environment variable overrides the path fixed at build time, when it is set and not
    // empty.
    return EnvOr("KORVANE_BIN_DIR", KORVANE_DEFAULT_BIN_DIR);
}
std::string SourceDir() {
    return EnvOr("KORVANE_SOURCE_DIR", KORVANE_DEFAULT_SOURCE_DIR);
}

TTempDataFolder::TTempDataFolder() {
    // mkdtemp creates the folder for this user only.
    std::string pattern = (fs::temp_directory_path() / "korvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    // The trailing slash lets callers append file names directly. KORVANE_HOME is process-wide,
    // and the destructor unsets it instead of restoring any earlier value.
    FPath = pattern + "/";
    ::setenv("KORVANE_HOME", FPath.c_str(), 1);
}

TTempDataFolder::~TTempDataFolder() {
    ::unsetenv("KORVANE_HOME");
    std::error_code error;
    fs::remove_all(FPath, error);
}

// O_NOCTTY keeps the master from becoming the process's controlling terminal, and O_CLOEXEC keeps
// it out of programs started later.
TPseudoTerminal::TPseudoTerminal() : FMaster(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    // grantpt and unlockpt must both succeed before the slave side can be opened. errno is saved
    // because close may change it.
    if (FMaster < 0 || grantpt(FMaster) != 0 || unlockpt(FMaster) != 0) {
        const int error = errno;
        if (FMaster >= 0) {
            close(FMaster);
        }
        throw std::system_error(error, std::generic_category(), "pseudo-terminal");
    }
    std::array<char, 128> name{};
    // ptsname_r writes the slave's path, such as /dev/pts/3, which FPath exposes for tests to
    // open.
    if (ptsname_r(FMaster, name.data(), name.size()) != 0) {
        const int error = errno;
        close(FMaster);
        throw std::system_error(error, std::generic_category(), "ptsname");
    }
    FPath = name.data();
}

TPseudoTerminal::~TPseudoTerminal() {
    close(FMaster);
}

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    // A missing or unreadable file gives "", and callers such as CreateClientDb treat that as
    // absent. Binary mode keeps bytes unchanged.
    buffer << in.rdbuf();
    return buffer.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // "a\r\nb\n" gives {"a", "b"}. A final newline adds no empty element, and a last line without
    // one is kept.
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> LogTexts(const std::string& log) {
    std::vector<std::string> texts;
    for (const std::string& line : Lines(log)) {
        // A line of 20 characters or fewer is kept whole.
        texts.push_back(line.size() > 20 ? line.substr(20) : line); // after "yyyy-mm-dd hh:nn:ss "
    }
    return texts;
}

void WriteFileText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open sets failbit, so the write is skipped and this check catches it.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

bool FileExists(const std::string& path) {
    std::error_code error;
    // The error_code overload turns errors such as a denied permission into false instead of a
    // throw.
    return fs::exists(path, error);
}

void CreateClientDb(const std::string& path) {
    // An existing file is left untouched, whatever it contains.
    if (FileExists(path)) {
        return;
    }
    const std::string schema = ReadFileText(SourceDir() + "/records/Client.sql");
    if (schema.empty()) {
        throw std::runtime_error("schema records/Client.sql not found");
    }
    // ExecDb opens with SQLITE_OPEN_CREATE, so it also creates the file.
    ExecDb(path, schema);
}

void ExecDb(const std::string& path, const std::string& sql) {
    TDb db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    char* message = nullptr;
    // sqlite3_exec runs every statement in sql. The message it allocates is released with
    // sqlite3_free.
    if (sqlite3_exec(db.Handle, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "error";
        sqlite3_free(message);
        throw std::runtime_error(text);
    }
}

std::vector<std::vector<std::string>> QueryDb(const std::string& path, const std::string& sql) {
    // The file is opened read-only without the create flag, so a missing file throws instead of
    // being created.
    TDb db(path, SQLITE_OPEN_READONLY);
    sqlite3_stmt* statement = nullptr;
    // Only the first statement in sql is prepared; any tail is ignored. On failure the statement
    // is null, so nothing needs to be finalized.
    if (sqlite3_prepare_v2(db.Handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db.Handle));
    }
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const unsigned char* text = sqlite3_column_text(statement, i);
            // A NULL column becomes "".
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return rows;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so a zero timeout still checks it once, and a
    // condition that becomes true just at the deadline still returns true. It polls every 10 ms.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::size_t ThreadCount() {
    std::size_t count = 0;
    // There is one entry in /proc/self/task per thread of this process.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

TChildProcess::~TChildProcess() {
    // The child is killed only if Running reports it alive, and the destructor waits up to 5 s to
    // reap it.
    if (FPid > 0 && Running()) {
        ::kill(FPid, SIGKILL);
        Wait(5000ms);
    }
}

void TChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, const std::string& outputFile) {
    // This overload has no separate error file and no file limit.
    Start(program, args, TChildSetup{env, outputFile, {}, 0});
}

void TChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                          const TChildSetup& setup) {
    const auto& [env, outputFile, errorFile, openFileLimit] = setup;
    // Everything the child needs is built before fork: the child of a process with
    // other threads may make only async-signal-safe calls, so no allocation there.
    std::vector<std::string> argvStrings{program};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings;
    // The child inherits the parent's environment except for names that env redefines; those are
    // added after. With env {"LANG":"C"}, the parent's LANG entry is dropped and LANG=C is
    // appended.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        if (env.count(text.substr(0, text.find('='))) == 0) {
            envStrings.push_back(text);
        }
    }
    for (const auto& [name, value] : env) {
        envStrings.push_back(name + "=" + value);
    }
    // The pointers point into argvStrings and envStrings, which stay alive in the child's copy of
    // this frame until execve.
    std::vector<char*> argv;
    argv.reserve(argvStrings.size() + 1);
    for (std::string& arg : argvStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(envStrings.size() + 1);
    for (std::string& entry : envStrings) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // stdin comes from /dev/null, so the child never reads the test's terminal.
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) {
            ::dup2(in, 0);
        }
        // outputFile takes both stdout and stderr, appending. errorFile, when given, then
        // redirects stderr alone.
        if (!outputFile.empty()) {
            const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
        }
        if (!errorFile.empty()) {
            const int err = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (err >= 0) {
                ::dup2(err, 2);
            }
        }
        if (openFileLimit > 0) {
            // Soft and hard limits are both set to the same value. Exit code 126 marks a failed
            // limit, and 127 below marks a failed execve, so a test can tell them from the
            // program's own codes.
            const rlimit limit{static_cast<rlim_t>(openFileLimit), static_cast<rlim_t>(openFileLimit)};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                ::_exit(126);
            }
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    FPid = pid;
    // -1 stands for no exit code until the child is reaped.
    FExitCode = -1;
}

void TChildProcess::Fork(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // A body that throws makes the child exit with 1.
        int code = 1;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code); // no exit handlers: they belong to the parent
    }
    FPid = pid;
    FExitCode = -1;
}

bool TChildProcess::Running() {
    if (FPid <= 0) {
        return false;
    }
    int status = 0;
    // WNOHANG makes this a poll: 0 means still running. Reaping the child records its code, either
    // its exit status or 128 plus the signal number, so SIGKILL (9) gives 137.
    const pid_t result = ::waitpid(FPid, &status, WNOHANG);
    if (result == 0) {
        return true;
    }
    if (result == FPid) {
        FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Once the child is reaped, or waitpid fails, FPid is cleared, so later calls return the
    // stored FExitCode without calling waitpid.
    FPid = -1;
    return false;
}

int TChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (FPid <= 0) {
        return FExitCode;
    }
    if (!WaitFor([this] { return !Running(); }, timeout)) {
        // On timeout the child is left running and still tracked, and -1 is returned.
        return -1;
    }
    return FExitCode;
}

int TChildProcess::Stop(int signal, std::chrono::milliseconds timeout) {
    // With no child, no signal is sent and Wait returns the stored code.
    if (FPid > 0) {
        ::kill(FPid, signal);
    }
    return Wait(timeout);
}

namespace {

// The build folder may be one only its owner can enter (a clone under /root, a
// mktemp -d folder): the unprivileged user runs a copy of the program, with the
// driver library it finds beside itself, from a folder every user can read.
class TReadablePrograms {
public:
    TReadablePrograms() {
        std::string pattern = (fs::temp_directory_path() / "korvane-programs-XXXXXX").string();
        // mkdtemp makes the folder for its owner only. 0755 lets the unprivileged user enter it
        // and read the copies.
        if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), 0755) != 0) {
            throw std::runtime_error("cannot make a folder for the unprivileged user's programs");
        }
        FFolder = pattern;
    }
    ~TReadablePrograms() {
        std::error_code ignored;
        fs::remove_all(FFolder, ignored);
    }
    TReadablePrograms(const TReadablePrograms&) = delete;
    TReadablePrograms& operator=(const TReadablePrograms&) = delete;

    std::string CopyOf(const std::string& program) {
        // The lock serializes concurrent callers. Copies are keyed by file name only, so each name
        // is copied once, and a second program with the same name reuses the first copy.
        const std::lock_guard lock(FLock);
        const fs::path source(program);
        const fs::path copy = fs::path(FFolder) / source.filename();
        if (!fs::exists(copy)) {
            // The driver library is copied once, from beside the first program that has it.
            const fs::path library = source.parent_path() / "libicreader.so";
            if (fs::exists(library) && !fs::exists(fs::path(FFolder) / library.filename())) {
                fs::copy_file(library, fs::path(FFolder) / library.filename());
            }
            fs::copy_file(source, copy);
        }
        return copy.string();
    }

private:
    std::mutex FLock;
    std::string FFolder;
};

} // namespace

std::vector<std::string> CommandAsUnprivileged(const std::string& program,
                                               const std::vector<std::string>& args) {
    // The folder is created once per process, on the first call, and removed when the process
    // exits.
    static TReadablePrograms programs;
    // setpriv switches real and effective uid and gid and clears supplementary groups. "--" ends
    // setpriv's options, so the program's own arguments follow.
    std::vector<std::string> command{"/usr/bin/setpriv",
                                     std::string("--reuid=") + UnprivilegedUser,
                                     std::string("--regid=") + UnprivilegedUser,
                                     "--clear-groups",
                                     "--",
                                     programs.CopyOf(program)};
    // nobody's group is "nogroup" on Debian: take the user's own primary group.
    if (const passwd* user = ::getpwnam(UnprivilegedUser)) {
        // If the user is not found, the group stays given by name.
        command[2] = "--regid=" + std::to_string(user->pw_gid);
    }
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

void GiveToUnprivileged(const std::string& path) {
    const passwd* user = ::getpwnam(UnprivilegedUser);
    // Both owner and group become the user's, and a missing user throws as well.
    if (user == nullptr || ::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) {
        throw std::runtime_error("cannot hand " + path + " to " + UnprivilegedUser);
    }
}

TSmallFileSystem::TSmallFileSystem(std::size_t bytes) {
    std::string pattern = (fs::temp_directory_path() / "korvane-tmpfs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    // Mounting needs root. The size option caps the filesystem at bytes, and nosuid and nodev
    // apply to it.
    if (::mount("tmpfs", pattern.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        ::rmdir(pattern.c_str());
        throw std::runtime_error("this fault test needs a small tmpfs and cannot mount one (" + reason +
                                 "); run the tests as root, as CI does");
    }
    FPath = pattern + "/";
}

TSmallFileSystem::~TSmallFileSystem() {
    ::umount2(FPath.c_str(), MNT_DETACH);
    ::rmdir(FPath.c_str());
}

void TSmallFileSystem::Fill() {
    const int fd = ::open((FPath + ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot create the filler file");
    }
    // Large pieces first, then ever smaller ones, until not one byte more fits.
    static const char zeros[65536] = {};
    // The piece sizes run 65536, 32768, …, 1, and each is written until the write fails. Only the
    // last, 1-byte size leaves the disk full to the byte.
    for (std::size_t piece = sizeof zeros; piece > 0; piece /= 2) {
        while (::write(fd, zeros, piece) > 0) {
        }
    }
    ::close(fd);
}

void TSmallFileSystem::Free() {
    ::unlink((FPath + ".filler").c_str());
}

void DropToNobody() {
    // Only root drops privileges; any other user returns unchanged.
    if (::geteuid() != 0) {
        return;
    }
    const passwd* nobody = ::getpwnam(UnprivilegedUser);
    // The order matters: groups and gid change first, because once setuid gives up root, they can
    // no longer be changed. Any failure exits the process with 125.
    if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0) {
        ::_exit(125);
    }
}

TEncoderSim::TEncoderSim(const std::string& folder, const std::string& portName, TEncoderSimOptions options) {
    // A separator is added only when needed: "/tmp/x" and "/tmp/x/" both give "/tmp/x/encoder/",
    // and "" gives the relative "encoder/".
    FFolder = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + "encoder/";
    fs::create_directories(FFolder);
    FPortPath = FFolder + portName;
    std::vector<std::string> args{"--port", FPortPath, "--card-file", CardFile(), "--events", EventsFile()};
    if (options.BlankCard) {
        args.push_back("--blank-card");
    }
    if (options.LatencyMs > 0) {
        args.push_back("--latency-ms");
        args.push_back(std::to_string(options.LatencyMs));
    }
    if (options.StallMs > 0) {
        // StallAfter is passed only together with a positive StallMs.
        args.insert(args.end(), {"--stall-ms", std::to_string(options.StallMs), "--stall-after",
                                 std::to_string(options.StallAfter)});
    }
    if (options.FailWrites) {
        args.push_back("--fail-writes");
    }
    std::string program = BinDir() + "/encoder-sim";
    if (options.Unprivileged) {
        // The user must pass through the caller's folder to reach its own.
        struct stat parent {};
        if (::stat(folder.c_str(), &parent) == 0) {
            ::chmod(folder.c_str(), (parent.st_mode & 07777) | 0711);
        }
        GiveToUnprivileged(FFolder);
        for (const std::string& file : {CardFile(), EventsFile()}) {
            if (FileExists(file)) {
                GiveToUnprivileged(file);
            }
        }
        // The wrapped command's first element, setpriv, becomes the program, and the rest become
        // its arguments.
        args = CommandAsUnprivileged(program, args);
        program = args.front();
        args.erase(args.begin());
    }
    FProcess.Start(program, args, {}, FFolder + "encoder-sim.out");
    // The wait ends when the port appears or the simulator exits. The second check tells those two
    // cases apart and reports the simulator's output.
    if (!WaitFor([this] { return FileExists(FPortPath) || !FProcess.Running(); }) || !FileExists(FPortPath)) {
        throw std::runtime_error("encoder-sim did not start: " + ReadFileText(FFolder + "encoder-sim.out"));
    }
}

TEncoderSim::~TEncoderSim() {
    // SIGTERM, then Stop waits to reap the simulator.
    FProcess.Stop(SIGTERM);
}

void TEncoderSim::LayCard(const std::string& hex) {
    // The card is written to a side file and renamed into place in the same folder, so the
    // simulator never reads a half-written card.
    const std::string temp = CardFile() + ".new";
    WriteFileText(temp, hex);
    fs::rename(temp, CardFile());
}

void TEncoderSim::LayBlankCard() {
    LayCard(std::string(64, '0'));
}

void TEncoderSim::RemoveCard() {
    std::error_code error;
    fs::remove(CardFile(), error);
}

std::string TEncoderSim::Card() const {
    std::string text = ReadFileText(CardFile());
    // Trailing newlines, carriage returns and spaces are trimmed.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::vector<std::string> TEncoderSim::Events() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFileText(EventsFile()));
    // Unlike Lines, a trailing '\r' is kept here.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

int ConnectLoopback(int port, std::chrono::milliseconds timeout) {
    return ConnectTcp("127.0.0.1", port, {}, timeout);
}

int ConnectTcp(const std::string& address, int port, const std::string& from,
               std::chrono::milliseconds timeout) {
    sockaddr_storage to{};
    sockaddr_storage local{};
    const auto fill = [](const std::string& text, sockaddr_storage& storage, int p) -> socklen_t {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<std::uint16_t>(p));
            return sizeof(sockaddr_in6);
        }
        if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<std::uint16_t>(p));
            return sizeof(sockaddr_in);
        }
        throw std::invalid_argument("not an address: " + text);
    };
    const socklen_t length = fill(address, to, port);
    const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    timeval tv{};
    // For example, 2500 ms becomes 2 s and 500000 µs. The value limits each send and receive on
    // the socket.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!from.empty()) {
        // Port 0 lets the kernel choose the local port, so from fixes only the source address.
        const socklen_t localLength = fill(from, local, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), localLength) != 0) {
            const int saved = errno;
            ::close(fd);
            // errno is restored after close, so the caller sees why bind failed.
            errno = saved;
            return -1;
        }
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

std::optional<std::string> Exchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
    // Failing to connect throws. ExchangeOn then owns the descriptor and closes it.
    const int fd = ConnectLoopback(port, timeout);
    if (fd < 0) {
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    return ExchangeOn(fd, bytes);
}

std::optional<std::string> ExchangeOn(int fd, const std::string& bytes) {
    // The server may close early (over-long request): a failed send is no error here.
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::optional<std::string> answer;
    try {
        answer = ReceiveAnswer(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return answer;
}

std::optional<std::string> ReceiveAnswer(int fd) {
    std::string answer;
    char buffer[4096];
    while (true) {
        // The answer ends at the first NUL byte; anything received after it is dropped.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // With SO_RCVTIMEO set, a timeout shows up as EAGAIN or EWOULDBLOCK.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            throw std::runtime_error("no answer and no close within the time limit");
        }
        // A peer that closes, or any other error, gives nullopt, even when part of an answer has
        // arrived.
        if (n <= 0) {
            return std::nullopt;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
        if (const std::size_t nul = answer.find('\0'); nul != std::string::npos) {
            return answer.substr(0, nul);
        }
    }
}

void TRecordingConnection::Write(std::string_view bytes) {
    // The bytes are recorded before the failure, so a write to a gone peer still appears in
    // Writes.
    Writes.emplace_back(bytes);
    if (PeerGone) {
        throw std::system_error(std::make_error_code(std::errc::broken_pipe));
    }
}

std::string TRecordingConnection::Bytes() const {
    std::string all;
    for (const std::string& bytes : Writes) {
        all += bytes;
    }
    return all;
}

int FreeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel choose a free loopback port, which getsockname then reads back. The
    // socket is closed before return, so the port is known to be free only at that moment.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace testsupport
