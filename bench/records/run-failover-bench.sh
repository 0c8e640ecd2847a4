#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A hotel group's failover: a private primary (fsync on) with the tables made by
# tools/make-client-db.sh and a streaming standby made by pg_basebackup, then failover_bench
# with DESKS desks on both hosts (target_session_attrs=read-write): the primary is stopped
# mid-stream and the standby promoted; the time to the first record stored on it.
#
#   bench/records/run-failover-bench.sh [BIN_DIR] [DESKS] [LATENCY_MS]
#
# Defaults: build/bin, 4 desks, 300 ms.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$root/build/bin}" && pwd)
desks=${2:-4}
latency=${3:-300}
[ -x "$bin/failover_bench" ] || { echo "run-failover-bench: $bin/failover_bench is missing; build first" >&2; exit 1; }

work=$(mktemp -d /tmp/korvane-failover-XXXXXX)
chmod 0711 "$work"
cleanup() {
  bash "$root/tools/pg-test-server.sh" stop "$work/standby" >/dev/null 2>&1 || true
  bash "$root/tools/pg-test-server.sh" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

admin=$(PG_TEST_FSYNC=on bash "$root/tools/pg-test-server.sh" start "$work/pg")
password=bench$RANDOM$RANDOM
psql -X -q -d "$admin" -c "create role hotels login password '$password'" -c "create database rooms owner hotels"
pg_port=$(cat "$work/pg/port")
bash "$root/tools/make-client-db.sh" "postgresql://hotels:$password@127.0.0.1:$pg_port/rooms"
standby_admin=$(PG_TEST_FSYNC=on bash "$root/tools/pg-test-server.sh" standby "$work/standby" "$work/pg")
standby_port=$(cat "$work/standby/port")
both="postgresql://hotels:$password@127.0.0.1:$pg_port,127.0.0.1:$standby_port/rooms?target_session_attrs=read-write"
mkdir -p "$work/desks"

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$root" rev-parse --short HEAD), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "primary stopped (pg_ctl stop -m fast) and standby promoted (pg_ctl promote) at once:"
"$bin/failover_bench" "$both" "$standby_admin&dbname=rooms" \
  "bash '$root/tools/pg-test-server.sh' halt '$work/pg'" \
  "bash '$root/tools/pg-test-server.sh' promote '$work/standby'" \
  "$desks" "$latency" "$work/desks"
