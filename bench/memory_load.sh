#!/bin/bash
# Resident memory of the real desktop program after bursts, once idle again: 30 sequential 20 MB
# request bodies (refused from their declared length), 30 sequential bodies just under the JSON limit
# (read and parsed), then a 10 s list load at 64 keep-alive connections. Each figure is the process's
# VmRSS two seconds after the burst; the target is under 64 MB for each.
# Usage: bench/memory_load.sh [build folder] [seconds] [connections]
set -euo pipefail
build="${1:-build}"
seconds="${2:-10}"
conns="${3:-64}"
cd "$(dirname "$0")/.."
source bench/program.sh
norla_start_program "$build" norla-mem-load

rss() { awk '/VmRSS/ {printf "%.1f MB", $2 / 1024}' "/proc/$pid/status"; }
idle() { sleep 2; echo "$1: $(rss)"; }

echo "started: $(rss)"
norla_sign_in

# 20 MB sign-in bodies, the attack of an anonymous client: refused before they are read.
head -c $((20 << 20)) /dev/zero | tr '\0' 'a' >"$dir/big.json"
for i in $(seq 1 30); do
  curl -s -o /dev/null -H 'Expect:' -H 'Content-Type: application/json' \
    --data-binary @"$dir/big.json" "$url/api/v1/auth/login" || true
done
idle "after 30 x 20 MB bodies"

# Bodies just under the JSON routes' limit, read in full and parsed by the handler.
python3 -c "
import json
print(json.dumps({'product_name': 'x' * (3 << 20), 'lines': [1] * 100000}))" >"$dir/near.json"
for i in $(seq 1 30); do
  curl -s -o /dev/null -H 'Expect:' -H 'Content-Type: application/json' -H "Authorization: Bearer $token" \
    --data-binary @"$dir/near.json" "$url/api/v1/products" || true
done
idle "after 30 x $(($(stat -c %s "$dir/near.json") >> 20)) MB bodies read and parsed"

cat >"$dir/list.lua" <<LUA
local n = 0
wrk.headers["Authorization"] = "Bearer $token"
function request()
  n = n + 1
  wrk.headers["X-Forwarded-For"] = string.format("10.9.%d.%d", math.floor(n / 250) % 250, n % 250 + 1)
  return wrk.format()
end
LUA
wrk -t4 -c"$conns" -d"${seconds}s" -s "$dir/list.lua" "$url/api/v1/products?page=1&page_size=100" | \
  grep -E 'Requests/sec|Non-2xx|requests in'
idle "after ${seconds} s list load at $conns connections"
