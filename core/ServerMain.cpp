// SPDX-License-Identifier: Apache-2.0
// A headless interface server: the kind this program is built for (KORVANE_KIND),
// run by the service core without any window, display or GUI library.

#include "core/KindTableUnit.h"
#include "core/ServiceRunUnit.h"

int main(int argc, char** argv) {
    return RunHeadlessServer(ServiceKind(KORVANE_KIND), argc, argv);
}
