#!/usr/bin/env python3
"""Every report, to-do and dashboard answer over HTTP on the tenant of a busy shop (bench/tenant_gen.py),
with each route's p50 and worst time, and the workbook export's time and peak memory.

The real server (morvel-server, standalone, tenant 1) runs over the generated database: the SQLite
file of a tenant folder, or a MariaDB database (the private test server of
scripts/mariadb-test-server.sh). Each route is asked with the ranges a shop uses (the whole history,
the last 30 days, a past month) and its filters and deep pages; every variant is asked once to warm the
caches and then --runs times. The dashboard keeps its answer for 30 seconds, so it is asked cold, at
most every 31 seconds, between the other routes. The workbook export of stock movements (50,000 rows)
is timed and its peak memory growth read from the kernel (VmHWM reset before each export).

    python3 bench/report_load.py --engine sqlite --tenant /tmp/norla-tenant
    python3 bench/report_load.py --engine mysql --database norla_bench_tenant   # NORLA_TEST_MYSQL_DSN

Goals: every answer under 1 s at p50 and under 1.5 s at worst; the export's memory growth under 64 MB.
Timings on a shared machine are indicative. The server is stopped by its process id.
"""
import argparse
import http.client
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tenant_gen  # noqa: E402

P50_GOAL_MS, MAX_GOAL_MS, EXPORT_MB_GOAL = 1000, 1500, 64


def day(offset):
    return time.strftime("%Y-%m-%d", time.localtime(time.time() + offset * 86400))


def variants(top_member, partner, product):
    d30 = {"from": day(-30), "to": day(-1)}
    month = {"from": day(-75), "to": day(-46)}
    out = [("todos", "/reports/todos", {})]
    for name, path, extra in [
        ("sales/detail", "/reports/sales/detail", {}),
        ("sales/detail p100", "/reports/sales/detail", {"page": 100}),
        ("sales/detail partner", "/reports/sales/detail", {"partner_id": partner}),
        ("sales/summary day", "/reports/sales/summary", {"dimension": "day"}),
        ("sales/summary product", "/reports/sales/summary", {"dimension": "product"}),
        ("sales/summary category", "/reports/sales/summary", {"dimension": "category"}),
        ("sales/summary customer", "/reports/sales/summary", {"dimension": "customer"}),
        ("sales/profit", "/reports/sales/profit", {}),
        ("purchase/detail", "/reports/purchase/detail", {}),
        ("purchase/detail p100", "/reports/purchase/detail", {"page": 100}),
        ("purchase/summary supplier", "/reports/purchase/summary", {}),
        ("purchase/summary product", "/reports/purchase/summary", {"dimension": "product"}),
        ("inventory/flow", "/reports/inventory/flow", {}),
        ("inventory/flow p100", "/reports/inventory/flow", {"page": 100}),
        ("inventory/flow product", "/reports/inventory/flow", {"product_id": product}),
        ("inventory/turnover", "/reports/inventory/turnover", {}),
        ("inventory/summary", "/reports/inventory/summary", {}),
        ("pos/daily", "/reports/pos/daily", {}),
        ("pos/shift", "/reports/pos/shift", {}),
        ("pos/payment-mix", "/reports/pos/payment-mix", {}),
        ("finance/cashflow", "/reports/finance/cashflow", {}),
        ("finance/cashflow p100", "/reports/finance/cashflow", {"page": 100}),
        ("finance/expense", "/reports/finance/expense", {}),
        ("member/ranking", "/reports/member/ranking", {}),
        ("member/growth", "/reports/member/growth", {}),
    ]:
        out.append((name + " (all)", path, extra))
        out.append((name + " (30 days)", path, dict(extra, **d30)))
        if name in ("inventory/summary", "inventory/turnover", "sales/summary product", "pos/daily"):
            out.append((name + " (a past month)", path, dict(extra, **month)))
    out += [
        ("inventory/stock", "/reports/inventory/stock", {}),
        ("inventory/stock p20", "/reports/inventory/stock", {"page": 20}),
        ("inventory/stock keyword", "/reports/inventory/stock", {"keyword": "商品12"}),
        ("inventory/warning", "/reports/inventory/warning", {}),
        ("finance/receivable", "/reports/finance/receivable", {}),
        ("finance/payable", "/reports/finance/payable", {}),
        ("member/rfm", "/reports/member/rfm", {}),
        ("member/:id/preference", "/reports/member/%s/preference" % top_member, {}),
    ]
    return out


