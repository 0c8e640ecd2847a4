#!/usr/bin/env bash
# Sets everything up and runs every test: the Release build first, then the
# AddressSanitizer/UndefinedBehaviorSanitizer build (skip it with KORVANE_SKIP_SANITIZERS=1).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

run_suite() {
    local preset=$1
    echo "== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    echo "== $preset: tests"
    ctest --preset "$preset"
}

run_suite default
if [ "${KORVANE_SKIP_SANITIZERS:-0}" != 1 ]; then
    run_suite debug-asan
fi
