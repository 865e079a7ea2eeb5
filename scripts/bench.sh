#!/usr/bin/env bash
# Sets everything up, builds the release configuration and runs one benchmark.
# Usage: scripts/bench.sh NAME [ARGS...]   (NAME as listed in bench/README.md)
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?usage: scripts/bench.sh NAME [ARGS...]}
shift
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DTALVERMIN_WERROR=ON >/dev/null
cmake --build build --target "${name}_bench" >/dev/null
exec "build/bench/${name}_bench" "$@"
