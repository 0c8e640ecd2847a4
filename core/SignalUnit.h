// SPDX-License-Identifier: Apache-2.0
#pragma once
// The signals a server acts on, through a self-pipe: SIGTERM and SIGINT stop it in
// order, SIGHUP reads the settings again, SIGPIPE is ignored (a peer gone while its
// answer is written is an error of that write). The handlers only write a byte; the
// program's main thread reads the pipe, headless by waiting on it, with a window
// through the window's event loop. No Qt.

struct TSignalEvents {
    bool Terminate = false;
    bool Reload = false;
};

// Installs the handlers once per process; false when the pipe cannot be made.
bool InstallServiceSignals();
// The pipe's reading end (non-blocking), -1 before InstallServiceSignals.
int ServiceSignalDescriptor();
// What arrived since the last call; nothing when nothing did.
TSignalEvents TakeServiceSignals();
// Waits until a signal arrives (or a wait of the system call is interrupted) and takes it.
TSignalEvents WaitForServiceSignals();

// Every connection costs a descriptor and there is no limit on connections: the
// soft limit is raised to the hard one.
void RaiseOpenFileLimit();
