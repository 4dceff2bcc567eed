#!/usr/bin/env bash
# Builds wendlow and runs the whole suite: unit and end-to-end tests under a
# private D-Bus session bus and an Xvfb display, then bounded fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build

WORK=$(mktemp -d "${TMPDIR:-/tmp}/wendlow-test.XXXXXX")
cleanup() {
  [[ -f $WORK/dbus.pid ]] && kill "$(cat "$WORK/dbus.pid")" 2>/dev/null || true
  [[ -n ${XVFB_PID:-} ]] && kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A private session bus for the suite; nothing reaches the user's own bus, and
# nothing installed on the machine can be activated on it.
dbus-daemon --config-file="$ROOT/tests/support/bus.conf" --fork --nopidfile --print-address=3 --print-pid=4 3>"$WORK/dbus.addr" 4>"$WORK/dbus.pid"
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$WORK/dbus.addr")
export DBUS_SESSION_BUS_ADDRESS

# An X server for the window and selection tests.
exec 5>"$WORK/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
for _ in $(seq 100); do [[ -s $WORK/display ]] && break; sleep 0.1; done
DISPLAY=:$(head -n1 "$WORK/display")
export DISPLAY
unset WAYLAND_DISPLAY

# WENDLOW_CTEST_ARGS narrows the run while working (e.g. "-R Portal");
# FUZZ_SECONDS=0 leaves the fuzz runs out.
# shellcheck disable=SC2086
ctest --test-dir build --output-on-failure -j"$(nproc)" ${WENDLOW_CTEST_ARGS:-}

# Bounded fuzz runs of every libFuzzer target.
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
if ((FUZZ_SECONDS > 0)) && compgen -G "fuzz/*_fuzz.cpp" >/dev/null; then
  CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWENDLOW_FUZZ=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L"
  cmake --build build-fuzz
  for src in fuzz/*_fuzz.cpp; do
    name=$(basename "$src" .cpp)
    corpus="$WORK/corpus-$name"
    mkdir -p "$corpus"
    [[ -d fuzz/corpus/$name ]] && cp -r "fuzz/corpus/$name/." "$corpus/"
    # The configuration reader is seeded with 80 KB documents nested 40,000
    # levels deep (fuzz/corpus/config_fuzz); its inputs may grow that large.
    max_len=()
    [[ $name == config_fuzz ]] && max_len=(-max_len=100000)
    echo "fuzzing $name for ${FUZZ_SECONDS}s"
    build-fuzz/fuzz/"$name" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 "${max_len[@]}" "$corpus" >"$WORK/$name.log" 2>&1 ||
      { tail -n 60 "$WORK/$name.log"; echo "fuzz target $name failed"; exit 1; }
  done
fi
echo "all tests passed"
