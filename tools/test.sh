#!/usr/bin/env bash
# Sets everything up and runs every test: the Release build (warnings are errors)
# and clang-tidy over the project's own sources, then the AddressSanitizer/
# UndefinedBehaviorSanitizer build (skip it with KORVANE_SKIP_SANITIZERS=1).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

run_suite() {
    local preset=$1
    echo "== $preset: configure and build"
    cmake --preset "$preset" -DKORVANE_WERROR=ON >/dev/null
    cmake --build --preset "$preset"
    if [ "$preset" = default ]; then
        run_clang_tidy
    fi
    echo "== $preset: tests"
    ctest --preset "$preset"
}

# Every .cpp of the project in the Release build's compile_commands.json (not
# the generated ones in build/), two at a time; any finding fails the run.
run_clang_tidy() {
    echo "== clang-tidy: the project's own sources"
    local folders="bench|carddemo|doorlock|encoder|member|platform|police|records|settings|shell|tests|tools"
    run-clang-tidy-14 -p build -j 2 -quiet "^$(pwd)/($folders)/" 2>&1 |
        sed -e '/^clang-tidy-14 /d' -e '/ warnings\? generated\.$/d' -e '/^Suppressed [0-9]* warnings/d' \
            -e '/^Use -header-filter=/d'
}

run_suite default
if [ "${KORVANE_SKIP_SANITIZERS:-0}" != 1 ]; then
    run_suite debug-asan
fi
