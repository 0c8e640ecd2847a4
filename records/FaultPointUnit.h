// SPDX-License-Identifier: Apache-2.0
#pragma once
// Fault points for the end-to-end kill tests: in a build with the tests
// (KORVANE_FAULT_POINTS), a process whose KORVANE_FAULT_KILL_AT names a step kills
// itself with SIGKILL when it reaches that step, as a power cut or an operator's
// kill -9 would there. Elsewhere a fault point is nothing.

#ifdef KORVANE_FAULT_POINTS
#include <csignal>
#include <cstdlib>
#include <cstring>
#endif

inline void FaultPoint([[maybe_unused]] const char* step) {
#ifdef KORVANE_FAULT_POINTS
    static const char* const killAt = std::getenv("KORVANE_FAULT_KILL_AT");
    if (killAt != nullptr && std::strcmp(killAt, step) == 0) {
        std::raise(SIGKILL);
    }
#endif
}
