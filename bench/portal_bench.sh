#!/usr/bin/env bash
# Measures the portal shortcut daemon on a private session bus with the fake
# GlobalShortcuts portal: resident memory, threads and CPU time after a quiet
# period, then the delay from an emitted Activated signal to the start of the
# launched instance (median of 20 activations), and finished instances left
# unreaped afterwards.
# Usage: bench/portal_bench.sh [BUILD_DIR] [IDLE_SECONDS]   (defaults: build, 60)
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
$PY tests/support/fake_portal.py &
PIDS+=($!)
for _ in $(seq 100); do
  busctl --user status org.freedesktop.portal.Desktop >/dev/null 2>&1 && break
  sleep 0.05
done

mkdir -p "$WORK/home"
HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/.config XDG_CURRENT_DESKTOP=GNOME WENDLOW_RECORD=$WORK/launches \
  "$BIN" daemon 2>"$WORK/daemon.err" &
DAEMON=$!
PIDS+=($DAEMON)

activate() {
  busctl --user call org.freedesktop.portal.Desktop /org/wendlow/test org.wendlow.test.PortalControl Activate s "$1"
}
# Wait until activations get through (the daemon has subscribed).
for _ in $(seq 100); do
  activate warm_up
  sleep 0.1
  [[ -s $WORK/launches ]] && break
done
[[ -s $WORK/launches ]] || { cat "$WORK/daemon.err"; echo "the daemon launched nothing" >&2; exit 1; }
sleep 0.5
rm -f "$WORK/launches"

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
d0=$(ticks "$DAEMON")
echo "idling ${IDLE}s…"
sleep "$IDLE"
d1=$(ticks "$DAEMON")
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
threads() { awk '/Threads/ {print $2}' "/proc/$1/status"; }
echo "daemon: RSS $(rss "$DAEMON") kB, $(threads "$DAEMON") threads, $(ls "/proc/$DAEMON/fd" | wc -l) fds," \
  "CPU during idle $(( (d1 - d0) * 1000 / hz )) ms, total $(( d1 * 1000 / hz )) ms"

$PY - "$DBUS_SESSION_BUS_ADDRESS" "$WORK/launches" <<'PYEOF'
import statistics, sys, time
import dbus
bus = dbus.bus.BusConnection(sys.argv[1])
control = bus.get_object("org.freedesktop.portal.Desktop", "/org/wendlow/test")
sent = []
for _ in range(20):
    sent.append(time.monotonic_ns())
    control.Activate("translate_ocr", dbus_interface="org.wendlow.test.PortalControl")
    time.sleep(0.15)
time.sleep(0.5)
starts = sorted(int(l.split()[0]) for l in open(sys.argv[2]))
if len(starts) != len(sent):
    sys.exit(f"{len(sent)} activations, {len(starts)} launches")
delays = [(s - p) / 1e6 for p, s in zip(sent, starts)]
print(f"activation to launched instance's start: median {statistics.median(delays):.2f} ms, "
      f"min {min(delays):.2f} ms, max {max(delays):.2f} ms over {len(delays)} activations")
PYEOF
sleep 0.2
echo "after the activations: RSS $(rss "$DAEMON") kB, $(ls "/proc/$DAEMON/fd" | wc -l) fds," \
  "$(ps -o stat= --ppid "$DAEMON" | grep -c Z || true) unreaped finished instances"
