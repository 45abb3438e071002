#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
export NORLA_WITH_BROWSER=1
bash scripts/install-deps.sh
bash scripts/build.sh
export TZ=Asia/Shanghai
# A private MariaDB for the MySQL runs of the suites (stopped by its process id on exit); without one
# those runs skip with a message.
eval "$(bash scripts/mariadb-test-server.sh start)"
# An absolute path: the trap runs after the cd below.
root=$PWD
# A private CUPS scheduler with a file-backed raw queue for the printing test (stopped by its process id
# on exit); without one that test skips with a message.
eval "$(bash scripts/cups-test-server.sh start)"
trap 'bash "$root/scripts/mariadb-test-server.sh" stop "${NORLA_TEST_MYSQL_DIR:-}"; bash "$root/scripts/cups-test-server.sh" stop "${NORLA_TEST_CUPS_DIR:-}"' EXIT
cd build
if ! ctest -N -R '^web_component_tests$' | grep -q 'Total Tests: 1'; then
  echo "The front-end was not built (see the CMake warning above), so its tests cannot run." >&2
  exit 1
fi
# A failed test runs once more before the run counts it as failed: the window tests depend on a session
# bus and a tray host started for them, which now and then miss each other on a loaded machine. Every
# first failure stays in the output above the summary.
ctest --output-on-failure --parallel "${JOBS:-$(nproc)}" --timeout 600 --repeat until-pass:2
