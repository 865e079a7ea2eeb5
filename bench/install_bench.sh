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

# The installer bundle, signed by the vendor and trusting the vendor's root.
bundle="$work/Talvermin IDE Installer.app/Contents"
mkdir -p "$bundle/MacOS" "$bundle/Helpers"
cp "$build/bin/talvermin-installer" "$bundle/MacOS/"
cp "$build/bin/ditto" "$build/bin/codesign" "$build/bin/spctl" "$build/bin/xattr" "$bundle/Helpers/"
cp "$work/codesign/root.pem" "$bundle/Helpers/trust-anchors.pem"
printf '<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.talvermin.installer</string><key>CFBundleExecutable</key><string>talvermin-installer</string></dict></plist>' > "$bundle/Info.plist"
"$build/bin/codesign" --sign "$work/codesign/vendor.pem" --key "$work/codesign/vendor.key" "$work/Talvermin IDE Installer.app"

base="https://127.0.0.1:$NGINX_PORT/updates"
zip="Talvermin-IDE-9.9.0-mac-x64.zip"
[ "$(uname -m)" = aarch64 ] && zip="Talvermin-IDE-9.9.0-mac-arm64.zip"
echo "archive: $(du -m "$work/www/updates/stable/$zip" | cut -f1) MiB"

export SSL_CERT_FILE="$work/tls/root.pem" TMPDIR="$work/tmp" TALVERMIN_APPLICATIONS_DIR="$work/Applications"
mkdir -p "$TMPDIR"
"$build/bench/install_bench" "$rounds" "$work/Applications" "$work/hand" -- \
  "$bundle/MacOS/talvermin-installer" --headless --no-launch --yes --updates-url="$base" -- \
  "curl -s -f --cacert '$SSL_CERT_FILE' -o '$work/hand/a.zip' '$base/stable/$zip' && sha512sum '$work/hand/a.zip' >/dev/null && mkdir -p '$work/hand/x' && bsdtar -xf '$work/hand/a.zip' -C '$work/hand/x' && mv '$work/hand/x/Talvermin IDE.app' '$work/Applications/'"
