#!/usr/bin/env bash
# A headless end-to-end install of a release whose archive is about SIZE MiB (default 256),
# served by nginx over TLS on loopback, against curl -o, sha512sum, bsdtar -x and mv on the
# same files. Usage: install_bench.sh BUILD_DIR [SIZE_MiB] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd); size=${2:-256}; rounds=${3:-5}
. "$here/../scripts/lib/https_server.sh"
. "$here/../scripts/lib/demo_release.sh"
work=$(mktemp -d)
trap 'stop_nginx; rm -rf "$work"' EXIT
serve_signed_release "$work" "$build/bin" 9.9.0 "$size"

make_signed_installer "$work" "$build/bin"
bundle="$work/Talvermin IDE Installer.app/Contents"

base="https://127.0.0.1:$NGINX_PORT/updates"
zip="Talvermin-IDE-9.9.0-mac-x64.zip"
[ "$(uname -m)" = aarch64 ] && zip="Talvermin-IDE-9.9.0-mac-arm64.zip"
echo "archive: $(du -m "$work/www/updates/stable/$zip" | cut -f1) MiB"

export SSL_CERT_FILE="$work/tls/root.pem" TMPDIR="$work/tmp" TALVERMIN_APPLICATIONS_DIR="$work/Applications"
mkdir -p "$TMPDIR"
"$build/bench/install_bench" "$rounds" "$work/Applications" "$work/hand" -- \
  "$bundle/MacOS/talvermin-installer" --headless --no-launch --yes --updates-url="$base" -- \
  "curl -s -f --cacert '$SSL_CERT_FILE' -o '$work/hand/a.zip' '$base/stable/$zip' && sha512sum '$work/hand/a.zip' >/dev/null && mkdir -p '$work/hand/x' && bsdtar -xf '$work/hand/a.zip' -C '$work/hand/x' && mv '$work/hand/x/Talvermin IDE.app' '$work/Applications/'"
