#!/usr/bin/env bash
# Serves a 512 MiB file (and a 16 MiB one) from nginx over TLS on loopback and runs
# download_bench against it. Usage: download_bench.sh BUILD_DIR [SIZE_MiB] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1; size=${2:-512}; rounds=${3:-5}
. "$here/../scripts/lib/https_server.sh"
work=$(mktemp -d)
trap 'stop_nginx; rm -rf "$work"' EXIT
mkdir -p "$work/tls" "$work/www"
make_tls_root "$work/tls"; make_tls_server "$work/tls"
head -c $((16 << 20)) /dev/urandom > "$work/www/small.zip"
head -c $((size << 20)) /dev/urandom > "$work/www/large.zip"
start_nginx "$work" "$work/www"
base="https://127.0.0.1:$NGINX_PORT"
"$build/bench/download_bench" "$base/small.zip" "$base/large.zip" "$size" "$work/tls/root.pem" "$rounds"
