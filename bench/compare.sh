#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The request path's benchmarks in about a minute, each figure printed beside the one
# docs/PERFORMANCE.md records: the listener (bench/server/run-bench.sh), the encoder
# driver (encoder_roundtrip_bench), the activity view (korvane-activity-bench) and the two
# encoders on one PostgreSQL (bench/records/run-encoders-bench.sh, 10 s per scenario, on a
# private server it starts; --no-store leaves it out, and without PostgreSQL it is skipped).
#
#   bench/compare.sh [--seconds S] [--no-store] [BIN_DIR]
#
# BIN_DIR defaults to build/bin (the Release build of the default preset); S is the
# listener's time per scenario (default 3). The documented figures come from the table
# between the "compare.sh figures" markers in docs/PERFORMANCE.md, one row per key; a
# key the table lacks, or whose figure is "—", prints "—".
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=3
store=1
bin_arg=
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=${2:?--seconds needs a value}; shift 2 ;;
    --no-store) store=0; shift ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "compare: unknown option $1" >&2; exit 2 ;;
    *) bin_arg=$1; shift ;;
  esac
done
bin=$(cd "${bin_arg:-$root/build/bin}" && pwd)
needed=(korvaned encoder-sim korvane-load nul-echo-server encoder_roundtrip_bench korvane-activity-bench)
for program in "${needed[@]}"; do
  [ -x "$bin/$program" ] || {
    echo "compare: $bin/$program is missing; build first: cmake --build build --target ${needed[*]}" >&2
    exit 1
  }
done

out=$(mktemp -d /tmp/korvane-compare-XXXXXX)
trap 'rm -rf "$out"' EXIT

# Runs one benchmark into its file; on failure shows what it printed and stops.
run() {
  local name=$1
  shift
  echo "compare: $name ..." >&2
  if ! "$@" >"$out/$name.txt" 2>"$out/$name.err"; then
    echo "compare: $name failed:" >&2
    cat "$out/$name.txt" "$out/$name.err" >&2
    exit 1
  fi
}

run listener bash "$root/bench/server/run-bench.sh" "$bin" "$seconds"
run encoder "$bin/encoder_roundtrip_bench" 500
run activity env QT_QPA_PLATFORM=offscreen "$bin/korvane-activity-bench" 2000 100000
if [ "$store" = 1 ] && { [ ! -x "$bin/encoders_bench" ] || [ ! -x "$bin/records_bench" ]; }; then
  echo "compare: encoders_bench or records_bench is not built, the store benchmark is skipped" >&2
  store=0
fi
if [ "$store" = 1 ] && [ ! -x "${PG_BINDIR:-/nonexistent}/initdb" ] &&
  ! ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1; then
  echo "compare: no PostgreSQL server here, the store benchmark is skipped" >&2
  store=0
fi
if [ "$store" = 1 ]; then
  run store bash "$root/bench/records/run-encoders-bench.sh" "$bin" 10 300
fi

commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
echo "# bench/compare.sh on $(date -u '+%Y-%m-%d %H:%M UTC') at commit $commit, $(nproc) cores," \
  "load $(cut -d' ' -f1-3 /proc/loadavg), listener ${seconds}s per scenario"
python3 - "$root/docs/PERFORMANCE.md" "$out" <<'EOF'
import os
import re
import sys

doc_path, out = sys.argv[1], sys.argv[2]


def read(name):
    path = os.path.join(out, name + ".txt")
    return open(path, encoding="utf-8").read() if os.path.exists(path) else ""


# The documented figures: the rows between the markers, key in the first column.
documented = {}
inside = False
for line in open(doc_path, encoding="utf-8"):
    if "compare.sh figures: begin" in line:
        inside = True
    elif "compare.sh figures: end" in line:
        inside = False
    elif inside and line.startswith("|"):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) >= 3 and cells[0].startswith("`"):
            documented[cells[0].strip("`")] = (cells[1], cells[2])
if not documented:
    sys.exit("compare: no figures between the compare.sh markers in " + doc_path)

now = {}

