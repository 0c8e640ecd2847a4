#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Two encoders of one Korvane on one PostgreSQL against one encoder: a private server
# (fsync on), the tables made by tools/make-client-db.sh, then encoders_bench, which runs
# the card operation of every key request on one and on two encoders, each write taking
# the encoder's latency, each encoder on rooms of its own. First, records_bench times the
# check-in time rule alone on the same database, for the store's share without encoders.
#
#   bench/records/run-encoders-bench.sh [BIN_DIR] [SECONDS] [LATENCY_MS]
#
# Defaults: build/bin, 10 seconds, 300 ms.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$root/build/bin}" && pwd)
seconds=${2:-10}
latency=${3:-300}
for program in encoders_bench records_bench; do
  [ -x "$bin/$program" ] || { echo "run-encoders-bench: $bin/$program is missing; build first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/korvane-encoders-XXXXXX)
chmod 0711 "$work"
cleanup() {
  bash "$root/tools/pg-test-server.sh" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

admin=$(PG_TEST_FSYNC=on bash "$root/tools/pg-test-server.sh" start "$work/pg")
password=bench$RANDOM$RANDOM
psql -X -q -d "$admin" -c "create role encoders login password '$password'" -c "create database rooms owner encoders"
pg_port=$(cat "$work/pg/port")
connection="postgresql://encoders:$password@127.0.0.1:$pg_port/rooms"
bash "$root/tools/make-client-db.sh" "$connection"

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), ${seconds}s per scenario"
"$bin/records_bench" 500 "$work" "$connection"
psql -X -q -d "$connection" -c 'truncate T_Room, T_IssueCardRecord'
"$bin/encoders_bench" "$connection" "$seconds" "$latency" "$work"
echo "  records stored: $(psql -X -q -t -A -d "$connection" -c 'select count(*) from T_IssueCardRecord')"
