#!/usr/bin/env bash
# Sets everything up and runs the installer against a local demo update server:
#   - builds the installer, its helper programs and a tiny demo "Talvermin IDE";
#   - makes a demo code-signing root and vendor (team DEMOTEAM01), packs the installer bundle
#     with that root as its trust anchor and signs it, and signs the demo app;
#   - publishes zips for x64 and arm64 and latest-mac.yml on nginx over HTTPS on 127.0.0.1,
#     with a certificate from a demo TLS root;
#   - runs the installer (the window when a display is available, else headless), which
#     installs into demo/out/Applications and launches the app; the app logs that it started.
# Arguments go to the installer (for example --headless, --channel=beta).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh
. scripts/lib/https_server.sh
. scripts/lib/demo_release.sh

out="$root/demo/out"
rm -rf "$out"
mkdir -p "$out/tls" "$out/www/updates/stable" "$out/Applications"
trap 'stop_nginx' EXIT

echo "== certificates"
make_tls_root "$out/tls"
make_tls_server "$out/tls"
make_codesign_pki "$out/codesign"

echo "== build"
cmake -S . -B build -G Ninja -DTALVERMIN_WERROR=ON -DTALVERMIN_TRUST_ANCHORS="$out/codesign/root.pem" >/dev/null
cmake --build build --target talvermin-installer ditto codesign spctl xattr demo-app
cmake --install build --prefix "$out/installer" >/dev/null
installer_app="$out/installer/Talvermin IDE Installer.app"
build/bin/codesign --sign "$out/codesign/vendor.pem" --key "$out/codesign/vendor.key" "$installer_app"

echo "== release 1.4.0 on the local update server"
make_demo_app "$out/app" build/bin/demo-app 1.4.0 build/bin/codesign "$out/codesign" 48
publish_release "$out/app" "$out/www/updates/stable" 1.4.0
start_nginx "$out" "$out/www"
updates="https://127.0.0.1:$NGINX_PORT/updates"
echo "update server: $updates"

echo "== installer"
export SSL_CERT_FILE="$out/tls/root.pem"          # trust the demo server's certificate
export TALVERMIN_APPLICATIONS_DIR="$out/Applications"
export TALVERMIN_USER_APPLICATIONS_DIR="$out/home/Applications"
export TALVERMIN_DEMO_LOG="$out/talvermin-ide.log"
export XDG_STATE_HOME="$out/state"                 # the installer's support log stays in demo/out too
status=0
"$installer_app/Contents/MacOS/talvermin-installer" --updates-url="$updates" "$@" || status=$?
echo "installer exit status: $status"
echo "installer's support log: $XDG_STATE_HOME/talvermin-ide-installer/install.log"

for _ in $(seq 30); do [ -s "$TALVERMIN_DEMO_LOG" ] && break; sleep 0.1; done
if [ -s "$TALVERMIN_DEMO_LOG" ]; then
  echo "== the installed application says:"
  cat "$TALVERMIN_DEMO_LOG"
fi
exit "$status"
