#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A hotel group's desks on one PostgreSQL: a private server (fsync on), the tables made by
# tools/make-client-db.sh, then group_bench with DESKS desk processes through PgBouncer in
# transaction mode (POOL server sessions) and again straight to the server.
#
#   bench/records/run-group-bench.sh [BIN_DIR] [DESKS] [SECONDS] [LATENCY_MS] [POOL]
#
# Defaults: build/bin, 50 desks, 20 seconds, 300 ms, 20 server sessions in the pool.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$root/build/bin}" && pwd)
desks=${2:-50}
seconds=${3:-20}
latency=${4:-300}
pool=${5:-20}
[ -x "$bin/group_bench" ] || { echo "run-group-bench: $bin/group_bench is missing; build first" >&2; exit 1; }

work=$(mktemp -d /tmp/korvane-group-XXXXXX)
chmod 0711 "$work"
cleanup() {
  bash "$root/tools/pg-test-server.sh" unpool "$work/pooler" >/dev/null 2>&1 || true
  bash "$root/tools/pg-test-server.sh" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

admin=$(PG_TEST_FSYNC=on bash "$root/tools/pg-test-server.sh" start "$work/pg")
password=bench$RANDOM$RANDOM
psql -X -q -d "$admin" -c "create role hotels login password '$password'" -c "create database rooms owner hotels"
pg_port=$(cat "$work/pg/port")
direct="postgresql://hotels:$password@127.0.0.1:$pg_port/rooms"
bash "$root/tools/make-client-db.sh" "$direct"
pooler_port=$(PGBOUNCER_POOL_SIZE=$pool bash "$root/tools/pg-test-server.sh" pooler "$work/pooler" "$work/pg")
pooled="postgresql://hotels:$password@127.0.0.1:$pooler_port/rooms"
mkdir -p "$work/desks"
chmod 0777 "$work/desks"

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$root" rev-parse --short HEAD), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
echo "through PgBouncer (pool_mode transaction, default_pool_size $pool):"
"$bin/group_bench" "$pooled" "$admin&dbname=rooms" "$desks" "$seconds" "$latency" "$work/desks" || status=1
echo "  records stored: $(psql -X -q -t -A -d "$direct" -c 'select count(*) from T_IssueCardRecord')"
psql -X -q -d "$direct" -c 'truncate T_Room, T_IssueCardRecord'
echo "straight to PostgreSQL:"
"$bin/group_bench" "$direct" "$admin&dbname=rooms" "$desks" "$seconds" "$latency" "$work/desks" || status=1
echo "  records stored: $(psql -X -q -t -A -d "$direct" -c 'select count(*) from T_IssueCardRecord')"
exit $status
