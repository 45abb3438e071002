#!/bin/bash
# HTTP checkout throughput of the real desktop program under wrk: the program runs from a temporary
# folder (its own database, logs and secret), the seeded administrator signs in, and wrk posts a
# 5-line, two-payment sale on keep-alive connections. Each request names its own client address in
# X-Forwarded-For (honoured from a loopback peer, as behind a local proxy) so that the per-client limit
# of 200 requests a minute does not turn the run into a measure of refusals.
# Usage: bench/pos_checkout_load.sh [build folder] [seconds] [connections]
set -euo pipefail
build="${1:-build}"
seconds="${2:-10}"
conns="${3:-16}"
cd "$(dirname "$0")/.."
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
cmake --build "$build" --target morvel-desktop -j4 >/dev/null

dir="$(mktemp -d /tmp/norla-pos-load-XXXXXX)"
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

token="$(curl -s -X POST "$url/api/v1/auth/login" -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"admin123"}' | grep -o '"access_token":"[^"]*"' | cut -d'"' -f4)"
[ -n "$token" ] || { echo "sign-in failed" >&2; exit 1; }

cat >"$dir/checkout.lua" <<LUA
local n = 0
ok, refused = 0, 0
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
wrk.body = '{"warehouse_id":"1","device_id":"load","lines":[' ..
  '{"product_id":"9001","product_name":"a","qty":1,"sell_price":3.5,"cost_price":2},' ..
  '{"product_id":"9002","product_name":"b","qty":2,"sell_price":1.25,"cost_price":1},' ..
  '{"product_id":"9003","product_name":"c","qty":1,"sell_price":9.9,"cost_price":6},' ..
  '{"product_id":"9004","product_name":"d","qty":3,"sell_price":0.5,"cost_price":0.2},' ..
  '{"product_id":"9005","product_name":"e","qty":1,"sell_price":12,"cost_price":8}],' ..
  '"payments":[{"method_name":"现金","amount":20,"change_amount":0.1},{"method_name":"微信","amount":10,"change_amount":0}]}'
local threads = {}
function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end
function init(args)
  ok, refused = 0, 0
end
function request()
  n = n + 1
  wrk.headers["X-Forwarded-For"] = string.format("10.%d.%d.%d", id, math.floor(n / 250) % 250, n % 250 + 1)
  return wrk.format()
end
function response(status, headers, body)
  if string.find(body, '"code":0,', 1, true) then ok = ok + 1 else refused = refused + 1 end
end
function done(summary, latency, requests)
  local total_ok, total_refused = 0, 0
  for _, t in ipairs(threads) do
    total_ok = total_ok + t:get("ok")
    total_refused = total_refused + t:get("refused")
  end
  io.write(string.format("checkouts stored: %d, refused: %d, stored per second: %.0f\n",
    total_ok, total_refused, total_ok / (summary.duration / 1e6)))
end
LUA

wrk -t4 -c"$conns" -d"${seconds}s" --latency -s "$dir/checkout.lua" "$url/api/v1/pos/checkout"
rows="$(sqlite3 "$dir/data/norla.db" "SELECT COUNT(*) FROM pos_transaction" 2>/dev/null || echo '?')"
echo "pos_transaction rows in the database: $rows"
