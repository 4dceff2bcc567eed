#!/usr/bin/env bash
# The popup's memory under paste-and-type rounds, to see whether it levels
# off: in one popup, each round is Ctrl+A, Ctrl+V of a 32 KB text, Ctrl+End
# and five typed characters in the source editor. After every BATCH rounds
# it prints the popup's resident memory (VmRSS) and its anonymous part
# (RssAnon: the heap and the like, without the mapped files), and how much
# each grew per round over the batch.
#
# It runs the popup of the test build (tests/probe/wendlow, which reports its
# state after every frame, so each round is waited for until its text is in
# the editor) under a private Xvfb, with xclip serving the clipboard and
# xdotool typing.
# Usage: [ROUNDS=400] [BATCH=20] bench/popup_memory.sh [build folder]
set -euo pipefail
BUILD=$(realpath "${1:-$(dirname "$0")/../build}")
ROUNDS=${ROUNDS:-400}
BATCH=${BATCH:-20}
POPUP=$BUILD/tests/probe/wendlow
[[ -x $POPUP ]] || { echo "no $POPUP: build the tests first" >&2; exit 1; }
WORK=$(mktemp -d)
cleanup() {
  [[ -n ${POPUP_PID:-} ]] && kill "$POPUP_PID" 2>/dev/null || true
  [[ -n ${XCLIP_PID:-} ]] && kill "$XCLIP_PID" 2>/dev/null || true
  [[ -n ${XVFB_PID:-} ]] && kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
export HOME=$WORK XDG_CONFIG_HOME=$WORK/.config XDG_RUNTIME_DIR=$WORK/run
mkdir -m 700 "$WORK/run"
unset WAYLAND_DISPLAY

# A server of its own: the clipboard and the keyboard focus are taken over.
exec 5>"$WORK/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
XVFB_PID=$!
for _ in $(seq 100); do [[ -s $WORK/display ]] && break; sleep 0.1; done
exec 5>&-
export DISPLAY=:$(head -n1 "$WORK/display")

"$BUILD/wendlow" config-path >/dev/null  # the default configuration: nothing here translates

# 32 KB of prose in lines of about 70 bytes.
/usr/bin/python3 - "$WORK/paste.txt" <<'PY'
import sys
words = ("the committee met on a grey morning to weigh the proposal for the new bridge "
         "across the river and after a long debate about costs traffic and the old ferry").split()
out, line, i = [], "", 0
while sum(len(l) + 1 for l in out) + len(line) < 32 * 1024:
    word = words[i % len(words)]; i += 1
    if len(line) + len(word) + 1 > 70:
        out.append(line); line = word
    else:
        line = f"{line} {word}" if line else word
text = "\n".join(out + [line])[: 32 * 1024]
open(sys.argv[1], "w").write(text)
PY
xclip -quiet -selection clipboard -i "$WORK/paste.txt" >/dev/null 2>&1 &
XCLIP_PID=$!

WENDLOW_POPUP_STATE=$WORK/state.json "$POPUP" popup 2>/dev/null &
POPUP_PID=$!

/usr/bin/python3 - "$POPUP_PID" "$WORK/state.json" "$WORK/paste.txt" "$ROUNDS" "$BATCH" <<'PY'
import json, os, subprocess, sys, time
pid, state_path, paste_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
rounds, batch = int(sys.argv[4]), int(sys.argv[5])
paste = open(paste_path).read()

def state():
    try:
        with open(state_path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None

def wait_for(done, what, limit=60):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if done():
            return
        time.sleep(0.01)
    sys.exit(f"timed out waiting for {what}")

def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True).stdout

def memory():
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "RssAnon"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"], values["RssAnon"]

def window_id():
    r = subprocess.run(["xdotool", "search", "--pid", str(pid), "--name", "^Wendlow$"],
                       capture_output=True, text=True)
    return r.stdout.split()[0] if r.returncode == 0 and r.stdout.strip() else None

wait_for(window_id, "the popup's window")
window = window_id()
wait_for(lambda: state() is not None, "the first frame")
xdotool("windowfocus", "--sync", window)
xdotool("mousemove", "--window", window, "200", "100")
xdotool("click", "1")  # into the source editor

start = time.monotonic()
rss0, anon0 = memory()
print(f"{'round':>6} {'RSS KiB':>9} {'anon KiB':>9} {'KiB/round':>10} {'anon/round':>10}")
print(f"{0:>6} {rss0:>9} {anon0:>9}")
last_rss, last_anon = rss0, anon0
for n in range(1, rounds + 1):
    letter = "abcdefghijklmnopqrstuvwxyz"[n % 26]
    # As a keyboard's keys come: through the server's test extension to the
    # focused window.
    xdotool("key", "ctrl+a", "ctrl+v", "ctrl+End", *[letter] * 5)
    want = paste + letter * 5
    wait_for(lambda: (s := state()) is not None and s["input"] == want, f"round {n}")
    if n % batch == 0:
        rss, anon = memory()
        print(f"{n:>6} {rss:>9} {anon:>9} {(rss - last_rss) / batch:>10.1f} {(anon - last_anon) / batch:>10.1f}",
              flush=True)
        last_rss, last_anon = rss, anon
rss, anon = memory()
print(f"over {rounds} rounds: RSS {rss - rss0:+d} KiB, anon {anon - anon0:+d} KiB "
      f"({time.monotonic() - start:.0f} s)")
PY
