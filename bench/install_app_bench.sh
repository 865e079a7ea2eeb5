#!/usr/bin/env bash
# A headless end-to-end install of an application-shaped release (FILES files of MiB together,
# see bench/app_generator.cpp; default 20,000 files, 512 MiB), served by nginx over TLS on
# loopback, against the stock tools doing the same work on the same files: curl -o, sha512sum,
# bsdtar -x, sha256sum over every file, openssl cms -verify of the seal, mv.
# Usage: install_app_bench.sh BUILD_DIR [FILES] [MiB] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd); files=${2:-20000}; mib=${3:-512}; rounds=${4:-3}
. "$here/../scripts/lib/https_server.sh"
. "$here/../scripts/lib/demo_release.sh"
work=$(mktemp -d)
trap 'stop_nginx; rm -rf "$work"' EXIT
serve_app_release "$work" "$build/bin" 9.9.0 "$files" "$mib" "$build/bench/app_generator"
make_signed_installer "$work" "$build/bin"
bundle="$work/Talvermin IDE Installer.app/Contents"

base="https://127.0.0.1:$NGINX_PORT/updates"
zip="Talvermin-IDE-9.9.0-mac-x64.zip"
[ "$(uname -m)" = aarch64 ] && zip="Talvermin-IDE-9.9.0-mac-arm64.zip"
entries=$(zipinfo -1 "$work/www/updates/stable/$zip" | wc -l)
zip64=$(tail -c 65536 "$work/www/updates/stable/$zip" | LC_ALL=C grep -c -a $'PK\x06\x06' || true) # ZIP64 end record
echo "archive: $(du -m "$work/www/updates/stable/$zip" | cut -f1) MiB, $entries entries, $files files of $mib MiB, ZIP64: $([ "$zip64" -gt 0 ] && echo yes || echo no)"

export SSL_CERT_FILE="$work/tls/root.pem" TMPDIR="$work/tmp" TALVERMIN_APPLICATIONS_DIR="$work/Applications"
mkdir -p "$TMPDIR"
hand="$work/hand" app="$work/hand/x/Talvermin IDE.app"
"$build/bench/install_bench" "$rounds" "$work/Applications" "$hand" 0.6 -- \
  "$bundle/MacOS/talvermin-installer" --headless --no-launch --yes --updates-url="$base" -- \
  "curl -s -f --cacert '$SSL_CERT_FILE' -o '$hand/a.zip' '$base/stable/$zip' && sha512sum '$hand/a.zip' >/dev/null \
   && mkdir -p '$hand/x' && bsdtar -xf '$hand/a.zip' -C '$hand/x' \
   && (cd '$app' && find . -type f ! -path './Contents/_CodeSignature/*' -print0 | xargs -0 sha256sum >/dev/null) \
   && openssl cms -verify -binary -inform DER -purpose any -CAfile '$work/codesign/root.pem' \
        -content '$app/Contents/_CodeSignature/CodeResources' -in '$app/Contents/_CodeSignature/CodeSignature' -out /dev/null 2>/dev/null \
   && mv '$app' '$work/Applications/'"
