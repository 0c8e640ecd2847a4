#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Listener benchmark: Korvane as the service runs it, korvaned (with encoder-sim at
# latency 0), and the thread-per-connection NUL-echo baseline, measured in the same run.
#
#   bench/server/run-bench.sh [BIN_DIR] [SECONDS]
#
# BIN_DIR defaults to build/bin (the Release build of the default preset);
# SECONDS is the measuring time of each scenario (default 5). With
# KORVANE_BENCH_WINDOW=1 the window program Korvane runs instead, showing its window on an
# X server of its own (Xvfb), painted as on a desk.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$root/build/bin}" && pwd)
seconds=${2:-5}
program=korvaned
if [ "${KORVANE_BENCH_WINDOW:-0}" = 1 ]; then
  program=Korvane
fi
for program_file in "$program" encoder-sim korvane-load nul-echo-server; do
  [ -x "$bin/$program_file" ] || { echo "run-bench: $bin/$program_file is missing; build first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/korvane-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_listening() {
  for _ in $(seq 1 200); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "run-bench: nothing listens on port $1" >&2
  exit 1
}

korvane_port=$(free_port)
echo_port=$(free_port)
mkdir -p "$work/encoder"
# Every load comes from this machine; the idle scenario holds more connections
# than the default limits allow.
printf '[SysOption]\r\nDoorlockPortNo=%s\r\nAllowedPeers=127.0.0.1\r\nMaxConnections=0\r\nMaxConnectionsPerPeer=0\r\n[DoorlockOption]\r\nAgentNum=1\r\nHotelNum=1\r\n' \
  "$korvane_port" >"$work/Option.ini"
bash "$root/tools/make-client-db.sh" "$work/Client.mdb"
# Building 8, floor 12, room 1, checked in 2008-02-05.
printf '30220601208AE780208C%044d' 0 >"$work/encoder/card.hex"

"$bin/encoder-sim" --port "$work/encoder/COM1" --card-file "$work/encoder/card.hex" --blank-card --latency-ms 0 \
  >"$work/encoder-sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -e "$work/encoder/COM1" ] && break; sleep 0.05; done

display=()
if [ "${KORVANE_BENCH_WINDOW:-0}" = 1 ]; then
  command -v Xvfb >/dev/null || { echo "run-bench: KORVANE_BENCH_WINDOW=1 needs Xvfb (apt-get install xvfb)" >&2; exit 1; }
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  display=(QT_QPA_PLATFORM=xcb DISPLAY=":$(cat "$work/display")")
fi
env KORVANE_HOME="$work" ICREADER_PORT_DIR="$work/encoder" "${display[@]}" "$bin/$program" \
  >"$work/korvane.out" 2>&1 &
korvane_pid=$!
pids+=("$korvane_pid")
"$bin/nul-echo-server" --port "$echo_port" >"$work/echo.out" 2>&1 &
pids+=($!)
wait_listening "$korvane_port"
wait_listening "$echo_port"

read_card='<Request type="ReadCard"/>'
unknown='<Request type="Unknown"/>'
load() { "$bin/korvane-load" --seconds "$seconds" "$@"; }

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, ${seconds}s per scenario"
load --label "Korvane ReadCard" --port "$korvane_port" --clients 1 --request "$read_card"
load --label "Korvane ReadCard" --port "$korvane_port" --clients 16 --request "$read_card"
load --label "Korvane unknown type" --port "$korvane_port" --clients 1 --request "$unknown"
load --label "baseline NUL echo" --port "$echo_port" --clients 1 --request "$unknown"
load --label "Korvane unknown type" --port "$korvane_port" --clients 16 --request "$unknown"
load --label "baseline NUL echo" --port "$echo_port" --clients 16 --request "$unknown"
load --label "Korvane ReadCard, idle held" --port "$korvane_port" --clients 1 --request "$read_card" \
  --idle 5000 --pid "$korvane_pid"
