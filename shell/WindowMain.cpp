// SPDX-License-Identifier: Apache-2.0
// An interface server with the operator's window: the kind this program is built
// for (KORVANE_KIND), run by the service core with the main window as its view.

#include "core/KindTableUnit.h"
#include "shell/StartupUnit.h"

int main(int argc, char** argv) {
    return RunWindowedServer(ServiceKind(KORVANE_KIND), argc, argv);
}
