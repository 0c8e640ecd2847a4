#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The README's first request as a newcomer follows it: tools/run.sh (its start, the
# programs already built) runs Korvane from a copy of build/bin on the simulated
# encoder, with README's port 8886 and folders, in a network namespace of its own (so
# that the port is free whatever else runs); then every command block of the section
# "A first request" runs from the copy's root, and the answers its text block promises
# come back, in order ("..." stands for any text).
# Usage: readme-first-request.sh SOURCE_DIR BIN_DIR
set -euo pipefail
source_dir=$1
bin_dir=$2

if [ "$(id -u)" != 0 ]; then
  echo "a network namespace of its own needs root; skipped"
  exit 77
fi
if [ -z "${KORVANE_README_NETNS:-}" ]; then
  exec env KORVANE_README_NETNS=1 unshare --net -- "$0" "$@"
fi
ip link set lo up

root=$(mktemp -d /tmp/korvane-readme-XXXXXX)
run_pid=
finish() {
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    pkill -TERM -P "$run_pid" || true
    wait "$run_pid" || true
  fi
  rm -rf "$root"
}
trap finish EXIT

# The section: from its heading to the next one.
section=$(awk '/^## /{on = ($0 == "## A first request")} on' "$source_dir/README.md")
[ -n "$section" ] || { echo "README.md has no section 'A first request'"; exit 1; }
# Its blocks, each to a file of its own: sh blocks to run, the text block of answers.
mkdir -p "$root/blocks"
awk -v dir="$root/blocks" '
  /^```sh$/ { n++; file = sprintf("%s/%02d.sh", dir, n); next }
  /^```text$/ { file = dir "/answers.txt"; next }
  /^```$/ { file = ""; next }
  file != "" { print > file }' <<<"$section"
ls "$root/blocks"/*.sh >/dev/null && [ -s "$root/blocks/answers.txt" ] || { echo "no blocks in the section"; exit 1; }

# A checkout's layout: tools/ and the built programs in build/bin.
mkdir -p "$root/tools" "$root/build/bin"
cp "$source_dir/tools/run.sh" "$source_dir/tools/first-Option.ini" "$source_dir/tools/make-client-db.sh" "$root/tools/"
mkdir -p "$root/records" && cp "$source_dir/records/Client.sql" "$root/records/"
for file in korvaned encoder-sim pms-send libicreader.so; do
  cp "$bin_dir/$file" "$root/build/bin/"
done

unset KORVANE_HOME KORVANE_LOG_DIR ICREADER_PORT_DIR DISPLAY WAYLAND_DISPLAY
(cd "$root" && exec bash tools/run.sh --no-build) >"$root/run.out" 2>&1 &
run_pid=$!
for _ in $(seq 1 200); do
  if ss -Hltn 'sport = :8886' | grep -q '127.0.0.1:8886'; then
    break
  fi
  kill -0 "$run_pid" 2>/dev/null || { echo "tools/run.sh ended:"; cat "$root/run.out"; exit 1; }
  sleep 0.1
done
ss -Hltn 'sport = :8886' | grep -q '127.0.0.1:8886' || { echo "nothing listens on 127.0.0.1:8886"; cat "$root/run.out"; exit 1; }

output=
for block in "$root/blocks"/*.sh; do
  if ! output+=$(cd "$root" && timeout 60 bash -e "$block" 2>&1); then
    echo "README block failed: $(cat "$block")"
    echo "$output"
    exit 1
  fi
  output+=$'\n'
done

# Each promised answer ("..." any text) is a whole line of the output, after the one before.
status=0
line=0
while IFS= read -r answer; do
  pattern=$(printf '%s' "$answer" | sed -e 's/[][\.*^$]/\\&/g' -e 's/\\\.\\\.\\\./.*/g')
  found=$(tail -n +$((line + 1)) <<<"$output" | grep -n -m1 "^$pattern\$" | cut -d: -f1 || true)
  if [ -z "$found" ]; then
    echo "promised answer not given (in its place): $answer"
    status=1
  else
    line=$((line + found))
  fi
done <"$root/blocks/answers.txt"
# The log and the store blocks showed the card.
grep -q '发卡成功' <<<"$output" || status=1
grep -q 'R-1001' <<<"$output" || { echo "no issue record of R-1001 in the store"; status=1; }
if [ "$status" != 0 ]; then
  echo "$output"
fi
exit "$status"
