// SPDX-License-Identifier: Apache-2.0
// pms-send against a stand-in server that records the request and answers as told.

#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace testsupport;

// Accepts one connection on 127.0.0.1, reads up to the NUL, sends the reply
// (if any) and closes.
class TStandInServer {
public:
    explicit TStandInServer(std::string reply) : FReply(std::move(reply)) {
        FListener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(FListener, 1) != 0 ||
            ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("stand-in server cannot listen");
        }
        FPort = ntohs(address.sin_port);
        FThread = std::thread([this] { Serve(); });
    }
    // shutdown makes a blocked accept in Serve return, so join cannot hang when no client ever
    // connected.
    ~TStandInServer() {
        ::shutdown(FListener, SHUT_RDWR); // ends a waiting accept
        if (FThread.joinable()) {
            FThread.join();
        }
        ::close(FListener);
    }
    int Port() const { return FPort; }
    // What arrived, NUL included; complete once the client has finished.
    std::string Received() {
        if (FThread.joinable()) {
            FThread.join();
        }
        return FReceived;
    }

private:
    void Serve() {
        const int connection = ::accept(FListener, nullptr, nullptr);
        if (connection < 0) {
            return;
        }
        char buffer[1024];
        // Stops at the first NUL anywhere in what has arrived, or when the peer closes or recv
        // fails; bytes after the NUL in the same recv stay in FReceived.
        while (FReceived.find('\0') == std::string::npos) {
            const ssize_t received = ::recv(connection, buffer, sizeof buffer, 0);
            if (received <= 0) {
                break;
            }
            FReceived.append(buffer, static_cast<std::size_t>(received));
        }
        // An empty reply closes the connection without sending anything, which the client sees as
        // a close with no answer.
        if (!FReply.empty()) {
            ::send(connection, FReply.data(), FReply.size(), MSG_NOSIGNAL);
        }
        ::close(connection);
    }

    std::string FReply;
    int FListener = -1;
    int FPort = 0;
    std::string FReceived;
    std::thread FThread;
};

class PmsSendTest : public ::testing::Test {
protected:
    // Runs pms-send with arguments, through the shell when input comes from standard input.
    int Run(const std::vector<std::string>& args, const std::string& stdinFile = {}) {
        TChildProcess process;
        const std::string program = BinDir() + "/pms-send";
        if (stdinFile.empty()) {
            process.Start(program, args, {}, FOutput);
        } else {
            // Each argument is wrapped in single quotes so spaces survive the shell; exec replaces
            // the shell with pms-send, so Wait returns pms-send's own exit code.
            std::string command = "exec '" + program + "'";
            for (const std::string& arg : args) {
                command += " '" + arg + "'";
            }
            process.Start("/bin/sh", {"-c", command + " < '" + stdinFile + "'"}, {}, FOutput);
        }
        return process.Wait();
    }
    std::string Output() const { return ReadFileText(FOutput); }

    TTempDataFolder FFolder;
    // Initialised after FFolder because it is declared after it, so the folder already exists when
    // its path is taken.
    std::string FOutput = FFolder.File("pms-send.out");
    const std::string FRequest = "<?xml version=\"1.0\"?>\n<Request type=\"ReadCard\"/>\n";
    const std::string FAnswer =
        "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
        "<ResultMessage>读卡成功</ResultMessage><CardNo>101080715</CardNo></DoorResponse>";
};

TEST_F(PmsSendTest, SendsTheFileWithANulAndPrintsTheAnswer) {
    WriteFileText(FFolder.File("read.xml"), FRequest);
    // Bytes after the answer's NUL are not part of the answer.
    TStandInServer server(FAnswer + std::string(1, '\0') + "trailing");
    EXPECT_EQ(Run({"--host", "localhost", "--port", std::to_string(server.Port()), FFolder.File("read.xml")}),
              0);
    EXPECT_EQ(server.Received(), FRequest + std::string(1, '\0'));
    EXPECT_EQ(Output(), FAnswer + "\n");
}

TEST_F(PmsSendTest, ReadsStandardInput) {
    WriteFileText(FFolder.File("read.xml"), FRequest);
    TStandInServer server(FAnswer + std::string(1, '\0'));
    EXPECT_EQ(Run({"--port=" + std::to_string(server.Port())}, FFolder.File("read.xml")), 0);
    EXPECT_EQ(server.Received(), FRequest + std::string(1, '\0'));
    EXPECT_EQ(Output(), FAnswer + "\n");
}

TEST_F(PmsSendTest, ClosedWithoutAnswerGivesOne) {
    WriteFileText(FFolder.File("read.xml"), FRequest);
    // An empty reply closes without answering; "<Door" sends part of an answer with no NUL; each
    // must give exit code 1.
    for (const char* reply : {"", "<Door"}) {
        SCOPED_TRACE(reply);
        TStandInServer server(reply);
        EXPECT_EQ(Run({"--port", std::to_string(server.Port()), FFolder.File("read.xml")}), 1);
    }
}

TEST_F(PmsSendTest, ConnectionAndInputErrorsGiveTwo) {
    WriteFileText(FFolder.File("read.xml"), FRequest);
    // The length 9 keeps the embedded NUL: 4 bytes, the NUL, then 4 more, so this request file
    // holds a NUL.
    WriteFileText(FFolder.File("nul.xml"), std::string("<r/>\0<r/>", 9));
    int closedPort = 0;
    {
        TStandInServer server("");
        closedPort = server.Port();
        // The stand-in accepts once; connect and leave so that it closes its listener.
        EXPECT_EQ(Run({"--port", std::to_string(closedPort), FFolder.File("read.xml")}), 1);
    }
    // The server was destroyed at the end of the block above, so its listener is closed and a
    // connection to closedPort is refused.
    EXPECT_EQ(Run({"--port", std::to_string(closedPort), FFolder.File("read.xml")}), 2);
    // 70000 is above the highest TCP port, 65535.
    EXPECT_EQ(Run({"--port", "70000", FFolder.File("read.xml")}), 2);
    EXPECT_EQ(Run({"--port", std::to_string(closedPort), FFolder.File("missing.xml")}), 2);
    EXPECT_EQ(Run({"--port", std::to_string(closedPort), FFolder.File("nul.xml")}), 2);
    EXPECT_EQ(Run({"--bogus"}), 2);
}

} // namespace
