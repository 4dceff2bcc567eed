#!/usr/bin/env bash
# Start-up cost of wendlow as a whole process: `--version` and `config-path`
# beside /bin/true, median of RUNS runs each (default 50), in milliseconds.
# Usage: bench/startup.sh [path/to/wendlow]
set -euo pipefail
BIN=$(realpath "${1:-$(dirname "$0")/../build/wendlow}")
RUNS=${RUNS:-50}
HOME_DIR=$(mktemp -d)
trap 'rm -rf "$HOME_DIR"' EXIT
export HOME=$HOME_DIR XDG_CONFIG_HOME=$HOME_DIR/.config
"$BIN" config-path >/dev/null  # the first run writes the default file

command -v hyperfine >/dev/null || { echo "bench/startup.sh needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
hyperfine -N --warmup 10 --runs "$RUNS" --export-json "$HOME_DIR/times.json" \
  /bin/true "$BIN --version" "$BIN config-path" >/dev/null
/usr/bin/python3 - "$HOME_DIR/times.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    name = r["command"].replace(sys.argv[1].rsplit("/", 1)[0], "")
    print(f'{r["command"].split("/")[-1]:<24} median {r["median"]*1000:6.2f} ms   mean {r["mean"]*1000:6.2f} ms')
PY
echo "libraries loaded at start:"
ldd "$BIN" | awk '{print "  " $1}' | grep -v vdso
