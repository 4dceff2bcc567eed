#!/usr/bin/env bash
# Measures the KDE shortcut daemon on a private session bus with the fake
# kglobalaccel: resident memory and CPU time (daemon and its busctl) after a
# quiet period, then the delay from an emitted press to the start of the
# launched instance (median of 20 presses).
# Usage: bench/daemon_bench.sh [BUILD_DIR] [IDLE_SECONDS]   (defaults: build, 60)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-build}
IDLE=${2:-60}
PY=/usr/bin/python3
BIN=$ROOT/$BUILD/tests/recording_wendlow
[[ -x $BIN ]] || { echo "build $BIN first (cmake --build $BUILD)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/wendlow-bench.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -f $WORK/dbus.pid ]] && kill "$(cat "$WORK/dbus.pid")" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 3>"$WORK/dbus.addr" 4>"$WORK/dbus.pid" 2>/dev/null
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$WORK/dbus.addr")
echo '{}' >"$WORK/cfg.json"
$PY tests/kde_shortcuts/fake_kglobalaccel.py "$WORK/cfg.json" "$WORK/calls.jsonl" &
PIDS+=($!)
for _ in $(seq 100); do
  busctl --user status org.kde.kglobalaccel >/dev/null 2>&1 && break
  sleep 0.05
done

mkdir -p "$WORK/home"
HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/.config XDG_CURRENT_DESKTOP=KDE WENDLOW_RECORD=$WORK/launches \
  "$BIN" daemon 2> >($PY -u -c '
import sys, time
out = open(sys.argv[1], "w", buffering=1)
for line in sys.stdin:
    out.write(f"{time.monotonic_ns()} {line}")
' "$WORK/daemon.err") &
DAEMON=$!
PIDS+=($DAEMON)

press() { busctl --user call org.kde.kglobalaccel /test org.wendlow.test.FakeKGlobalAccel Press ss io.github.wendlow.Wendlow "$1"; }
# Wait until presses get through (busctl has joined the bus).
for _ in $(seq 100); do
  press warm_up
  sleep 0.1
  [[ -s $WORK/launches ]] && break
done
[[ -s $WORK/launches ]] || { cat "$WORK/daemon.err"; echo "the daemon launched nothing" >&2; exit 1; }
sleep 0.5
rm -f "$WORK/launches"

MONITOR=$(pgrep -P "$DAEMON" -x busctl || true)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
d0=$(ticks "$DAEMON"); m0=$(ticks "$MONITOR")
echo "idling ${IDLE}s…"
sleep "$IDLE"
d1=$(ticks "$DAEMON"); m1=$(ticks "$MONITOR")
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
threads() { awk '/Threads/ {print $2}' "/proc/$1/status"; }
echo "daemon:  RSS $(rss "$DAEMON") kB, $(threads "$DAEMON") threads, CPU during idle $(( (d1 - d0) * 1000 / hz )) ms, total $(( d1 * 1000 / hz )) ms"
echo "busctl:  RSS $(rss "$MONITOR") kB, CPU during idle $(( (m1 - m0) * 1000 / hz )) ms, total $(( m1 * 1000 / hz )) ms"

for i in $(seq 20); do
  press translate_ocr
  sleep 0.15
done
sleep 0.5
$PY - "$WORK/calls.jsonl" "$WORK/launches" "$WORK/daemon.err" <<'PYEOF'
import json, statistics, sys
presses = [json.loads(l)["monotonic_ns"] for l in open(sys.argv[1])
           if json.loads(l)["method"] == "Press" and json.loads(l)["shortcut"] == "translate_ocr"]
starts = sorted(int(l.split()[0]) for l in open(sys.argv[2]))
# The daemon's "pressed" lines, stamped as they arrived: the signal parsed, the launch about to start.
parsed = [int(l.split()[0]) for l in open(sys.argv[3]) if "pressed translate_ocr" in l]
if not (len(starts) == len(presses) == len(parsed)):
    sys.exit(f"{len(presses)} presses, {len(parsed)} pressed lines, {len(starts)} launches")
def report(name, delays):
    print(f"{name}: median {statistics.median(delays):.2f} ms, min {min(delays):.2f} ms, "
          f"max {max(delays):.2f} ms over {len(delays)} presses")
report("press to launched instance's start", [(s - p) / 1e6 for p, s in zip(presses, starts)])
report("  of which press to the daemon's pressed line", [(d - p) / 1e6 for p, d in zip(presses, parsed)])
report("  and pressed line to the instance's start", [(s - d) / 1e6 for d, s in zip(parsed, starts)])
PYEOF
