// SPDX-License-Identifier: Apache-2.0
#include "core/ServiceRunUnit.h"

#include "base/DataFolderUnit.h"
#include "base/JournalUnit.h"
#include "base/ProgramOptionsUnit.h"
#include "base/ServiceNotifyUnit.h"
#include "core/ServiceCoreUnit.h"
#include "core/SignalUnit.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <unistd.h>

std::string ErrorTextOf(const std::exception& error) {
    const std::string text = error.what();
    return text.empty() ? std::string("Unknown error") : text;
}

std::optional<int> BeginServerRun(const TProgramInfo& program, int argc, char** argv) {
    if (const std::optional<int> exitCode = ParseProgramOptions(program, argc, argv)) {
        return exitCode;
    }
    RaiseOpenFileLimit();
    InstallServiceSignals();
    return std::nullopt;
}

std::unique_ptr<TServiceCore> CreateServiceCore(const TServiceKind& kind) {
    PrepareDataFolder();
    return std::make_unique<TServiceCore>(kind, DataFolder(), LogFolder());
}

int RunHeadlessServer(const TServiceKind& kind, int argc, char** argv) {
    const TProgramInfo program{kind.HeadlessProgram, "", std::string(kind.Description) + HeadlessServerHelp,
                               "", false};
    if (const std::optional<int> exitCode = BeginServerRun(program, argc, argv)) {
        return *exitCode;
    }
    std::unique_ptr<TServiceCore> core;
    try {
        core = CreateServiceCore(kind);
    } catch (const std::exception& error) {
        WriteStderrLine(TLinePriority::Error, ErrorTextOf(error));
        return 1;
    }
    // The same lines as a window's program run headless writes for its start.
    try {
        core->MakeParts();
    } catch (const std::exception& error) {
        std::string line = "[提示] ";
        line += ErrorTextOf(error);
        WriteStderrLine(TLinePriority::Error, line);
        return 1;
    }
    if (const std::string error = core->Start(TServiceCore::TStartFailure::EndsRun); !error.empty()) {
        std::string line = "[";
        line += kind.Title;
        line += "] ";
        line += error;
        WriteStderrLine(TLinePriority::Error, line);
        return 1;
    }
    for (;;) {
        const TSignalEvents events = WaitForServiceSignals();
        if (events.Terminate) {
            NotifyServiceStopping();
            // At once: requests that wait for an encoder are answered as failed now.
            core->CloseCardOperations();
            break;
        }
        if (events.Reload) {
            NotifyServiceReloading();
            NotifyServiceReloaded(core->Reload());
        }
    }
    core->Stop();
    // Records saved nowhere: the unit shows failed, not a clean stop.
    const int exitCode = core->CloseStore() > 0 ? 1 : 0;
    return EndServerRun(std::move(core), exitCode);
}

int EndServerRun(std::unique_ptr<TServiceCore> core, int exitCode) {
    if (core != nullptr && core->DeviceCallLate()) {
        // The late call uses the device, the store and the log, and the driver cannot cut
        // it short: destroying them under it is unsound, and waiting for it holds the stop
        // up to the driver's own limit. Its card's intent is on disk, so the next start
        // records that card as outcome unknown: ending here, after the orderly parts, is
        // a kill the intent journal is made for.
        WriteStderrLine(TLinePriority::Warning,
                        "An encoder call still runs past CardOperationTimeout: the program ends without it; "
                        "a card it wrote is recorded as outcome unknown at the next start");
        std::fflush(nullptr);
        ::_exit(exitCode);
    }
    core.reset();
    return exitCode;
}
