// SPDX-License-Identifier: Apache-2.0
#pragma once
// One running interface server program (KorvanePolice, KorvaneMember) in a
// temporary data folder, listening on a free port, spoken to as a PMS does.

#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

class TKindProgram {
public:
    // portKey is the SysOption key of the program's kind (PolicePortNo, MemberPortNo).
    TKindProgram(const std::string& program, const std::string& portKey) : FPort(FreeTcpPort()) {
        WriteFileText(FFolder.File("Option.ini"),
                      "[SysOption]\r\n" + portKey + "=" + std::to_string(FPort) + "\r\n");
        FProcess.Start(BinDir() + "/" + program, {}, {{"KORVANE_HOME", FFolder.Path()}},
                       FFolder.File("program.out"));
        if (!WaitFor([this] { return Listening() || !FProcess.Running(); }, 20000ms) || !Listening()) {
            throw std::runtime_error(
                program + " did not start listening: " + ReadFileText(FFolder.File("program.out")));
        }
    }

    // Orderly shutdown; the exit code (0 when it went well).
    int Stop() { return FProcess.Stop(SIGTERM); }

    const TTempDataFolder& Folder() const { return FFolder; }
    int Port() const { return FPort; }

    // The request and its NUL; the answer without its NUL, nothing when the server sent none.
    std::optional<std::string> Send(const std::string& request) const {
        return Exchange(FPort, request + std::string(1, '\0'));
    }

    // The day's log, whatever its date.
    std::string LogText() const {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(FFolder.Path())) {
            if (entry.path().extension() == ".LOG") {
                text += ReadFileText(entry.path().string());
            }
        }
        return text;
    }

private:
    bool Listening() const {
        const int fd = ConnectLoopback(FPort);
        if (fd >= 0) {
            ::close(fd);
        }
        return fd >= 0;
    }

    TTempDataFolder FFolder;
    int FPort;
    TChildProcess FProcess;
};

} // namespace testsupport
