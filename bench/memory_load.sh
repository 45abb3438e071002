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
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
cmake --build "$build" --target morvel-desktop -j3 >/dev/null

dir="$(mktemp -d /tmp/norla-mem-load-XXXXXX)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

cp "$build/morvel-desktop" "$dir/"
(cd "$dir" && NORLA_LOCK_DIR="$dir" NORLA_LOG_CONSOLE=false exec ./morvel-desktop) \
  >/dev/null 2>"$dir/stderr" &
pid=$!

url=""
for _ in $(seq 1 600); do
  url="$(cat "$dir"/logs/*.log 2>/dev/null | grep -o '"url":"[^"]*"' | head -1 | cut -d'"' -f4 || true)"
  [ -n "$url" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "program exited:" >&2; cat "$dir/stderr" >&2; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { echo "program did not report its address" >&2; exit 1; }

rss() { awk '/VmRSS/ {printf "%.1f MB", $2 / 1024}' "/proc/$pid/status"; }
idle() { sleep 2; echo "$1: $(rss)"; }

echo "started: $(rss)"
token="$(curl -s -X POST "$url/api/v1/auth/login" -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"admin123"}' | grep -o '"access_token":"[^"]*"' | cut -d'"' -f4)"
[ -n "$token" ] || { echo "sign-in failed" >&2; exit 1; }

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
