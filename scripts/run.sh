#!/usr/bin/env bash
# Installs what is missing, builds wendlow (Release) and runs it with ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build build --target wendlow >&2
exec build/wendlow "$@"
