#!/usr/bin/env bash
# Creates the room database Client.mdb from its schema when the file is missing.
# An existing file is never touched. Usage: make-client-db.sh PATH
# The schema is records/Client.sql of the source tree, Client.sql beside this
# script (installed layout), or the file named by KORVANE_CLIENT_SQL.
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $(basename "$0") PATH" >&2
  exit 2
fi
target=$1

if [ -e "$target" ]; then
  exit 0
fi

here=$(cd "$(dirname "$0")" && pwd)
schema=${KORVANE_CLIENT_SQL:-}
if [ -z "$schema" ]; then
  for candidate in "$here/../records/Client.sql" "$here/Client.sql"; do
    if [ -f "$candidate" ]; then
      schema=$candidate
      break
    fi
  done
fi
if [ -z "$schema" ] || [ ! -f "$schema" ]; then
  echo "$(basename "$0"): schema Client.sql not found" >&2
  exit 1
fi
if ! command -v sqlite3 >/dev/null; then
  echo "$(basename "$0"): the sqlite3 shell is needed (Debian package sqlite3)" >&2
  exit 1
fi

# Built under a temporary name beside the target, then linked into place: the link
# fails rather than replace a file that appeared meanwhile, and nobody ever sees a
# half-made database.
dir=$(dirname "$target")
tmp=$(mktemp "$dir/.Client.mdb.XXXXXX")
trap 'rm -f "$tmp"' EXIT
rm -f "$tmp" # so sqlite3 creates it with the usual permissions, not mktemp's 0600
sqlite3 -bail "$tmp" < "$schema"
if ! ln "$tmp" "$target" 2>/dev/null; then
  if [ -e "$target" ]; then
    exit 0
  fi
  # Filesystems without hard links: no-clobber move.
  mv -n "$tmp" "$target"
fi
