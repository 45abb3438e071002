#!/usr/bin/env bash
# Lints the API description the desktop program serves with an independent Swagger 2.0 validator
# (redocly, from the front-end's packages, recommended rules): any error fails, warnings are shown. Runs
# offline: the linter's usage reports and update notices are switched off.
#   swagger_lint.sh <norla_desktop_tests program> <web folder>
set -euo pipefail
tests_bin=$(realpath "$1")
web_dir=$(realpath "$2")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
NORLA_SWAGGER_OUT="$tmp/doc.json" "$tests_bin" --gtest_filter='RouteTable.ServedApiDescriptionNamesEveryRoute' \
  >"$tmp/test.log" 2>&1 || { cat "$tmp/test.log"; exit 1; }
[[ -s "$tmp/doc.json" ]] || { echo "the route table test wrote no API description" >&2; exit 1; }
cd "$tmp"
REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true REDOCLY_SUPPRESS_NOTIFICATIONS=true HOME="$tmp" \
  node "$web_dir/node_modules/@redocly/cli/bin/cli.js" lint --extends=recommended --format=stylish doc.json
