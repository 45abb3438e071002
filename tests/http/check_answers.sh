#!/usr/bin/env bash
# The clean-up of the ctest fixture api_answers: ends the recording, has the desktop program's route
# table serve its API description (kept beside the recordings as doc.json, for tools/api_shapes.py), and
# holds every answer the API suites recorded against it (check_answers.mjs, ajv from the front-end's
# packages).
#   check_answers.sh <norla_desktop_tests program> <web folder> <recordings folder>
set -euo pipefail
tests_bin=$(realpath "$1")
web_dir=$(realpath "$2")
answers=$3
here=$(dirname "$(realpath "$0")")
rm -f "$answers/recording"
mkdir -p "$answers"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
NORLA_SWAGGER_OUT="$answers/doc.json" "$tests_bin" --gtest_filter='RouteTable.ServedApiDescriptionNamesEveryRoute' \
  >"$log" 2>&1 || { cat "$log"; exit 1; }
[[ -s "$answers/doc.json" ]] || { echo "the route table test wrote no API description" >&2; exit 1; }
node "$here/check_answers.mjs" "$answers/doc.json" "$answers" "$web_dir"
