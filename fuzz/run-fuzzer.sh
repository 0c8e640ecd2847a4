#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs one harness: run-fuzzer.sh HARNESS SECONDS SEED_DIR DICT WORK_DIR [libFuzzer options...]
# New inputs go to WORK_DIR/corpus (the seeds in the repository stay as they are), a
# finding to WORK_DIR/findings. Exit status 0 only when the run ended without a finding.
set -euo pipefail
harness=$1 seconds=$2 seeds=$3 dict=$4 work=$5
shift 5
rm -rf "$work/findings"
mkdir -p "$work/corpus" "$work/findings"
status=0
"$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -dict="$dict" -artifact_prefix="$work/findings/" "$@" "$work/corpus" "$seeds" || status=$?
if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/findings")" ]; then
    echo "run-fuzzer: finding in $work/findings (exit status $status):" >&2
    ls -l "$work/findings" >&2
    exit 1
fi
