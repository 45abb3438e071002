#!/usr/bin/env bash
# Quick start: installs what is missing, builds the desktop program (and its window module, nothing
# else) and runs it on its SQLite default. The program keeps its data, logs and secret file beside the
# executable ($BUILD_DIR, default build/).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR
bash scripts/install-deps.sh
bash scripts/build.sh morvel-desktop
exec "$BUILD_DIR/morvel-desktop" "$@"
