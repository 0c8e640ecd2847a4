// SPDX-License-Identifier: Apache-2.0
#pragma once
// Shared test fixtures: temporary data folders, Client.mdb from the schema,
// child processes (encoder-sim, Korvane), a PMS client.

#include "protocol/MessageHandlerUnit.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// Build and source folders, from the environment CTest sets.
std::string BinDir();    // ends without a separator
std::string SourceDir(); // ends without a separator

// A fresh folder under /tmp, set as KORVANE_HOME while the object lives, removed after.
class TTempDataFolder {
public:
    TTempDataFolder();
    ~TTempDataFolder();
    TTempDataFolder(const TTempDataFolder&) = delete;
    TTempDataFolder& operator=(const TTempDataFolder&) = delete;
    const std::string& Path() const { return FPath; } // ends with '/'
    std::string File(const std::string& name) const { return FPath + name; }

private:
    std::string FPath;
};

// A pseudo-terminal that stands for a serial device; closed when the object ends.
class TPseudoTerminal {
public:
    TPseudoTerminal();
    ~TPseudoTerminal();
    TPseudoTerminal(const TPseudoTerminal&) = delete;
    TPseudoTerminal& operator=(const TPseudoTerminal&) = delete;
    const std::string& Path() const { return FPath; } // its device, e.g. /dev/pts/3

private:
    int FMaster = -1;
    std::string FPath;
};

std::string ReadFileText(const std::string& path); // "" when missing
// The lines of a text, without their LF or CR LF ends.
std::vector<std::string> Lines(const std::string& text);
// The texts of a daily log's lines, without their time stamps.
std::vector<std::string> LogTexts(const std::string& log);
void WriteFileText(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

// Client.mdb made from records/Client.sql; never over an existing file.
void CreateClientDb(const std::string& path);
// Rows of a query, every column as text ("" for NULL).
std::vector<std::vector<std::string>> QueryDb(const std::string& path, const std::string& sql);
void ExecDb(const std::string& path, const std::string& sql);

// Polls until the condition holds or the time is up.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms);

// The threads of this process now (/proc/self/task).
std::size_t ThreadCount();

// How a child starts, beyond its program and arguments.
struct TChildSetup {
    std::map<std::string, std::string> Env; // added to (or replacing in) this environment
    std::string OutputFile;                 // standard output, and standard error unless ErrorFile is given
    std::string ErrorFile;
    int OpenFileLimit = 0; // when not 0, the soft and hard RLIMIT_NOFILE of the child
};

class TChildProcess {
public:
    TChildProcess() = default;
    ~TChildProcess(); // SIGKILL if still running
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    // Starts program with args; env entries are added to (or replace in) this environment.
    // Standard output and error go to outputFile when given.
    void Start(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}, const std::string& outputFile = {});
    void Start(const std::string& program, const std::vector<std::string>& args, const TChildSetup& setup);
    // Runs body in a forked copy of this process; its result is the exit code (1 when it throws).
    void Fork(const std::function<int()>& body);
    bool Running();
    // Sends the signal and waits; returns the exit code (128 + signal when killed), -1 on time-out.
    int Stop(int signal, std::chrono::milliseconds timeout = 10000ms);
    // Waits for the process to end by itself; -1 on time-out.
    int Wait(std::chrono::milliseconds timeout = 10000ms);
    int Pid() const { return FPid; }

private:
    int FPid = -1;
    int FExitCode = -1;
};

// The unprivileged user of fault tests (CI runs as root, which file modes do not stop).
const char* const UnprivilegedUser = "nobody";
// program and args, run as UnprivilegedUser through setpriv; the program runs as a
// copy (with the driver library beside it) in a folder every user can read.
std::vector<std::string> CommandAsUnprivileged(const std::string& program,
                                               const std::vector<std::string>& args);
// Hands a file or folder (not recursively) to UnprivilegedUser.
void GiveToUnprivileged(const std::string& path);

// A small tmpfs mounted on a fresh folder, for full-disk faults; unmounted after.
// Tests run as root (CI does): when mounting is impossible the constructor throws
// with the reason, so the test fails loudly instead of passing without its fault.
class TSmallFileSystem {
public:
    explicit TSmallFileSystem(std::size_t bytes);
    ~TSmallFileSystem();
    TSmallFileSystem(const TSmallFileSystem&) = delete;
    TSmallFileSystem& operator=(const TSmallFileSystem&) = delete;
    const std::string& Path() const { return FPath; } // ends with '/'
    // Takes every free block with a filler file; Free gives them back.
    void Fill();
    void Free();

private:
    std::string FPath;
};

// In a forked child: become UnprivilegedUser when running as root (CI runs as root),
// so that file permissions apply; an unprivileged user stays as it is. Exits the
// child with 125 when the switch fails.
void DropToNobody();

// encoder-sim on a pseudo-terminal linked at folder + portName.
struct TEncoderSimOptions {
    int LatencyMs = 0;
    bool FailWrites = false;
    bool BlankCard = true; // a blank card lies on the encoder from the start
    int StallMs = 0;       // stops answering once, before command StallAfter + 1
    int StallAfter = 0;
    bool Unprivileged = false; // runs as UnprivilegedUser, so that such a Korvane can open its port
};
class TEncoderSim {
public:
    TEncoderSim(const std::string& folder, const std::string& portName = "COM1",
                TEncoderSimOptions options = {});
    ~TEncoderSim();
    const std::string& PortPath() const { return FPortPath; } // the link, usable as a port name
    const std::string& PortFolder() const { return FFolder; } // for ICREADER_PORT_DIR
    std::string CardFile() const { return FFolder + "card.hex"; }
    std::string EventsFile() const { return FFolder + "events.log"; }
    void LayCard(const std::string& hex);
    void LayBlankCard();
    void RemoveCard();
    std::string Card() const;                // "" when no card
    std::vector<std::string> Events() const; // lines of the events file

private:
    std::string FFolder;
    std::string FPortPath;
    TChildProcess FProcess;
};

// A TCP connection to 127.0.0.1:port with send and receive time limits; -1 when refused.
int ConnectLoopback(int port, std::chrono::milliseconds timeout = 10000ms);

// A TCP connection to address:port (IPv4 or IPv6 literal), from the local address
// from when given, with send and receive time limits; -1 with errno set when it fails.
int ConnectTcp(const std::string& address, int port, const std::string& from = {},
               std::chrono::milliseconds timeout = 10000ms);

// One PMS exchange: sends bytes (the caller adds the NUL), reads until NUL or close.
// The answer without its NUL, or nothing when the server closed without one.
std::optional<std::string> Exchange(int port, const std::string& bytes,
                                    std::chrono::milliseconds timeout = 10000ms);
// The same on a connection the caller made; the connection is closed afterwards.
std::optional<std::string> ExchangeOn(int fd, const std::string& bytes);
// Reads one answer from a connection: up to its NUL (without it), or nothing when the
// server closed without one. Throws when the connection's receive time limit passes.
std::optional<std::string> ReceiveAnswer(int fd);
// A connection that records every write attempt; with PeerGone set each write
// then fails as it would on a socket whose peer has gone.
class TRecordingConnection : public TConnection {
public:
    void Write(std::string_view bytes) override;
    std::string Bytes() const; // every write, joined
    std::vector<std::string> Writes;
    bool PeerGone = false;
};

// A TCP port free on 127.0.0.1 right now.
int FreeTcpPort();

} // namespace testsupport
