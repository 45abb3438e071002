#!/usr/bin/env bash
# Quick start: installs what is missing, builds, and runs the desktop program on its SQLite default.
# The program keeps its data, logs and secret file beside the executable (build/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec ./build/morvel-desktop "$@"
