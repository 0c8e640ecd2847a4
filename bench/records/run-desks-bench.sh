#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Several front desks on one PostgreSQL against one desk on Client.mdb, in the same run:
# IssueCard with both store switches on, encoder-sim at latency 0 for every desk, rooms
# shared by all desks, one in three a new card. The server keeps fsync on, like
# Client.mdb's synchronous=FULL. After each scenario the records stored are counted
# against the requests answered with 200. First, records_bench times the check-in time
# rule in-process on both databases: the store's share of each request, room lock included.
#
#   bench/records/run-desks-bench.sh [BIN_DIR] [SECONDS] [DESKS] [CLIENTS] [ROOMS]
#
# Defaults: build/bin, 5 seconds, 4 desks, 8 clients per desk, 20 rooms.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$root/build/bin}" && pwd)
seconds=${2:-5}
desks=${3:-4}
clients=${4:-8}
rooms=${5:-20}
for program in Korvane encoder-sim desks-load records_bench; do
  [ -x "$bin/$program" ] || { echo "run-desks-bench: $bin/$program is missing; build first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/korvane-desks-XXXXXX)
chmod 0711 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  bash "$root/tools/pg-test-server.sh" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local port
  while :; do
    # Below the kernel's ephemeral range (32768 and up), where an outgoing connection
    # can take the port between this check and the bind.
    port=$((20000 + RANDOM % 12768))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}
wait_listening() {
  for _ in $(seq 1 400); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "run-desks-bench: nothing listens on port $1" >&2
  exit 1
}

admin=$(PG_TEST_FSYNC=on bash "$root/tools/pg-test-server.sh" start "$work/pg")
password=bench$RANDOM$RANDOM
psql -X -q -d "$admin" -c "create role desks login password '$password'" -c "create database rooms owner desks"
pg_port=$(cat "$work/pg/port")
connection="postgresql://desks:$password@127.0.0.1:$pg_port/rooms"
bash "$root/tools/make-client-db.sh" "$connection"

# DESK_FOLDER PORT [DB_CONNECTION]: one Korvane with its own encoder-sim.
start_desk() {
  local folder=$1 port=$2 db=${3:-}
  mkdir -p "$folder/encoder"
  {
    printf '[SysOption]\r\nDoorlockPortNo=%s\r\n[DoorlockOption]\r\nAgentNum=1\r\nHotelNum=1\r\n' "$port"
    printf 'UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\nDelayMinutes=30\r\n'
    [ -z "$db" ] || printf 'DbConnection=%s\r\n' "$db"
  } >"$folder/Option.ini"
  [ -n "$db" ] || bash "$root/tools/make-client-db.sh" "$folder/Client.mdb"
  "$bin/encoder-sim" --port "$folder/encoder/COM1" --blank-card --latency-ms 0 >"$folder/encoder-sim.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [ -e "$folder/encoder/COM1" ] && break; sleep 0.05; done
  KORVANE_HOME=$folder ICREADER_PORT_DIR=$folder/encoder QT_QPA_PLATFORM=offscreen "$bin/Korvane" \
    >"$folder/korvane.out" 2>&1 &
  pids+=($!)
  wait_listening "$port"
}

# The count line of a scenario: requests answered 200 against records stored.
check_records() { # LOAD_LINE STORED
  local answered
  answered=$(sed -n 's/.*answered_ok_total=\([0-9]*\).*/\1/p' <<<"$1")
  echo "  records: answered_ok=$answered stored=$2 lost=$((answered - $2))"
}

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), ${seconds}s per scenario, $rooms rooms"
echo "## the check-in time rule alone, Client.mdb then PostgreSQL"
"$bin/records_bench" 2000 "$work"
"$bin/records_bench" 2000 "$work" "$connection"
psql -X -q -d "$connection" -c 'truncate T_Room, T_IssueCardRecord'
echo "## IssueCard through Korvane"

single_port=$(free_port)
start_desk "$work/single" "$single_port"
line=$("$bin/desks-load" --label "1 desk, Client.mdb" --ports "$single_port" --clients "$clients" \
  --rooms "$rooms" --seconds "$seconds")
echo "$line"
check_records "$line" "$(sqlite3 "$work/single/Client.mdb" 'select count(*) from T_IssueCardRecord')"

stored_on_server() {
  psql -X -q -t -A -d "$connection" -c 'select count(*) from T_IssueCardRecord'
}

ports=()
for d in $(seq 1 "$desks"); do
  ports+=("$(free_port)")
  start_desk "$work/desk$d" "${ports[-1]}" "$connection"
done
line=$("$bin/desks-load" --label "1 desk, PostgreSQL" --ports "${ports[0]}" --clients "$clients" \
  --rooms "$rooms" --seconds "$seconds")
echo "$line"
check_records "$line" "$(stored_on_server)"
before=$(stored_on_server)
line=$("$bin/desks-load" --label "$desks desks, one PostgreSQL" --ports "$(IFS=,; echo "${ports[*]}")" \
  --clients "$clients" --rooms "$rooms" --seconds "$seconds")
echo "$line"
check_records "$line" "$(($(stored_on_server) - before))"
