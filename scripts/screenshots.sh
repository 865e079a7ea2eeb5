#!/usr/bin/env bash
# Takes the documentation's screenshots of the real window under Xvfb: a demo install (check,
# download, launch moments), the running-application question (a second install while the
# installed app runs), a failed run on the beta channel (edge look) and the configuration
# alert; the last three at a device pixel ratio of 2 as well. The window and its alerts save a
# picture of themselves at each moment (TALVERMIN_SNAPSHOT_DIR); the pictures go to docs/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh
. scripts/lib/https_server.sh
xvfb=
app_pid=
cleanup() {
  stop_nginx
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  true
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  display=":$((90 + RANDOM % 9))"
  Xvfb "$display" -screen 0 1024x640x24 >/dev/null 2>&1 &
  xvfb=$!
  export DISPLAY=$display
  sleep 1
fi
mkdir -p docs
shots=$(mktemp -d)

# A whole install, slowed down so that the download shows.
TALVERMIN_SNAPSHOT_DIR="$shots" NGINX_LIMIT_RATE=16m bash scripts/demo.sh
for moment in check download launch; do cp "$shots/window-$moment.png" "docs/window-$moment.png"; done

out="$root/demo/out"
installer="$out/installer/Talvermin IDE Installer.app/Contents/MacOS/talvermin-installer"

# Runs the installer in the background until PICTURE appears among the snapshots (or 30 s
# pass), then ends it and copies the picture to docs/NAME. The configuration alert is ended
# with SIGKILL: the installer takes no signal before its window exists.
snap() {
  local picture=$1 name=$2
  shift 2
  rm -f "$shots"/*.png
  TALVERMIN_SNAPSHOT_DIR="$shots" "$installer" "$@" &
  local pid=$!
  for _ in $(seq 300); do [ -f "$shots/$picture" ] && break; sleep 0.1; done
  sleep 0.3
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  cp "$shots/$picture" "docs/$name"
}

# The running-application question: the installed demo app runs while the same release is
# installed again from the demo server.
start_nginx "$out" "$out/www"
export SSL_CERT_FILE="$out/tls/root.pem" TALVERMIN_APPLICATIONS_DIR="$out/Applications"
export TALVERMIN_USER_APPLICATIONS_DIR="$out/home/Applications" TALVERMIN_DEMO_LOG="$out/talvermin-ide.log"
export XDG_STATE_HOME="$out/state"
TALVERMIN_DEMO_STAY=300 "$out/Applications/Talvermin IDE.app/Contents/MacOS/talvermin-ide" &
app_pid=$!
updates="https://127.0.0.1:$NGINX_PORT/updates"
snap alert-running.png alert-running.png --updates-url="$updates"
QT_SCALE_FACTOR=2 snap alert-running.png alert-running@2x.png --updates-url="$updates"

# A failure: nothing answers at the update server's address.
snap window-failure.png window-failure.png --channel=beta --updates-url=https://127.0.0.1:9/updates
QT_SCALE_FACTOR=2 snap window-failure.png window-failure@2x.png --channel=beta --updates-url=https://127.0.0.1:9/updates

# The configuration alert: a channel name with a blank in it.
snap alert-configuration.png alert-configuration.png "--channel=nightly build"
QT_SCALE_FACTOR=2 snap alert-configuration.png alert-configuration@2x.png "--channel=nightly build"
rm -rf "$shots"
echo "screenshots in docs/"
