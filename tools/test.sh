#!/usr/bin/env bash
# Sets everything up and runs every test: the Release build first, then the
# AddressSanitizer/UndefinedBehaviorSanitizer build (skip it with KORVANE_SKIP_SANITIZERS=1),
# then the fuzz smoke test, each libFuzzer harness for KORVANE_FUZZ_SECONDS (20) seconds
# (skip it with KORVANE_SKIP_FUZZ=1; fuzz/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

run_suite() {
    local preset=$1
    shift
    echo "== $preset: configure and build"
    cmake --preset "$preset" "$@" >/dev/null
    cmake --build --preset "$preset"
    echo "== $preset: tests"
    ctest --preset "$preset"
}

run_suite default
if [ "${KORVANE_SKIP_SANITIZERS:-0}" != 1 ]; then
    run_suite debug-asan
fi
if [ "${KORVANE_SKIP_FUZZ:-0}" != 1 ]; then
    run_suite fuzz -DKORVANE_FUZZ_SECONDS="${KORVANE_FUZZ_SECONDS:-20}"
fi
