#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
export NORLA_WITH_BROWSER=1
bash scripts/install-deps.sh
bash scripts/build.sh
export TZ=Asia/Shanghai
cd build
ctest --output-on-failure --parallel "${JOBS:-$(nproc)}" --timeout 600
