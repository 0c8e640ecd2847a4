#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A private PostgreSQL server for tests and benchmarks: initdb into a folder of its
# own, the Unix socket in that folder, 127.0.0.1 on a free port, trust on the socket
# and passwords (scram-sha-256) over TCP. As root the server runs as the postgres
# system user, because initdb refuses root.
#
#   pg-test-server.sh start DIR   starts it (initdb first when DIR holds no cluster;
#                                 a halted one comes back on its port) and prints
#                                 the administrator's URI, also kept in DIR/uri
#   pg-test-server.sh halt DIR    stops it and keeps its data
#   pg-test-server.sh stop DIR    stops it and removes DIR
#   pg-test-server.sh ensure FILE for CTest: checks the server named by KORVANE_TEST_PG,
#                                 or else starts one in a new temporary folder and
#                                 writes its URI to FILE (and the folder to FILE.dir)
#   pg-test-server.sh release FILE stops the server that `ensure FILE` started
#   pg-test-server.sh standby DIR PRIMARYDIR  makes a streaming standby of the server
#                                 of PRIMARYDIR with pg_basebackup and starts it as `start`
#   pg-test-server.sh promote DIR makes the standby of DIR the primary
#   pg-test-server.sh pooler DIR SERVERDIR  starts PgBouncer (Debian package pgbouncer)
#                                 in transaction mode in front of the server of SERVERDIR
#                                 (its socket): clients log in over 127.0.0.1 as the
#                                 server's roles with their passwords (auth_query),
#                                 PGBOUNCER_POOL_SIZE server sessions per role (20);
#                                 prints the pooler's port, also kept in DIR/port
#   pg-test-server.sh unpool DIR  stops that PgBouncer and removes DIR
#
# DIR's parent folders must let the postgres user through. Without PG_TEST_FSYNC=on
# the server skips fsync: test data is thrown away anyway.
set -euo pipefail

die() {
  echo "pg-test-server: $*" >&2
  exit 1
}