class Server:
    def __init__(self, build, engine, tenant_folder, dsn):
        self.work = tempfile.mkdtemp(prefix="norla-report-load-")
        # The server's own files go to the work folder; the database is the tenant's, in place.
        data = os.path.join(os.path.abspath(tenant_folder), "data") if engine == "sqlite" else None
        self.prog = tenant_gen.Program(build, engine, self.work, dsn, data)

    def get(self, path, params):
        q = ("?" + urllib.parse.urlencode(params)) if params else ""
        self.prog.n += 1
        headers = {"Host": "localhost:%d" % self.prog.port, "Authorization": "Bearer " + self.prog.token,
                   "X-Forwarded-For": "10.42.%d.%d" % (self.prog.n // 250 % 250, self.prog.n % 250 + 1)}
        c = http.client.HTTPConnection("127.0.0.1", self.prog.port, timeout=120)
        t0 = time.perf_counter()
        c.request("GET", "/api/v1" + path + q, headers=headers)
        r = c.getresponse()
        body = r.read()
        ms = (time.perf_counter() - t0) * 1000
        c.close()
        return ms, r, body

    def status(self, key):
        with open("/proc/%d/status" % self.prog.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def reset_peak(self):
        with open("/proc/%d/clear_refs" % self.prog.proc.pid, "w") as f:
            f.write("5")

    def stop(self):
        self.prog.stop()
        shutil.rmtree(self.work, ignore_errors=True)


def rows_of(body):
    try:
        d = json.loads(body)
    except ValueError:
        return "?"
    if d.get("code") != 0:
        return "error %s" % d.get("code")
    data = d.get("data") or {}
    if isinstance(data, dict) and "rows" in data:
        return len(data["rows"] or [])
    return "-"


def run(a):
    dsn = None
    if a.engine == "mysql":
        if not a.dsn:
            raise SystemExit("no MySQL server: start scripts/mariadb-test-server.sh or give --dsn")
        dsn = tenant_gen.with_database(a.dsn, a.database)
    srv = Server(a.build, a.engine, a.tenant, dsn)
    results = []
    try:
        store = tenant_gen.Store(a.engine, sqlite_path=os.path.join(a.tenant or "", "data", "norla.db"), dsn=dsn,
                                 work=srv.work)
        top = store.rows("mbr_member", "tenant_id=1 ORDER BY total_count DESC LIMIT 1", ["id"])[0]["id"]
        partner = store.rows("biz_doc_header", "tenant_id=1 AND doc_type='SC' AND partner_id IS NOT NULL LIMIT 1",
                             ["partner_id"])[0]["partner_id"]
        product = store.rows("inv_stock_log", "tenant_id=1 LIMIT 1", ["product_id"])[0]["product_id"]
        last_dash = [0.0]
        dash = []

        def maybe_dashboard(force=False):
            wait = 31 - (time.time() - last_dash[0])
            if wait > 0 and not force:
                return
            if wait > 0:
                time.sleep(wait)
            ms, r, body = srv.get("/reports/dashboard", {})
            last_dash[0] = time.time()
            dash.append(ms)

        for name, path, params in variants(top, partner, product):
            maybe_dashboard()
            ms, r, body = srv.get(path, params)  # warm-up
            times = []
            for _ in range(a.runs):
                ms, r, body = srv.get(path, params)
                times.append(ms)
            results.append((name, statistics.median(times), max(times), rows_of(body)))
            print("  %-40s p50 %7.0f ms  max %7.0f ms  rows %s" % (name, results[-1][1], results[-1][2],
                                                                   results[-1][3]), flush=True)
        while len(dash) < 3:
            maybe_dashboard(force=True)
        # The first dashboard of a run also warms the pages it reads; every one is a computation.
        results.insert(0, ("dashboard (cold, every 31 s)", statistics.median(dash), max(dash), "-"))
        print("  %-40s p50 %7.0f ms  max %7.0f ms" % results[0][:3], flush=True)

        exports = []
        for _ in range(a.export_runs):
            before = srv.status("VmRSS")
            srv.reset_peak()
            ms, r, body = srv.get("/export/report", {"report": "stock_flow"})
            peak = srv.status("VmHWM")
            if r.status != 200 or not body.startswith(b"PK"):
                raise SystemExit("export failed: %s" % body[:300])
            exports.append((ms, peak - before, len(body)))
        return results, exports
    finally:
        srv.stop()


def report(engine, results, exports):
    print()
    print("| %-48s | %9s | %9s | %7s | %-7s |" % ("%s: route (range)" % engine, "p50 ms", "max ms", "rows", "goal"))
    print("|" + "-" * 50 + "|" + "-" * 11 + "|" + "-" * 11 + "|" + "-" * 9 + "|" + "-" * 9 + "|")
    ok_all = True
    for name, p50, mx, rows in results:
        ok = p50 < P50_GOAL_MS and mx < MAX_GOAL_MS
        ok_all &= ok
        print("| %-48s | %9.0f | %9.0f | %7s | %-7s |" % (name, p50, mx, rows, "met" if ok else "NOT met"))
    if exports:
        ms = statistics.median(e[0] for e in exports)
        growth = max(e[1] for e in exports)
        ok = growth < EXPORT_MB_GOAL
        print("| %-48s | %9.0f | %9.0f | %7s | %-7s |" % (
            "export stock_flow (%.1f MB workbook)" % (exports[0][2] / 1e6), ms, max(e[0] for e in exports), "50000",
            ""))
        print("| %-48s | %19.1f MB peak growth | %7s | %-7s |" % ("export stock_flow memory", growth, "",
                                                                   "met" if ok else "NOT met"))
        ok_all &= ok
    return ok_all


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--engine", choices=["sqlite", "mysql"], default="sqlite")
    ap.add_argument("--build", default="build")
    ap.add_argument("--tenant", help="SQLite: the folder bench/tenant_gen.py made (with data/norla.db)")
    ap.add_argument("--database", default="norla_bench_tenant", help="MySQL: the generated database")
    ap.add_argument("--dsn", default=os.environ.get("NORLA_TEST_MYSQL_DSN", ""))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--export-runs", type=int, default=3)
    a = ap.parse_args()
    if a.engine == "sqlite" and not a.tenant:
        raise SystemExit("--tenant is required for sqlite")
    results, exports = run(a)
    return 0 if report(a.engine, results, exports) else 1


if __name__ == "__main__":
    sys.exit(main())
