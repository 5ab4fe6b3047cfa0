#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, test and run the program.
# Idempotent; run as root or through sudo.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PKGS=(
  build-essential cmake pkg-config git
  qtbase5-dev qttools5-dev qttools5-dev-tools libqt5webkit5-dev libqt5svg5-dev
  libimobiledevice-dev libusbmuxd-dev libplist-dev
  libssl-dev libcurl4-openssl-dev libicu-dev
  libprotobuf-dev protobuf-compiler
  libsqlite3-dev sqlite3 libjsoncpp-dev zlib1g-dev
  python3 python3-cryptography python3-pil python3-fonttools fonts-noto-color-emoji
  clang-format
  libimobiledevice-utils ideviceinstaller
  fonts-dejavu-core poppler-utils
  usbmuxd xvfb xauth
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
