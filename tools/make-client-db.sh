#!/usr/bin/env bash
# Creates the room database Client.mdb from its schema when the file is missing.
# An existing file is never touched. Usage: make-client-db.sh PATH
# The schema is records/Client.sql of the source tree, Client.sql beside this
# script (build folder), /usr/share/korvane/Client.sql beside /usr/lib/korvane
# (package), or the file named by KORVANE_CLIENT_SQL.
set -euo pipefail

name=$(basename "$0")
here=$(cd "$(dirname "$0")" && pwd)

usage() {
  echo "Usage: $name [--help] [--version] PATH"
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
    echo "PATH does not exist yet; an existing file is never touched."
    echo "Environment: KORVANE_CLIENT_SQL names another schema file."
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

if [ -e "$target" ]; then
  exit 0
fi

schema=${KORVANE_CLIENT_SQL:-}
if [ -z "$schema" ]; then
  for candidate in "$here/../records/Client.sql" "$here/Client.sql" "$here/../../share/korvane/Client.sql"; do
    if [ -f "$candidate" ]; then
      schema=$candidate
      break
    fi
  done
fi
if [ -z "$schema" ] || [ ! -f "$schema" ]; then
  echo "$name: schema Client.sql not found" >&2
  exit 1
fi
if ! command -v sqlite3 >/dev/null; then
  echo "$name: the sqlite3 shell is needed (Debian package sqlite3)" >&2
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
