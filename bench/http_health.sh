#!/bin/bash
# Compares GET /health through the assembled router with a bare server of the same HTTP library, both on
# loopback keep-alive connections. Usage: bench/http_health.sh [build folder]
set -euo pipefail
build="${1:-build}"
cd "$(dirname "$0")/.."
cmake --build "$build" --target norla_bench -j4
"$build/bench/norla_bench" --benchmark_filter='BM_(NorlaHealth|BareHttplibHealth)' --benchmark_min_time=2
