// SPDX-License-Identifier: Apache-2.0
#pragma once
// The run of a program with the operator's window: the service core of a kind
// (core/ServiceCoreUnit.h) with the main window attached as its view.

#include "core/KindTableUnit.h"

// The command line of the kind's window program, its data folder, the core (log,
// settings, store, then the kind's parts), the window framework, the main window
// and the core's start, until the window closes or a termination signal arrives;
// then the orderly stop. An error that ends the start is shown in a message box and
// gives exit code 1; headless (no display, or the offscreen platform) it only goes
// to standard error, and a listener that cannot start ends the run with 1 as well.
int RunWindowedServer(const TServiceKind& kind, int argc, char** argv);
