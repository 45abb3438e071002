#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test in $BUILD_DIR (default build/).
#
# The tests that need a database server or a printing scheduler get private ones, started here and
# stopped by their process ids on every way out. Without a server its tests skip with a message; under
# CI (CI=true) a server that does not start fails the run instead, with the server's log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR
export NORLA_WITH_BROWSER=1
bash scripts/install-deps.sh
bash scripts/build.sh
export TZ=Asia/Shanghai

# Only servers started here are stopped here, whatever the caller's environment named.
unset NORLA_TEST_MYSQL_DIR NORLA_TEST_MYSQL_DSN NORLA_TEST_CUPS_DIR NORLA_TEST_CUPS_SERVER
trap 'bash "$root/scripts/mariadb-test-server.sh" stop "${NORLA_TEST_MYSQL_DIR:-}" >/dev/null
      bash "$root/scripts/cups-test-server.sh" stop "${NORLA_TEST_CUPS_DIR:-}" >/dev/null' EXIT

# start_server SCRIPT VARIABLE WHAT: runs scripts/SCRIPT start and takes its assignments; VARIABLE is
# set once the server runs.
start_server() {
  local script=$1 variable=$2 what=$3 assignments
  assignments=$(bash "scripts/$script" start) || true
  eval "$assignments"
  [[ -n "${!variable:-}" ]] && return 0
  if [[ "${CI:-}" == "true" ]]; then
    echo "test.sh: $what did not start (scripts/$script says why above); under CI its tests must not be skipped." >&2
    exit 1
  fi
  echo "test.sh: $what did not start; its tests skip." >&2
}
# A private MariaDB for the MySQL runs of the suites.
start_server mariadb-test-server.sh NORLA_TEST_MYSQL_DSN "The private MariaDB server"
# A private CUPS scheduler with a file-backed raw queue for the printing test.
start_server cups-test-server.sh NORLA_TEST_CUPS_SERVER "The private CUPS scheduler"

cd "$BUILD_DIR"
if ! ctest -N -R '^web_component_tests$' | grep -q 'Total Tests: 1'; then
  echo "The front-end was not built (see the CMake warning above), so its tests cannot run." >&2
  exit 1
fi
# Every test counts its first failure. The window tests (label "window") run alone after the others:
# each starts a display server, a session bus and a tray host of its own.
echo "Testing in $BUILD_DIR: every suite, then the window tests"
status=0
ctest --output-on-failure --parallel "${JOBS:-$(nproc)}" --timeout 600 --label-exclude '^window$' || status=1
# Every ctest run writes its logs anew (Testing/Temporary/LastTest.log, the output of every test, with the
# reasons tests skipped; LastTestsFailed.log): the main run's keep ctest's names, which the README gives,
# and the window run's are kept beside them as LastTest.window.log and LastTestsFailed.window.log.
logs=Testing/Temporary
# set_logs_aside FROM TO: ctest's logs named with FROM before .log are renamed with TO there instead.
set_logs_aside() {
  local from=$1 to=$2 name
  for name in LastTest LastTestsFailed; do
    rm -f "$logs/$name$to.log"
    if [[ -f "$logs/$name$from.log" ]]; then mv "$logs/$name$from.log" "$logs/$name$to.log"; fi
  done
}
set_logs_aside "" .main
window=0
ctest --output-on-failure --timeout 600 --label-regex '^window$' || window=1
set_logs_aside "" .window
set_logs_aside .main ""
if ((window)); then
  echo "(The window tests' log, which ctest named above, is $BUILD_DIR/$logs/LastTest.window.log.)" >&2
  status=1
fi
exit $status
