#!/usr/bin/env bash
# Sets everything up, builds the benchmarks and runs one of them.
# Usage: scripts/bench.sh NAME [ARGS...]   (NAME as listed in bench/README.md)
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?usage: scripts/bench.sh NAME [ARGS...]}
name=${name//-/_} # install-app -> install_app_bench
shift
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DTALVERMIN_WERROR=ON >/dev/null
cmake --build build --target "${name}_bench" > build/bench-build.log || { cat build/bench-build.log; exit 1; }
if [ -x "bench/${name}_bench.sh" ]; then
  exec "bench/${name}_bench.sh" build "$@"
fi
exec "build/bench/${name}_bench" "$@"
