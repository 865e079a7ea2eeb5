#!/usr/bin/env bash
# Takes the documentation's screenshots of the real window under Xvfb: a demo install (check,
# download, launch moments) and a failed run on the beta channel (edge look). The window saves
# a picture of itself at each moment (TALVERMIN_SNAPSHOT_DIR); the pictures go to docs/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ -z "${DISPLAY:-}" ]; then
  display=":$((90 + RANDOM % 9))"
  Xvfb "$display" -screen 0 1024x640x24 >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null' EXIT
  export DISPLAY=$display
  sleep 1
fi
mkdir -p docs
shots=$(mktemp -d)

# A whole install, slowed down so that the download shows.
TALVERMIN_SNAPSHOT_DIR="$shots" NGINX_LIMIT_RATE=16m bash scripts/demo.sh
for moment in check download launch; do cp "$shots/window-$moment.png" "docs/window-$moment.png"; done

# A failure: nothing answers at the update server's address.
rm -f "$shots"/*.png
installer="demo/out/installer/Talvermin IDE Installer.app/Contents/MacOS/talvermin-installer"
TALVERMIN_SNAPSHOT_DIR="$shots" "$installer" --channel=beta --updates-url=https://127.0.0.1:9/updates &
pid=$!
for _ in $(seq 100); do [ -f "$shots/window-failure.png" ] && break; sleep 0.1; done
sleep 0.3
kill "$pid" 2>/dev/null || true
cp "$shots/window-failure.png" docs/window-failure.png

# The same at a device pixel ratio of 2.
rm -f "$shots"/*.png
QT_SCALE_FACTOR=2 TALVERMIN_SNAPSHOT_DIR="$shots" "$installer" --channel=beta --updates-url=https://127.0.0.1:9/updates &
pid=$!
for _ in $(seq 100); do [ -f "$shots/window-failure.png" ] && break; sleep 0.1; done
sleep 0.3
kill "$pid" 2>/dev/null || true
cp "$shots/window-failure.png" docs/window-failure@2x.png
rm -rf "$shots"
echo "screenshots in docs/"
