#!/usr/bin/env bash
# The popup's costs under an X server (DISPLAY, else a private Xvfb):
#  - which libraries `wendlow` loads at start (no SDL/GL may be among them),
#  - `wendlow --version` with hyperfine,
#  - main → first drawn frame of the popup (module load included), median of RUNS,
#  - CPU time and memory of an idle popup over IDLE_SECONDS,
#  - one frame with a 1 MB text in the views (bench/popup_frame_bench.cpp).
# Usage: bench/popup.sh [build folder]
set -euo pipefail
BUILD=$(realpath "${1:-$(dirname "$0")/../build}")
RUNS=${RUNS:-20}
IDLE_SECONDS=${IDLE_SECONDS:-5}
WORK=$(mktemp -d)
cleanup() {
  [[ -n ${POPUP_PID:-} ]] && kill "$POPUP_PID" 2>/dev/null || true
  [[ -n ${XVFB_PID:-} ]] && kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
export HOME=$WORK XDG_CONFIG_HOME=$WORK/.config XDG_RUNTIME_DIR=$WORK/run
mkdir -m 700 "$WORK/run"
unset WAYLAND_DISPLAY
if [[ -z ${DISPLAY:-} ]]; then
  exec 5>"$WORK/display"
  Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 100); do [[ -s $WORK/display ]] && break; sleep 0.1; done
  export DISPLAY=:$(head -n1 "$WORK/display")
fi
"$BUILD/wendlow" config-path >/dev/null

echo "libraries of wendlow at start:"
ldd "$BUILD/wendlow" | awk '{print "  " $1}' | grep -v vdso
if ldd "$BUILD/wendlow" | grep -Eqi 'sdl|libgl|opengl|imgui'; then echo "  (GUI libraries present!)"; fi

hyperfine -N --warmup 10 --runs 100 --export-json "$WORK/v.json" "$BUILD/wendlow --version" >/dev/null
/usr/bin/python3 - "$WORK/v.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print(f"wendlow --version: median {r['median'] * 1000:.2f} ms, mean {r['mean'] * 1000:.2f} ms")
PY

: >"$WORK/frames"
for _ in $(seq "$RUNS"); do "$BUILD/popup_first_frame" >>"$WORK/frames" 2>/dev/null; done
/usr/bin/python3 - "$WORK/frames" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
module = [float(r[1]) for r in rows]; frame = [float(r[3]) for r in rows]
print(f"main -> module loaded: median {statistics.median(module):.1f} ms")
print(f"main -> first frame:   median {statistics.median(frame):.1f} ms (min {min(frame):.1f}, max {max(frame):.1f}, {len(frame)} runs)")
PY

"$BUILD/wendlow" popup 2>/dev/null &
POPUP_PID=$!
sleep 2  # let it open and settle
tick=$(getconf CLK_TCK)
a=$(awk '{print $14+$15}' "/proc/$POPUP_PID/stat")
sleep "$IDLE_SECONDS"
b=$(awk '{print $14+$15}' "/proc/$POPUP_PID/stat")
rss=$(awk '/VmRSS/ {print $2}' "/proc/$POPUP_PID/status")
echo "idle popup: $(( (b - a) * 1000 / tick )) ms CPU in ${IDLE_SECONDS} s, RSS $((rss / 1024)) MiB"

# One frame with a 1 MB one-line text in the source or the result view: idle,
# typing into the source, and after a resize (laid out by ImGui without a window).
"$BUILD/bench/popup_frame_bench" --benchmark_min_time=0.2 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '^BM_.*_median|^Benchmark' || true
