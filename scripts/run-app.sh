#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it. Without a display
# (no DISPLAY or WAYLAND_DISPLAY) it starts under a virtual X server (xvfb-run).
# Arguments are handed to xvfb-run's server (for example "-screen 0 1280x800x24").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" --target main
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$BUILD_DIR/tamberlinox"
fi
SERVER_ARGS="${*:--screen 0 1280x800x24}"
exec xvfb-run -a -s "$SERVER_ARGS" "$BUILD_DIR/tamberlinox"
