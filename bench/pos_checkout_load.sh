#!/bin/bash
# HTTP checkout throughput of the real desktop program under wrk: the program runs from a temporary
# folder (its own database, logs and secret), the seeded administrator signs in, and wrk posts a
# 5-line, two-payment sale on keep-alive connections. Each request names its own client address in
# X-Forwarded-For (honoured from a loopback peer, as behind a local proxy) so that the per-client limit
# of 200 requests a minute does not turn the run into a measure of refusals.
# Usage: bench/pos_checkout_load.sh [build folder] [seconds] [connections, comma-separated: 1,16]
# With NORLA_PERF=FILE the program is profiled (perf record -g) during the runs, into FILE.
set -euo pipefail
build="${1:-build}"
seconds="${2:-10}"
conns="${3:-16}"
cd "$(dirname "$0")/.."
source bench/program.sh
norla_start_program "$build" norla-pos-load

norla_sign_in
# The seeded default warehouse: sales move stock only through a warehouse the shop has.
warehouse="$(curl -s "$url/api/v1/warehouses" -H "Authorization: Bearer $token" | grep -o '"id":"[0-9]*"' |
  head -1 | cut -d'"' -f4)"
[ -n "$warehouse" ] || { echo "no warehouse" >&2; exit 1; }

cat >"$dir/checkout.lua" <<LUA
local n = 0
ok, refused = 0, 0
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
wrk.body = '{"warehouse_id":"$warehouse","device_id":"load","lines":[' ..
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

perf_pid=""
if [ -n "${NORLA_PERF:-}" ]; then
  perf record -g -F 999 -o "$NORLA_PERF" -p "$pid" >/dev/null 2>&1 &
  perf_pid=$!
  sleep 0.5
fi
IFS=, read -ra counts <<<"$conns"
for c in "${counts[@]}"; do
  echo "== $c connection(s)"
  wrk -t"$(( c < 4 ? c : 4 ))" -c"$c" -d"${seconds}s" --latency -s "$dir/checkout.lua" "$url/api/v1/pos/checkout" |
    grep -E "Requests/sec|Latency  |  50%|  90%|  99%|checkouts stored"
done
if [ -n "$perf_pid" ]; then
  kill -INT "$perf_pid"
  wait "$perf_pid" 2>/dev/null || true
fi
rows="$(sqlite3 "$dir/data/norla.db" "SELECT COUNT(*) FROM pos_transaction" 2>/dev/null || echo '?')"
echo "pos_transaction rows in the database: $rows"
