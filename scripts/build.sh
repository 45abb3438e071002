#!/usr/bin/env bash
# Configures and builds into $BUILD_DIR (default build/) with Ninja (and ccache when present). The
# arguments, when there are any, name the targets to build (default: everything, tests included). The
# front-end in web/ is built with npm and embedded in the program unless NORLA_BUILD_WEB=OFF; the build
# installs its packages itself, anew whenever the lock file or the Node.js version changes.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
WEB=${NORLA_BUILD_WEB:-ON}
if [[ "$WEB" == "ON" ]]; then
  source scripts/node-env.sh
  norla_use_node
fi
mkdir -p "$BUILD_DIR"
# CMake's whole report is kept in the build folder and shown when configuring fails; otherwise only its
# warnings and what it found for the window and the front-end are shown.
log=$BUILD_DIR/configure.log
echo "Configuring the build in $BUILD_DIR (CMake's report: $log)"
if ! cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
    -DNORLA_BUILD_WEB="$WEB" ${CMAKE_ARGS:-} >"$log" 2>&1; then
  cat "$log" >&2
  echo "Configuring the build failed (the output above is kept in $log)." >&2
  exit 1
fi
awk '/^CMake (Deprecation )?Warning/ { warn = 1 }
     /^-- / { warn = 0 }
     warn || /^-- (Desktop window|Front-end):/' "$log" >&2
targets=()
for t in "$@"; do targets+=(--target "$t"); done
echo "Building ${*:-everything} with ${JOBS:-$(nproc)} jobs"
if [[ -t 1 ]]; then
  cmake --build "$BUILD_DIR" --parallel "${JOBS:-$(nproc)}" "${targets[@]}"
else
  # Not on a terminal, where Ninja's progress is one line rewritten, it would print a line per step:
  # of those only one in each tenth of the work is kept, and every other line (warnings, errors).
  # (Ninja writes into a pipe in blocks unless told to write lines: stdbuf tells it.)
  step='^\[([0-9]+)/([0-9]+)\] '
  stdbuf -oL cmake --build "$BUILD_DIR" --parallel "${JOBS:-$(nproc)}" "${targets[@]}" 2>&1 | {
    shown=-1
    while IFS= read -r line; do
      if [[ "$line" =~ $step ]] && ((BASH_REMATCH[2] > 0)); then
        tenth=$((10 * BASH_REMATCH[1] / BASH_REMATCH[2]))
        if ((tenth == shown)); then continue; fi
        shown=$tenth
      fi
      printf '%s\n' "$line"
    done
  }
fi
