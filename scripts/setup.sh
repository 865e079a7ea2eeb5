#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, benchmark and run the demo.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ clang-14 libclang-rt-14-dev ccache pkg-config
  # libraries
  libcurl4-openssl-dev libssl-dev libplist-dev libxml2-dev libarchive-dev qt6-base-dev
  # the window's faces, bundled into the installer
  fonts-inter fonts-jetbrains-mono
  # tests
  libgtest-dev libgmock-dev libcpp-httplib-dev openssl zlib1g-dev
  # a FAT file system for the test that refuses one (mounted only where the kernel can)
  dosfstools
  # archivers users zip bundles with, Python's zipfile, and a forward proxy for the tests
  zip p7zip-full python3 tinyproxy
  # benchmarks, demo and screenshots
  nginx-light curl libarchive-tools xvfb fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
