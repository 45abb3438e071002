#!/usr/bin/env bash
# Runs the browser tests (web/e2e) in the Chromium that web/e2e/harness.mjs drives ($NORLA_CHROMIUM,
# else /usr/bin/chromium). Without it they skip with status 77, which ctest counts as skipped, except
# under CI (CI=true), where every test must run: they then fail on the missing browser.
#   web_e2e.sh <npm> <web folder>
set -euo pipefail
npm=$1
web_dir=$2
chromium=${NORLA_CHROMIUM:-/usr/bin/chromium}
if [[ ! -x "$chromium" && "${CI:-}" != "true" ]]; then
  echo "skipped: no Chromium at $chromium (scripts/install-deps.sh installs it when NORLA_WITH_BROWSER=1)"
  exit 77
fi
cd "$web_dir"
exec "$npm" run e2e --silent
