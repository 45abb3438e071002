#!/usr/bin/env bash
# Configures and builds into build/ with Ninja (and ccache when present). The front-end in web/ is
# built with npm and embedded in the program unless NORLA_BUILD_WEB=OFF.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
WEB=${NORLA_BUILD_WEB:-ON}
if [[ "$WEB" == "ON" ]]; then
  # npm ci only when the installed packages are missing or older than the lock file.
  if [[ ! -d web/node_modules || web/package-lock.json -nt web/node_modules/.package-lock.json ]]; then
    (cd web && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DNORLA_BUILD_WEB="$WEB" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" --parallel "${JOBS:-$(nproc)}"
