#!/usr/bin/env bash
# Builds wendlow and runs the whole suite: unit and end-to-end tests under a
# private D-Bus session bus and an Xvfb display, then bounded fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

scripts/install-deps.sh --tests

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build

WORK=$(mktemp -d "${TMPDIR:-/tmp}/wendlow-test.XXXXXX")

# Every process of this run carries the marker in its environment; after the
# run, one that still does is a process the suite left behind.
WENDLOW_TEST_RUN=$(basename "$WORK")
export WENDLOW_TEST_RUN

# The processes other than this shell whose environment holds the marker, as
# "pid command" lines in LEFTOVERS (only shell built-ins: a process started
# here would carry the marker itself).
find_leftovers() {
  LEFTOVERS=()
  local dir pid entry marked arg command
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [[ $pid == "$$" || $pid == "$BASHPID" ]] && continue
    marked=0
    while IFS= read -r -d '' entry; do
      [[ $entry == "WENDLOW_TEST_RUN=$WENDLOW_TEST_RUN" ]] && { marked=1; break; }
    done 2>/dev/null <"$dir/environ" || continue
    ((marked)) || continue
    command=
    while IFS= read -r -d '' arg; do command+="$arg "; done 2>/dev/null <"$dir/cmdline" || true
    LEFTOVERS+=("$pid ${command:-?}")
  done
}

# Ends a process that is not a child of this shell, waiting up to 5 s.
end_process() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}

cleanup() {
  local status=$?
  [[ -f $WORK/dbus.pid ]] && end_process "$(cat "$WORK/dbus.pid")"
  if [[ -n ${XVFB_PID:-} ]]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
  find_leftovers
  if ((${#LEFTOVERS[@]})); then
    echo "the suite left ${#LEFTOVERS[@]} process(es) running (now killed):" >&2
    local line
    for line in "${LEFTOVERS[@]}"; do
      echo "  $line" >&2
      kill -KILL "${line%% *}" 2>/dev/null || true
    done
    status=1
  fi
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT

# A private session bus for the suite; nothing reaches the user's own bus, and
# nothing installed on the machine can be activated on it.
dbus-daemon --config-file="$ROOT/tests/support/bus.conf" --fork --nopidfile --print-address=3 --print-pid=4 3>"$WORK/dbus.addr" 4>"$WORK/dbus.pid"
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$WORK/dbus.addr")
export DBUS_SESSION_BUS_ADDRESS
activatable=$(busctl --user call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus ListActivatableNames)
if [[ $activatable != 'as 1 "org.freedesktop.DBus"' ]]; then
  echo "the suite's bus can activate more than itself: $activatable" >&2
  exit 1
fi

# An X server for the window and selection tests.
exec 5>"$WORK/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
# It writes its display number once it accepts clients.
until [[ -s $WORK/display ]]; do
  kill -0 "$XVFB_PID" 2>/dev/null || { cat "$WORK/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
DISPLAY=:$(head -n1 "$WORK/display")
exec 5>&-
export DISPLAY
unset WAYLAND_DISPLAY

# WENDLOW_CTEST_ARGS narrows the run while working (e.g. "-R Portal");
# FUZZ_SECONDS=0 leaves the fuzz runs out.
# shellcheck disable=SC2086
ctest --test-dir build --output-on-failure -j"$(nproc)" ${WENDLOW_CTEST_ARGS:-}

# The code that takes outside text apart or edits it (the configuration
# reader, the press parser, the wrapped views) once more in a Debug build, so
# assertions are on, under AddressSanitizer and UBSan: any report fails the
# test that caused it. SANITIZE=0 leaves this run out.
if [[ ${SANITIZE:-1} != 0 ]]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWENDLOW_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
  cmake --build build-asan --target sanitized_tests
  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$(nproc)" -L sanitize
fi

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
    # The configuration reader is seeded with documents of up to the 32 KiB
    # that config.toml may hold, nested thousands of levels deep
    # (fuzz/corpus/config_fuzz); its inputs may grow that large.
    max_len=()
    [[ $name == config_fuzz ]] && max_len=(-max_len=32768)
    echo "fuzzing $name for ${FUZZ_SECONDS}s"
    build-fuzz/fuzz/"$name" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 "${max_len[@]}" "$corpus" >"$WORK/$name.log" 2>&1 ||
      { tail -n 60 "$WORK/$name.log"; echo "fuzz target $name failed"; exit 1; }
  done
fi
echo "all tests passed"
