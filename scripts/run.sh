#!/usr/bin/env bash
# Installs what building and running need (not the test packages), builds
# wendlow (Release, without the tests and benchmarks, in a folder of its own)
# and runs it with ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DWENDLOW_TESTS=OFF -DWENDLOW_BENCH=OFF >&2
cmake --build build-run --target wendlow >&2
exec build-run/wendlow "$@"
