#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets everything up and runs every test: clang-format over the project's C++
# files, the Release build (warnings are errors) and clang-tidy over the
# project's own sources, then the AddressSanitizer/
# UndefinedBehaviorSanitizer build (skip it with KORVANE_SKIP_SANITIZERS=1),
# then the fuzz smoke test, each libFuzzer harness for KORVANE_FUZZ_SECONDS (20) seconds
# (skip it with KORVANE_SKIP_FUZZ=1; fuzz/README.md).
# One private PostgreSQL server serves both suites and is stopped at the end, also when
# a suite fails; when it cannot start, the tests that need it fail.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

# Every tracked C++ file as clang-format writes it; any difference fails the run.
# Version 15, as .clang-format's InsertBraces needs (14 refuses the file).
echo "== clang-format: the project's C++ files"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-15 --dry-run -Werror

pg_dir=$(mktemp -d /tmp/korvane-pg.XXXXXX)
trap 'bash tools/pg-test-server.sh stop "$pg_dir" || true' EXIT
if KORVANE_TEST_PG=$(bash tools/pg-test-server.sh start "$pg_dir"); then
    export KORVANE_TEST_PG
    echo "== PostgreSQL for the tests: $KORVANE_TEST_PG"
else
    echo "== the test PostgreSQL did not start; the tests that need it will fail" >&2
fi

run_suite() {
    local preset=$1
    shift
    echo "== $preset: configure and build"
    cmake --preset "$preset" -DKORVANE_WERROR=ON "$@" >/dev/null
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
    local folders="api|base|bench|carddemo|core|devices|doorlock|encoder|fias|fuzz|keys|log|member|net|platform|police|protocol|records|settings|shell|tests|tools"
    # run-clang-tidy colours its output always; the log keeps only the findings.
    run-clang-tidy-14 -p build -j 2 -quiet "^$(pwd)/($folders)/" 2>&1 |
        sed -e 's/\x1b\[[0-9;]*m//g' -e '/^clang-tidy-14 /d' -e '/ warnings\? generated\.$/d' \
            -e '/^Suppressed [0-9]* warnings/d' -e '/^Use -header-filter=/d'
}

run_suite default
if [ "${KORVANE_SKIP_SANITIZERS:-0}" != 1 ]; then
    run_suite debug-asan
fi
if [ "${KORVANE_SKIP_FUZZ:-0}" != 1 ]; then
    run_suite fuzz -DKORVANE_FUZZ_SECONDS="${KORVANE_FUZZ_SECONDS:-20}"
fi
