#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# FIAS key request benchmark: new keys (KR, KTN) over one link, from fias-bench
# (the PMS side) through Korvane to encoder-sim, with the encoders answering at
# once or after 300 ms per command, on one encoder or on two.
#
#   bench/fias/run-fias-bench.sh [BIN_DIR] [REQUESTS_AT_0_MS] [REQUESTS_AT_300_MS]
#
# BIN_DIR defaults to build/bin (the Release build of the default preset). The
# request counts are per encoder (defaults 400 and 15). Both store switches are
# on, as tools/run.sh sets them.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$root/build/bin}" && pwd)
fast=${2:-400}
slow=${3:-15}
for program in Korvane encoder-sim fias-bench; do
  [ -x "$bin/$program" ] || { echo "run-fias-bench: $bin/$program is missing; build first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/korvane-fias-bench-XXXXXX)
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# scenario LATENCY_MS ENCODERS REQUESTS
scenario() {
  local latency=$1 encoders=$2 requests=$3
  local run=$work/run-$latency-$encoders
  mkdir -p "$run/encoder" "$run/second"
  local xml_port fias_port
  xml_port=$(free_port)
  fias_port=$(free_port)
  printf '[SysOption]\r\nDoorlockPortNo=%s\r\n[DoorlockOption]\r\nAgentNum=1\r\nHotelNum=1\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n[FiasOption]\r\nEnabled=1\r\nPort=%s\r\n[FiasEncoders]\r\n1=COM1\r\n2=%s\r\n' \
    "$xml_port" "$fias_port" "$run/second/COM2" >"$run/Option.ini"
  bash "$root/tools/make-client-db.sh" "$run/Client.mdb" >/dev/null
  "$bin/encoder-sim" --port "$run/encoder/COM1" --blank-card --latency-ms "$latency" >"$run/sim1.out" 2>&1 &
  pids+=($!)
  "$bin/encoder-sim" --port "$run/second/COM2" --blank-card --latency-ms "$latency" >"$run/sim2.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [ -e "$run/encoder/COM1" ] && [ -e "$run/second/COM2" ] && break; sleep 0.05; done

  "$bin/fias-bench" --port "$fias_port" --requests $((requests * encoders)) --encoders "$encoders" \
    --label "encoder latency ${latency} ms" --timeout 600 >"$run/bench.out" 2>&1 &
  local bench_pid=$!
  KORVANE_HOME=$run ICREADER_PORT_DIR=$run/encoder QT_QPA_PLATFORM=offscreen "$bin/Korvane" \
    >"$run/korvane.out" 2>&1 &
  pids+=($!)
  if ! wait "$bench_pid"; then
    echo "run-fias-bench: the scenario failed:" >&2
    cat "$run/bench.out" "$run/korvane.out" >&2
    exit 1
  fi
  cat "$run/bench.out"
  stop_all
}

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
scenario 0 1 "$fast"
scenario 0 2 "$fast"
scenario 300 1 "$slow"
scenario 300 2 "$slow"
