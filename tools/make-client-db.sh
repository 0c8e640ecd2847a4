#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Creates the room database Client.mdb from its schema when the file is missing.
# An existing file is never touched. Usage: make-client-db.sh PATH
# The schema is records/Client.sql of the source tree, Client.sql beside this
# script (build folder), /usr/share/korvane/Client.sql beside /usr/lib/korvane
# (package), or the file named by KORVANE_CLIENT_SQL.
#
# Given a PostgreSQL connection instead of a path (a postgresql:// or postgres:// URI,
# or libpq's key=value text such as "host=db dbname=rooms user=korvane"; the same text
# as DbConnection in Option.ini), it creates the tables of ClientPg.sql (found like
# Client.sql, or named by KORVANE_CLIENT_PG_SQL) in that database where they are
# missing; tables already there are left alone. The database must exist and use UTF8.
# Give the password through ~/.pgpass or PGPASSWORD rather than on the command line.
set -euo pipefail

name=$(basename "$0")
# Also when run through a link (/usr/bin/korvane-make-client-db): the schema lies
# beside the script itself.
here=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)

usage() {
  echo "Usage: $name [--help] [--version] PATH|POSTGRESQL-CONNECTION"
}

# The build writes the version in; run from the source tree it is read from there.
version="@KORVANE_VERSION_TEXT@"
if [ "${version#@}" != "$version" ]; then
  version=$(sed -n 's/^project(Korvane VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt" 2>/dev/null || true)
  commit=$(git -C "$here" rev-parse --short=12 HEAD 2>/dev/null || true)
  version="${version:-unknown}${commit:+ (commit $commit)}"
fi

case "${1:-}" in
  -h | --help)
    usage
    echo "Creates the room database Client.mdb at PATH from the schema Client.sql when"
    echo "PATH does not exist yet; an existing file is never touched. Given a PostgreSQL"
    echo "connection (postgresql://... or key=value), creates the missing tables there."
    echo "Run as root in a folder another user owns, the file is made that user's."
    echo "Environment: KORVANE_CLIENT_SQL and KORVANE_CLIENT_PG_SQL name other schema files."
    exit 0
    ;;
  --version)
    echo "$name $version"
    exit 0
    ;;
  -?*)
    echo "$name: unknown option '$1'" >&2
    usage >&2
    exit 2
    ;;
esac
if [ $# -ne 1 ] || [ -z "$1" ]; then
  usage >&2
  exit 2
fi
target=$1

find_schema() { # NAME OVERRIDE
  local candidate
  if [ -n "$2" ]; then
    echo "$2"
    return
  fi
  for candidate in "$here/../records/$1" "$here/$1" "$here/../../share/korvane/$1"; do
    if [ -f "$candidate" ]; then
      echo "$candidate"
      return
    fi
  done
}

# SCHEMA OVERRIDE TOOL MESSAGE: prints the schema's path; ends the script when the
# schema or the tool that loads it is missing.
schema_and_tool() {
  local found
  found=$(find_schema "$1" "$2")
  if [ -z "$found" ] || [ ! -f "$found" ]; then
    echo "$name: schema $1 not found" >&2
    exit 1
  fi
  if ! command -v "$3" >/dev/null; then
    echo "$name: $4" >&2
    exit 1
  fi
  echo "$found"
}

if [[ $target =~ ^(postgresql|postgres):// ]] || [[ $target =~ ^[[:space:]]*[A-Za-z_]+[[:space:]]*= ]]; then
  schema=$(schema_and_tool ClientPg.sql "${KORVANE_CLIENT_PG_SQL:-}" psql "psql is needed (Debian package postgresql-client)") || exit 1
  encoding=$(psql -X -q -t -A -v ON_ERROR_STOP=1 -d "$target" \
    -c "select pg_encoding_to_char(encoding) from pg_database where datname = current_database()")
  if [ "$encoding" != UTF8 ]; then
    echo "$name: the database's encoding is $encoding, not UTF8" >&2
    exit 1
  fi
  # One transaction: all of the schema or nothing.
  exec psql -X -q -1 -v ON_ERROR_STOP=1 -d "$target" -c "set client_min_messages = warning" -f "$schema" >/dev/null
fi

if [ -e "$target" ]; then
  exit 0
fi

schema=$(schema_and_tool Client.sql "${KORVANE_CLIENT_SQL:-}" sqlite3 "the sqlite3 shell is needed (Debian package sqlite3)") || exit 1

# Built under a temporary name beside the target, then linked into place: the link
# fails rather than replace a file that appeared meanwhile, and nobody ever sees a
# half-made database.
dir=$(dirname "$target")
tmp=$(mktemp "$dir/.Client.mdb.XXXXXX")
trap 'rm -f "$tmp"' EXIT
rm -f "$tmp" # so sqlite3 creates it with the usual permissions, not mktemp's 0600
sqlite3 -bail "$tmp" < "$schema"
# Run as root in a folder another user owns (the service's /var/lib/korvane), the
# database is that owner's, so that the service can write it.
owner=$(stat -c %u:%g "$dir")
if [ "$(id -u)" = 0 ] && [ "${owner%%:*}" != 0 ]; then
  chown "$owner" "$tmp"
fi
if ! ln "$tmp" "$target" 2>/dev/null; then
  if [ -e "$target" ]; then
    exit 0
  fi
  # Filesystems without hard links: no-clobber move.
  mv -n "$tmp" "$target"
fi
