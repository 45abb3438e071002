#!/usr/bin/env bash
# Configures and builds into build/ with Ninja (and ccache when present). The front-end in web/ is
# built with npm and embedded in the program unless NORLA_BUILD_WEB=OFF; the build installs its
# packages itself, anew whenever the lock file or the Node.js version changes.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
WEB=${NORLA_BUILD_WEB:-ON}
if [[ "$WEB" == "ON" ]]; then
  source scripts/node-env.sh
  norla_use_node
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DNORLA_BUILD_WEB="$WEB" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" --parallel "${JOBS:-$(nproc)}"
