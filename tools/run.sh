#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds Korvane and runs it against the simulated card encoder.
#
# Installs what is missing (tools/setup.sh), builds only the programs it runs
# (Korvane with its window and korvaned without one, with their driver
# libicreader.so, encoder-sim, and pms-send for README's example) of the default preset into build/, writes a
# first Option.ini and creates the room database Client.mdb beside the program
# when they are missing, starts encoder-sim on a pseudo-terminal in build/run/ and
# runs build/bin/Korvane when there is a display, build/bin/korvaned otherwise.
# Ctrl-C stops Korvane (orderly shutdown, no password) and then the simulator.
# Usage: tools/run.sh [--no-build]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# --no-build: the programs in build/bin are built already (no setup, no build).
if [ "${1:-}" != --no-build ]; then
  bash tools/setup.sh
  cmake --preset default
  # Not the tests and benchmarks: tools/test.sh builds those.
  cmake --build --preset default --target Korvane korvaned encoder-sim pms-send
fi

bin=$root/build/bin
run=$root/build/run
data=${KORVANE_HOME:-$bin}
data=${data%/}
mkdir -p "$run" "$data"

bash tools/make-client-db.sh "$data/Client.mdb"

# A first run starts from tools/first-Option.ini (only this machine may send
# requests) and turns both store switches on, so that every card shows up in
# Client.mdb. An existing Option.ini is never touched.
if [ ! -e "$data/Option.ini" ]; then
  {
    cat tools/first-Option.ini
    printf '[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n'
  } >"$data/Option.ini.new"
  mv -n "$data/Option.ini.new" "$data/Option.ini"
  rm -f "$data/Option.ini.new"
  echo "run: wrote $data/Option.ini: listening on 127.0.0.1 for this machine only (ListenAddress, AllowedPeers), room record store switched on"
fi

# The encoder: Korvane's default port name COM1, looked up in ICREADER_PORT_DIR.
port_name=COM1
rm -f "$run/$port_name"
# A blank card lies on the encoder, as at a front desk ready to issue.
"$bin/encoder-sim" --port "$run/$port_name" --card-file "$run/card.hex" --events "$run/events.log" \
  --blank-card >"$run/encoder-sim.out" 2>&1 &
sim_pid=$!

stop_sim() {
  if kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
  fi
  wait "$sim_pid" 2>/dev/null || true
}
trap stop_sim EXIT

for _ in $(seq 1 100); do
  [ -e "$run/$port_name" ] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "run: encoder-sim did not start:" >&2
    cat "$run/encoder-sim.out" >&2
    exit 1
  fi
  sleep 0.05
done
if [ ! -e "$run/$port_name" ]; then
  echo "run: encoder-sim did not open $run/$port_name" >&2
  exit 1
fi

export ICREADER_PORT_DIR=$run
program=Korvane
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  program=korvaned
  echo "run: no display, korvaned runs without a window; Ctrl-C stops it."
fi
echo "run: data folder $data (Option.ini, the daily log, Client.mdb)"
echo "run: encoder $run/$port_name, card file $run/card.hex, events $run/events.log"

# In the foreground, so that Ctrl-C reaches Korvane, which shuts down in order
# and exits 0; the script then goes on to stop the simulator.
set +e
"$bin/$program"
status=$?
set -e
echo "run: $program ended with exit code $status"
exit "$status"
