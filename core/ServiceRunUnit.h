// SPDX-License-Identifier: Apache-2.0
#pragma once
// The run of a headless server program: its command line, the core from the kind
// table, the signals, the orderly stop and the exit code. No Qt.

#include "base/ProgramOptionsUnit.h"
#include "core/KindTableUnit.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

class TServiceCore;

// What every server program does first: its command line (a value: the program ends
// at once with that exit code), then the open-file limit raised and the signals installed.
std::optional<int> BeginServerRun(const TProgramInfo& program, int argc, char** argv);
// The data folder made and the kind's core on it (log, settings, store); throws what
// ends the start.
std::unique_ptr<TServiceCore> CreateServiceCore(const TServiceKind& kind);

// The command line of the kind's headless program, its data folder, the core
// started, then a wait for SIGTERM (stop, exit 0) or SIGHUP (reload). A start that
// fails writes its error on standard error and returns 1, also when the listener
// cannot start: a service that serves nothing must fail, so that its manager
// reports it and restarts it.
int RunHeadlessServer(const TServiceKind& kind, int argc, char** argv);

// The end of a server run after its last Stop and CloseStore: the core goes and
// exitCode is returned; while an encoder call that outlived its limit still runs
// (TServiceCore::DeviceCallLate), the process ends here with exitCode instead.
int EndServerRun(std::unique_ptr<TServiceCore> core, int exitCode);

// An error's text for the operator; "Unknown error" for one that has none.
std::string ErrorTextOf(const std::exception& error);
