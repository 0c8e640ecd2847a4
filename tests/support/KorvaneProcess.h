// SPDX-License-Identifier: Apache-2.0
#pragma once
// One real Korvane (door lock kind) as a PMS sees it: the headless program korvaned
// (no display, no Qt) in a temporary data folder of its own, with its own
// encoder-sim and port, its clock fixed by libfaketime.

#include "tests/support/TestSupport.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

inline const char* const FakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
inline const char* const FrozenNow = "2008-07-15 10:00:00";
inline const char* const StartLine = "门锁接口监听服务器已经启动...";
inline const char* const Completed = "完成一次操作";
// Agent and hotel numbers are needed by the driver to compose a card.
inline const std::string EncoderIni = "[DoorlockOption]\r\nAgentNum=1\r\nHotelNum=1\r\n";
inline const char* const BothSwitchesIni = "DelayMinutes=30\r\nDelayMinutes2=60\r\nUseNativeDoorlockDb=1\r\n"
                                           "SaveDoorlockRecord=1\r\n";

std::string Nul(const std::string& text);
int CountOf(const std::string& text, const std::string& part);

// Starts korvaned on the data folder (its Option.ini already written), with
// the encoders of portFolder, its clock at fakeTime and its output in korvane.out;
// returns once its start line stands, or once it ended when it may. Throws when it
// did not start.
void StartKorvaneProcess(TChildProcess& process, const TTempDataFolder& folder, const std::string& portFolder,
                         const std::string& fakeTime, bool mayEnd = false);
// The orderly shutdown every Korvane of a test ends with; another exit code fails the test.
void StopKorvaneProcess(TChildProcess& process, const TTempDataFolder& folder);

struct TServerOptions {
    std::string Ini = EncoderIni + BothSwitchesIni;
    bool CreateDb = true;
    int Port = 0;                     // 0: a free one
    std::string FakeTime = FrozenNow; // libfaketime's FAKETIME; its date names the daily log
    bool MayEnd = false;              // the run may end by itself once started (a start that fails)
    TEncoderSimOptions Sim;           // the encoder's (e.g. its latency)
};

class TKorvaneServer {
public:
    explicit TKorvaneServer(const TServerOptions& options = {});
    // Every server of a test ends with an orderly shutdown.
    ~TKorvaneServer();
    TKorvaneServer(const TKorvaneServer&) = delete;
    TKorvaneServer& operator=(const TKorvaneServer&) = delete;

    // Waits until something accepts connections on the port.
    void WaitListening() const;

    int Port() const { return FPort; }
    TEncoderSim& Sim() { return *FSim; }
    TChildProcess& Process() { return FProcess; }
    const TTempDataFolder& Folder() const { return FFolder; }
    std::string Output() const { return ReadFileText(FFolder.File("korvane.out")); }
    std::string Log() const { return ReadFileText(FFolder.File(FLogName)); }
    std::string Db() const { return FFolder.File("Client.mdb"); }
    std::optional<std::string> Send(const std::string& bytes) const { return Exchange(FPort, bytes); }
    // One request and its NUL. The handler logs its last line after the answer has
    // gone out, so an answered request is waited for until that line stands.
    std::optional<std::string> Serve(const std::string& request) const;

private:
    TTempDataFolder FFolder;
    int FPort;
    std::string FLogName;
    std::unique_ptr<TEncoderSim> FSim;
    TChildProcess FProcess;
};

// The "write HEX" events of an encoder, in order.
std::vector<std::string> Writes(const TEncoderSim& sim);

} // namespace testsupport