# korvane-load: "LABEL clients=N ... rate= R/s median= M ms p99= P ms [rss_idle=X MB ...]"
listener_keys = {
    ("Korvane ReadCard", "1"): "listener.readcard.1",
    ("Korvane ReadCard", "16"): "listener.readcard.16",
    ("Korvane unknown type", "1"): "listener.unknown.1",
    ("baseline NUL echo", "1"): "listener.echo.1",
    ("Korvane unknown type", "16"): "listener.unknown.16",
    ("baseline NUL echo", "16"): "listener.echo.16",
    ("Korvane ReadCard, idle held", "1"): "listener.idle",
}
for line in read("listener").splitlines():
    m = re.match(r"(.+?)\s+clients=(\d+).*rate=\s*([\d.]+)/s\s+median=\s*([\d.]+)ms\s+p99=\s*([\d.]+)ms", line)
    if not m or (m.group(1), m.group(2)) not in listener_keys:
        continue
    key = listener_keys[(m.group(1), m.group(2))]
    now[key + ".rate"] = float(m.group(3))
    now[key + ".median"] = float(m.group(4))
    now[key + ".p99"] = float(m.group(5))
    rss = re.search(r"rss_start=([\d.]+)MB rss_idle=([\d.]+)MB", line)
    if rss:
        now[key + ".rss_start"] = float(rss.group(1))
        now[key + ".rss_idle"] = float(rss.group(2))
for clients in ("1", "16"):
    unknown, echo = now.get("listener.unknown.%s.rate" % clients), now.get("listener.echo.%s.rate" % clients)
    if unknown and echo:
        now["listener.unknown_of_echo.%s" % clients] = unknown / echo

# encoder_roundtrip_bench: "NAME calls N median X us p90 Y us p99 Z us mean W us", shown in ms.
for line in read("encoder").splitlines():
    m = re.match(r"(.+?)\s+calls\s+\d+\s+median\s+([\d.]+) us\s+p90\s+([\d.]+) us\s+p99\s+([\d.]+) us", line)
    if m:
        name = m.group(1).strip().replace(" ", "_")
        for part, value in zip(("median", "p90", "p99"), m.groups()[1:]):
            now["encoder.%s.%s" % (name, part)] = float(value) / 1000

activity = read("activity")
m = re.search(r"without view ([\d.]+) s \((\d+)/s\), with view ([\d.]+) s \((\d+)/s\)", activity)
if m:
    now["activity.without_view.rate"] = float(m.group(2))
    now["activity.with_view.rate"] = float(m.group(4))
m = re.search(r"over \d+ rows: .* in ([\d.]+) s", activity)
if m:
    now["activity.records_opened"] = float(m.group(1))

for line in read("store").splitlines():
    m = re.match(r"(\d) encoders?\s.*rate ([\d.]+)/s\s+store share median ([\d.]+) ms\s+p99 ([\d.]+) ms", line)
    if m:
        key = "store.encoders.%s" % m.group(1)
        now[key + ".rate"] = float(m.group(2))
        now[key + ".store_median"] = float(m.group(3))
        now[key + ".store_p99"] = float(m.group(4))


def number(text):
    return float(text.replace(",", ""))


def middle(text):
    """The middle of a documented figure or range ("2,410–2,600", "0.41 ms"); None for "—"."""
    values = [number(v) for v in re.findall(r"\d[\d,]*(?:\.\d+)?", text)]
    return sum(values[:2]) / len(values[:2]) if values else None


def shown(value):
    if value >= 1000:
        return "{:,.0f}".format(value)
    if value >= 100:
        return "%.0f" % value
    if value >= 10:
        return "%.1f" % value
    if value >= 1:
        return "%.2f" % value
    return "%.3g" % value


def unit(key):
    last = key.rsplit(".", 1)[-1]
    if last in ("median", "p90", "p99", "store_median", "store_p99"):
        return " ms"
    if last.startswith("rss_"):
        return " MB"
    return " s" if last == "records_opened" else ""


print("%-58s %16s %12s %8s" % ("Figure", "documented", "now", "now/doc"))
for key, (figure, doc) in documented.items():
    value = now.get(key)
    mid = middle(doc)
    ratio = "%.2f" % (value / mid) if value is not None and mid else "—"
    print("%-58s %16s %12s %8s" % (figure, doc, shown(value) + unit(key) if value is not None else "—", ratio))
missing = sorted(k for k in documented if k not in now and (k.split(".")[0] != "store" or os.path.exists(os.path.join(out, "store.txt"))))
if missing:
    print("compare: no measurement for " + ", ".join(missing), file=sys.stderr)
EOF
