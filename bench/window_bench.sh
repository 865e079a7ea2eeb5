#!/usr/bin/env bash
# The window's benchmarks, on a real X server (DISPLAY, else a private Xvfb; Qt's offscreen
# platform only when neither is available):
# main-thread latency while a 512 MiB release downloads from nginx over TLS on loopback with
# every progress report posted, then start-up to first paint against an empty Qt window.
# Usage: window_bench.sh BUILD_DIR [SIZE_MiB] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd); size=${2:-512}; rounds=${3:-9}
. "$here/../scripts/lib/https_server.sh"
. "$here/../scripts/lib/demo_release.sh"
work=$(mktemp -d)
xvfb=
trap 'stop_nginx; [ -n "$xvfb" ] && kill "$xvfb"; rm -rf "$work"' EXIT
if [ -z "${DISPLAY:-}" ]; then
  if command -v Xvfb >/dev/null; then
    display=":$((70 + RANDOM % 20))"
    Xvfb "$display" -screen 0 1024x768x24 >/dev/null 2>&1 &
    xvfb=$!
    export DISPLAY=$display
    sleep 1
  else
    export QT_QPA_PLATFORM=offscreen
  fi
fi
mkdir -p "$work/Applications"
serve_signed_release "$work" "$build/bin" 9.9.0 "$size"
SSL_CERT_FILE="$work/tls/root.pem" TMPDIR="$work" \
  "$build/bench/window_bench" latency "https://127.0.0.1:$NGINX_PORT/updates" "$build/bin" "$work/Applications"
"$build/bench/window_bench" startup "$rounds"