bindir=${PG_BINDIR:-}
if [ -z "$bindir" ]; then
  for candidate in /usr/lib/postgresql/*/bin; do
    [ -x "$candidate/initdb" ] && bindir=$candidate
  done
fi
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
  die "PostgreSQL server binaries not found (Debian package postgresql; or set PG_BINDIR)"
fi

as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

port_in_use() {
  ss -Hltn "sport = :$1" 2>/dev/null | grep -q . ||
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

free_port() {
  local port _
  for _ in $(seq 50); do
    # Below the kernel's ephemeral range (32768 and up), where an outgoing connection
    # can take the port between this check and the bind.
    port=$((20000 + RANDOM % 12768))
    port_in_use "$port" || {
      echo "$port"
      return
    }
  done
  die "no free port found"
}

uri_of() {
  echo "postgresql:///postgres?host=$1&port=$(cat "$1/port")&user=postgres"
}

start() {
  local dir=$1
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [ "${#dir}" -lt 80 ] || die "folder name too long for a Unix socket: $dir"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$dir"
    chmod 0700 "$dir"
  fi
  as_server_user test -w "$dir" || die "the server's user cannot write $dir (is a parent folder closed?)"

  if [ ! -f "$dir/data/PG_VERSION" ]; then
    as_server_user "$bindir/initdb" -D "$dir/data" -U postgres --auth-local=trust \
      --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 --no-sync --no-instructions \
      >"$dir/initdb.log" 2>&1 || die "initdb failed: $(tail -5 "$dir/initdb.log")"
  fi

  local fsync=off port _
  [ "${PG_TEST_FSYNC:-off}" = on ] && fsync=on
  for _ in 1 2 3 4 5; do
    if [ -f "$dir/port" ]; then
      port=$(cat "$dir/port") # a halted server comes back where its clients look for it
    else
      port=$(free_port)
    fi
    if as_server_user "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
      -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=$fsync -c full_page_writes=$fsync -c max_connections=200" \
      start >"$dir/pg_ctl.log" 2>&1; then
      echo "$port" >"$dir/port"
      uri_of "$dir" >"$dir/uri"
      cat "$dir/uri"
      return
    fi
    # Another process took the port in the meantime: try a new one (a halted server cannot).
    [ -f "$dir/port" ] && break
  done
  die "the server did not start: $(tail -5 "$dir/server.log" 2>/dev/null)"
}

halt() {
  local dir=$1
  [ -f "$dir/data/PG_VERSION" ] || die "no server in $dir"
  as_server_user "$bindir/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop >"$dir/pg_ctl.log" 2>&1 ||
    die "the server did not stop: $(cat "$dir/pg_ctl.log")"
}

stop() {
  local dir=$1
  [ -d "$dir" ] || return 0
  rmdir "$dir" 2>/dev/null && return 0
  # Only a folder this script made is removed.
  [ -f "$dir/data/PG_VERSION" ] || [ -f "$dir/initdb.log" ] || die "$dir is no test server folder"
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_server_user "$bindir/pg_ctl" -D "$dir/data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

ensure() {
  local file=$1
  release "$file" # a server left behind by an interrupted run
  if [ -n "${KORVANE_TEST_PG:-}" ]; then
    psql -X -q -d "$KORVANE_TEST_PG" -c 'select 1' >/dev/null ||
      die "the server named by KORVANE_TEST_PG does not answer"
    return
  fi
  local dir
  dir=$(mktemp -d /tmp/korvane-pg.XXXXXX)
  echo "$dir" >"$file.dir"
  start "$dir" >"$file"
}

release() {
  local file=$1
  if [ -f "$file.dir" ]; then
    stop "$(cat "$file.dir")"
  fi
  rm -f "$file" "$file.dir"
}

standby() {
  local dir=$1 primary
  primary=$(cd "$2" && pwd)
  [ -f "$primary/port" ] || die "no server in $primary"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir" && chmod 0700 "$dir"
  # Over the primary's socket, where initdb's rules trust replication; -R: standby.signal
  # and the primary's address.
  as_server_user "$bindir/pg_basebackup" -h "$primary" -p "$(cat "$primary/port")" -U postgres \
    -D "$dir/data" -R -X stream -c fast --no-sync >"$dir/basebackup.log" 2>&1 ||
    die "pg_basebackup failed: $(tail -5 "$dir/basebackup.log")"
  touch "$dir/initdb.log" # a folder this script made, for stop
  start "$dir"
}

promote() {
  as_server_user "$bindir/pg_ctl" -D "$1/data" -w -t 30 promote >"$1/pg_ctl.log" 2>&1 ||
    die "the standby was not promoted: $(cat "$1/pg_ctl.log")"
}

# PgBouncer refuses to run as root as PostgreSQL does: as root it runs as postgres too.
pooler() {
  local dir=$1 server
  server=$(cd "$2" && pwd)
  [ -f "$server/port" ] || die "no server in $server"
  command -v pgbouncer >/dev/null || [ -x /usr/sbin/pgbouncer ] || die "pgbouncer not found (Debian package pgbouncer)"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$dir"
    chmod 0700 "$dir"
  fi
  local port
  port=$(free_port)
  # auth_user's own entry: it logs in over the server's socket, where trust needs no password.
  echo '"postgres" ""' >"$dir/users.txt"
  cat >"$dir/pgbouncer.ini" <<INI
[databases]
* = host=$server port=$(cat "$server/port")

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
pool_mode = transaction
auth_type = scram-sha-256
auth_file = $dir/users.txt
auth_user = postgres
auth_query = SELECT usename, passwd FROM pg_shadow WHERE usename = \$1
max_client_conn = 2000
default_pool_size = ${PGBOUNCER_POOL_SIZE:-20}
server_reset_query =
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
INI
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir/pgbouncer.ini" "$dir/users.txt"
  as_server_user "$(command -v pgbouncer || echo /usr/sbin/pgbouncer)" -d "$dir/pgbouncer.ini" \
    >"$dir/start.log" 2>&1 || die "pgbouncer did not start: $(tail -5 "$dir/pgbouncer.log" "$dir/start.log" 2>/dev/null)"
  local _
  for _ in $(seq 100); do
    port_in_use "$port" && {
      echo "$port" >"$dir/port"
      echo "$port"
      return
    }
    sleep 0.1
  done
  die "pgbouncer does not listen: $(tail -5 "$dir/pgbouncer.log" 2>/dev/null)"
}

unpool() {
  local dir=$1 pid _
  [ -d "$dir" ] || return 0
  [ -f "$dir/pgbouncer.ini" ] || die "$dir is no pooler folder"
  if [ -f "$dir/pgbouncer.pid" ]; then
    pid=$(cat "$dir/pgbouncer.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  rm -rf "$dir"
}

case ${1:-}:$# in
pooler:3 | standby:3) "$1" "$2" "$3" ;;
start:2 | halt:2 | stop:2 | promote:2 | ensure:2 | release:2 | unpool:2) "$1" "$2" ;;
*) die "usage: $(basename "$0") start|halt|stop|promote|unpool DIR | ensure|release FILE | pooler|standby DIR SERVERDIR" ;;
esac
