#!/usr/bin/env bash
# check_answers.mjs over a small document and recorded answers (answers_fixture/): the good answers
# (nulls where x-nullable says so, a file download, an unmatched API path, answers outside the API)
# pass, and each bad one is reported as a difference, so the check cannot pass by accident.
#   check_answers_test.sh <web folder>
set -uo pipefail
here=$(dirname "$(realpath "$0")")
out=$(node "$here/check_answers.mjs" "$here/answers_fixture/doc.json" "$here/answers_fixture" "$1" 2>&1)
rc=$?
failed=0
expect() { grep -qF -- "$1" <<<"$out" || { echo "missing from the output: $1"; failed=1; }; }
[[ $rc == 1 ]] || { echo "exit status $rc, expected 1"; failed=1; }
expect "12 answers checked against the API description (10 on SQLite, 2 on MySQL)"
expect "2 answers to unmatched API paths checked too; 1 answers outside the API"
expect "1 from 1 test-only routes not checked"
expect "9 differences between the answers and the API description"
for bad in Type Extra NullItem Code Status ErrorData MediaType NotJSON UnmatchedBody; do expect "Bad.$bad "; done
if grep -q "Good\." <<<"$out"; then echo "a good answer was reported"; failed=1; fi
((failed == 0)) || { echo "--- output:"; echo "$out"; }
exit $failed
