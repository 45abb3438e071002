#!/usr/bin/env python3
"""Every figure of the program against its yardstick, in one run, interleaved.

Starts the real desktop program (its own temporary folder, database and secret) and the bare
cpp-httplib server of bench/bare (same small JSON, TCP_NODELAY, same worker count), then runs wrk
against both in alternating order for several rounds, so that a noisy machine hits both alike:

  1. GET /health at 64 connections, pinned (the servers on one half of the cores, wrk on the other)
     and unpinned: requests/s of the program over the bare server's, p90 of each, and CPU time per
     request of each process (from /proc, so wrk's own CPU is not counted);
  2. the authenticated list of 20 products at 64 connections, pinned and unpinned, over bare /health
     at the same connections, and the program's CPU time per request;
  3. till checkouts over HTTP at 1 and 16 connections, p50 and p99 and sales per second, on a quiet
     machine and beside a load of its own making (a busy loop on every core and a writer filling and
     syncing a file), beside the bare-sqlite3 floor of the same rows (bench/pos_bench.cc);
  4. the till's and the audit's service over their floors (bench/pos_bench.cc, bench/engine_bench.cc),
     and each sale's p50, p99 and slowest time of the till service and of its floor beside the same
     self-made load, so the loaded tail the floor has too can be told from the program's own;
  5. every report, to-do and dashboard answer on the tenant of a busy shop, p50 and worst, with the
     workbook export's time and memory (bench/report_load.py), on SQLite (--tenant-sqlite, a folder of
     bench/tenant_gen.py) and on MariaDB (--tenant-mysql, a database it made on the server named by
     NORLA_TEST_MYSQL_DSN);
  6. resident memory once idle after the loads (sampled until --idle-wait seconds have passed);
  7. the front-end's first load: JavaScript bytes on the wire with and without compression, and
     whether a reload of index.html is answered 304.

Every request names its own client address in X-Forwarded-For (honoured from a loopback peer), so
the per-client limit of 200 a minute does not turn a run into a measure of refusals.

    python3 bench/compare.py [--build build] [--seconds 5] [--rounds 3] [--idle-wait 125]
                             [--tenant-sqlite DIR] [--tenant-mysql DATABASE]

Each server and load process is stopped by its process id and the temporary folders removed.
Loopback only. Figures taken on a shared machine are indicative.
"""
import argparse
import glob
import gzip
import http.client
import json
import os
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")

XFF_LUA = """
local n = 0
local threads = {}
function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end
function request()
  n = n + 1
  wrk.headers["X-Forwarded-For"] = string.format("10.%d.%d.%d", id, math.floor(n / 250) % 250, n % 250 + 1)
  return wrk.format()
end
"""

CHECKOUT_BODY = (
    '{"warehouse_id":"1","device_id":"load","lines":['
    '{"product_id":"9001","product_name":"a","qty":1,"sell_price":3.5,"cost_price":2},'
    '{"product_id":"9002","product_name":"b","qty":2,"sell_price":1.25,"cost_price":1},'
    '{"product_id":"9003","product_name":"c","qty":1,"sell_price":9.9,"cost_price":6},'
    '{"product_id":"9004","product_name":"d","qty":3,"sell_price":0.5,"cost_price":0.2},'
    '{"product_id":"9005","product_name":"e","qty":1,"sell_price":12,"cost_price":8}],'
    '"payments":[{"method_name":"现金","amount":20,"change_amount":0.1},'
    '{"method_name":"微信","amount":10,"change_amount":0}]}'
)


class Proc:
    """A server process started here, stopped by its id."""

    def __init__(self, popen, url, folder=None):
        self.popen, self.url, self.folder = popen, url, folder

    @property
    def pid(self):
        return self.popen.pid

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime

    def rss_mb(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def stop(self):
        if self.popen.poll() is None:
            self.popen.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)


def start_program(build):
    folder = tempfile.mkdtemp(prefix="norla-compare-")
    shutil.copy(os.path.join(build, "morvel-desktop"), folder)
    env = dict(os.environ, NORLA_LOCK_DIR=folder, NORLA_LOG_CONSOLE="false")
    err = open(os.path.join(folder, "stderr"), "w")
    p = subprocess.Popen(["./morvel-desktop"], cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=err)
    proc = Proc(p, None, folder)
    for _ in range(600):
        for log in glob.glob(os.path.join(folder, "logs", "*.log")):
            m = re.search(r'"url":"([^"]*)"', open(log, errors="replace").read())
            if m:
                proc.url = m.group(1)
                return proc
        if p.poll() is not None:
            proc.stop()
            raise SystemExit("program exited at start")
        time.sleep(0.1)
    proc.stop()
    raise SystemExit("program did not report its address")


def start_bare(build):
    p = subprocess.Popen([os.path.join(build, "bench", "norla_bare_server")], stdout=subprocess.PIPE)
    port = int(p.stdout.readline())
    return Proc(p, "http://127.0.0.1:%d" % port)


def call(url, method, path, body=None, token=None, headers=None):
    host = url.split("//", 1)[1]
    c = http.client.HTTPConnection(host, timeout=30)
    h = {"Content-Type": "application/json"}
    if token:
        h["Authorization"] = "Bearer " + token
    h.update(headers or {})
    c.request(method, path, body=json.dumps(body) if body is not None else None, headers=h)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r, data


def sign_in(url):
    r, data = call(url, "POST", "/api/v1/auth/login", {"username": "admin", "password": "admin123"})
    token = json.loads(data).get("data", {}).get("access_token")
    if not token:
        raise SystemExit("sign-in failed: %s" % data[:200])
    return token


def parse_wrk(out):
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))

    def pct(p):
        m = re.search(r"\s%s%%\s+([\d.]+)(us|ms|s)\b" % p, out)
        if not m:
            return float("nan")
        v, unit = float(m.group(1)), m.group(2)
        return v / 1000 if unit == "us" else v * 1000 if unit == "s" else v

    return {"rps": rps, "total": total, "p50": pct(50), "p90": pct(90), "p99": pct(99), "out": out}


def wrk(proc, path, conns, seconds, script, extra_headers=(), cpus=None):
    args = ["wrk", "-t%d" % min(4, conns), "-c%d" % conns, "-d%ds" % seconds, "--latency", "-s", script]
    if cpus:
        args = ["taskset", "-c", ",".join(map(str, cpus))] + args
    for h in extra_headers:
        args += ["-H", h]
    cpu0 = proc.cpu_seconds()
    out = subprocess.run(args + [proc.url + path], capture_output=True, text=True, check=True).stdout
    cpu = proc.cpu_seconds() - cpu0
    r = parse_wrk(out)
    r["cpu_ms"] = cpu * 1000 / max(r["total"], 1)
    return r


def pin(proc, cpus):
    """Moves every thread of a running server onto `cpus` (all the machine's when None)."""
    cpus = cpus or sorted(os.sched_getaffinity(0))
    subprocess.run(["taskset", "-a", "-cp", ",".join(map(str, cpus)), str(proc.pid)], check=True,
                   stdout=subprocess.DEVNULL)


# The disk half of the self-made load: a file written and synced over and over, as a backup or another
# program's database would.
DISK_WRITER = """
import os, sys
path = os.path.join(sys.argv[1], "load.bin")
block = os.urandom(1 << 20)
while True:
    with open(path, "wb") as f:
        for _ in range(64):
            f.write(block)
        f.flush()
        os.fsync(f.fileno())
"""


class Load:
    """A busy loop on every core and a writer syncing a file, for as long as the context lasts."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="norla-compare-load-")
        cores = len(os.sched_getaffinity(0))
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(cores)]
        self.procs.append(subprocess.Popen([sys.executable, "-c", DISK_WRITER, self.dir]))
        time.sleep(1)
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class ServerLatency:
    """The program's own account of its checkouts (the request log's latency, measured around the
    handler chain): tells what the program took from what the machine's scheduling and the client
    added."""

    def __init__(self, proc):
        self.proc, self.offsets = proc, {}

    def since_last(self, path):
        out = []
        for f in sorted(glob.glob(os.path.join(self.proc.folder, "logs", "*.log"))):
            with open(f, "rb") as fh:
                fh.seek(self.offsets.get(f, 0))
                data = fh.read()
                self.offsets[f] = fh.tell()
            for line in data.splitlines():
                if path.encode() in line:
                    try:
                        out.append(json.loads(line)["latency"])
                    except (ValueError, KeyError):
                        pass
        return out


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def sale_tails(build):
    """Each sale's p50, p99 and slowest time (ms) of the till service and of its bare-sqlite3 floor, in
    one process beside the self-made load: how much of the loaded tail the floor has too."""
    with Load():
        out = subprocess.run(
            [os.path.join(build, "bench", "norla_bench"),
             "--benchmark_filter=BM_Pos(Checkout|RawFloor)5Lines2Payments$", "--benchmark_format=json",
             "--benchmark_min_time=4", "--benchmark_enable_random_interleaving=true"],
            capture_output=True, text=True, check=True).stdout
    res = {}
    for b in json.loads(out)["benchmarks"]:
        if not b.get("error_occurred") and "p99_us" in b:
            res[b.get("run_name") or b["name"]] = {k: b[k + "_us"] / 1000 for k in ("p50", "p99", "max")}
    return res


def median(rs, key):
    return statistics.median(r[key] for r in rs)


def bench_json(build, flt):
    """Median real time in microseconds per benchmark name; a benchmark that failed maps to its error text."""
    out = subprocess.run(
        [os.path.join(build, "bench", "norla_bench"), "--benchmark_filter=" + flt, "--benchmark_format=json",
         "--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true",
         "--benchmark_report_aggregates_only=true"],
        capture_output=True, text=True, check=True).stdout
    res = {}
    for b in json.loads(out)["benchmarks"]:
        # Aggregates carry the repetitions' common name in run_name; a failed run reports no aggregate,
        # only its error, under its own name.
        name = b.get("run_name") or b["name"]
        if b.get("error_occurred"):
            res.setdefault(name, "failed: %s" % b.get("error_message", "?"))
        elif b.get("aggregate_name") == "median":
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
            res[name] = b["real_time"] * scale
    return res


def row(measure, figure, goal, ok):
    """One line of the closing table; `ok` None for a figure without a goal of its own."""
    verdict = "" if ok is None else "met" if ok else "NOT met"
    print("| %-52s | %-44s | %-28s | %s |" % (measure, figure, goal, verdict))


def frontend(url):
    """JavaScript bytes of a first load, as sent compressed and as they are; reload answer of /."""
    r, html = call(url, "GET", "/", headers={"Accept-Encoding": "gzip, deflate, br"})
    etag = r.getheader("ETag")
    if r.getheader("Content-Encoding") == "gzip":
        html = gzip.decompress(html)
    assets = sorted(set(re.findall(rb'(?:src|href)="(/assets/[^"]+\.(?:js|css))"', html)))
    wire = plain = 0
    for a in assets:
        if not a.endswith(b".js"):
            continue
        r, body = call(url, "GET", a.decode(), headers={"Accept-Encoding": "gzip, deflate, br"})
        wire += len(body)
        plain += len(gzip.decompress(body)) if r.getheader("Content-Encoding") == "gzip" else len(body)
    reload_status = None
    if etag:
        r, _ = call(url, "GET", "/", headers={"If-None-Match": etag})
        reload_status = r.status
    return wire, plain, len(assets), reload_status


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--idle-wait", type=int, default=125,
                    help="seconds to wait for memory to settle (the limiter forgets a client after 60-120 s)")
    ap.add_argument("--skip-benchmarks", action="store_true", help="skip the Google Benchmark floors")
    ap.add_argument("--no-build", action="store_true", help="use the binaries as they are in --build")
    ap.add_argument("--tenant-sqlite", help="a tenant folder of bench/tenant_gen.py: run the report benchmark on it")
    ap.add_argument("--tenant-mysql", help="a tenant database of bench/tenant_gen.py on NORLA_TEST_MYSQL_DSN")
    ap.add_argument("--report-runs", type=int, default=5)
    a = ap.parse_args()
    if not shutil.which("wrk"):
        raise SystemExit("wrk is not installed (apt-get install wrk)")
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    if not a.no_build:
        subprocess.run(["cmake", "--build", a.build, "--target", "morvel-desktop", "morvel-server", "norla_bare_server",
                        "norla_bench", "-j3"], check=True, stdout=subprocess.DEVNULL)
    cpus = sorted(os.sched_getaffinity(0))
    halves = (cpus[:len(cpus) // 2], cpus[len(cpus) // 2:]) if len(cpus) >= 4 else None

    work = tempfile.mkdtemp(prefix="norla-compare-lua-")
    prog = bare = None
    try:
        bare = start_bare(a.build)
        prog = start_program(a.build)
        token = sign_in(prog.url)
        for i in range(20):
            r, data = call(prog.url, "POST", "/api/v1/products",
                           {"product_name": "bench-%d" % i, "retail_price": 5, "purchase_price": 2}, token)
            if json.loads(data).get("code") != 0:
                raise SystemExit("create product failed: %s" % data[:200])
        time.sleep(2)
        rss_idle_before = prog.rss_mb()

        xff = os.path.join(work, "xff.lua")
        open(xff, "w").write(XFF_LUA)
        checkout = os.path.join(work, "checkout.lua")
        open(checkout, "w").write(XFF_LUA + 'wrk.method = "POST"\nwrk.body = [[%s]]\n' % CHECKOUT_BODY)
        auth = ["Authorization: Bearer " + token]
        list_path = "/api/v1/products?page=1&page_size=20"
        till_headers = auth + ["Content-Type: application/json"]

        runs = {}
        server = ServerLatency(prog)

        def record(name, rnd, r):
            runs.setdefault(name, []).append(r)
            print("round %d %-22s %9.0f req/s  p50 %7.2f ms  p90 %7.2f ms  p99 %7.2f ms  cpu %.3f ms/req" %
                  (rnd + 1, name, r["rps"], r["p50"], r["p90"], r["p99"], r["cpu_ms"]), flush=True)

        placements = [("free", None, None)]
        if halves:
            placements.insert(0, ("pinned", halves[0], halves[1]))
        for rnd in range(a.rounds):
            for place, server_cpus, load_cpus in placements:
                pin(bare, server_cpus)
                pin(prog, server_cpus)
                pairs = [
                    (("health_bare_" + place, bare, "/health", []), ("health_prog_" + place, prog, "/health", [])),
                    (("bare64_" + place, bare, "/health", []), ("list64_" + place, prog, list_path, auth)),
                ]
                for first, second in pairs:
                    if rnd % 2:  # alternate which side of each pair goes first
                        first, second = second, first
                    for name, proc, path, headers in (first, second):
                        record(name, rnd, wrk(proc, path, 64, a.seconds, xff, headers, load_cpus))
            pin(prog, None)

            def till(name, conns):
                server.since_last("/pos/checkout")
                r = wrk(prog, "/api/v1/pos/checkout", conns, a.seconds, checkout, till_headers)
                inside = server.since_last("/pos/checkout")
                r["server_p50"], r["server_p99"] = percentile(inside, 50), percentile(inside, 99)
                record(name, rnd, r)
                print("        %-22s server-side p50 %7.2f ms  p99 %7.2f ms" % (name, r["server_p50"], r["server_p99"]))

            till("till1_quiet", 1)
            till("till16_quiet", 16)
            with Load():
                till("till1_loaded", 1)
                till("till16_loaded", 16)

        sent = sum(r["total"] for k in runs if k.startswith("till") for r in runs[k])
        con = sqlite3.connect(os.path.join(prog.folder, "data", "norla.db"))
        stored = con.execute("SELECT COUNT(*) FROM pos_transaction").fetchone()[0]
        con.close()
        # wrk counts the answers it read; the last requests in flight may be stored without one.
        print("checkouts answered: %d, stored: %d" % (sent, stored))
        if stored < sent * 0.99:
            print("WARNING: checkouts were refused; the till figures do not measure stored sales")

        wire, plain, n_assets, reload_status = frontend(prog.url)

        rss_after = prog.rss_mb()
        deadline = time.time() + a.idle_wait
        rss_idle = rss_after
        while time.time() < deadline:
            time.sleep(5)
            rss_idle = prog.rss_mb()
            print("idle: %.1f MB" % rss_idle, flush=True)
        prog.stop()
        bare.stop()
        prog = bare = None

        floors, tails = {}, {}
        if not a.skip_benchmarks:
            floors = bench_json(a.build, "BM_(PosCheckout5Lines2Payments|PosRawFloor5Lines2Payments|"
                                         "EngineAudit10Lines|RawFloor10Lines)$")
            tails = sale_tails(a.build)

        reports = []
        if a.tenant_sqlite or a.tenant_mysql:
            sys.path.insert(0, os.path.join(os.getcwd(), "bench"))
            import report_load  # noqa: E402
            for engine, where in (("sqlite", a.tenant_sqlite), ("mysql", a.tenant_mysql)):
                if not where:
                    continue
                ra = argparse.Namespace(engine=engine, build=a.build, tenant=where if engine == "sqlite" else None,
                                        database=where, dsn=os.environ.get("NORLA_TEST_MYSQL_DSN", ""),
                                        runs=a.report_runs, export_runs=3)
                if engine == "mysql" and not ra.dsn:
                    print("no NORLA_TEST_MYSQL_DSN: the MariaDB reports are not measured")
                    continue
                print("reports on %s:" % engine, flush=True)
                results, exports = report_load.run(ra)
                reports.append((engine, results, exports))

        m = runs
        print()
        print("| %-52s | %-44s | %-28s | |" % ("measure", "this run (medians of %d rounds)" % a.rounds, "goal"))
        print("|" + "-" * 54 + "|" + "-" * 46 + "|" + "-" * 30 + "|---|")
        for place, _, _ in placements:
            h_ratio = median(m["health_prog_" + place], "rps") / median(m["health_bare_" + place], "rps")
            row("/health requests/s vs bare (64 conn, %s)" % place,
                "%.2fx (p90 %.1f vs %.1f ms)" % (h_ratio, median(m["health_prog_" + place], "p90"),
                                                 median(m["health_bare_" + place], "p90")), ">= 0.9x", h_ratio >= 0.9)
            cpu_ratio = median(m["health_prog_" + place], "cpu_ms") / median(m["health_bare_" + place], "cpu_ms")
            row("/health CPU per request vs bare (%s)" % place, "%.2fx" % cpu_ratio, "<= 1.2x", cpu_ratio <= 1.2)
            l64 = median(m["list64_" + place], "rps") / median(m["bare64_" + place], "rps")
            row("list of 20 products vs bare /health (64 conn, %s)" % place, "%.3fx" % l64, ">= 0.3x", l64 >= 0.3)
            cpu64 = median(m["list64_" + place], "cpu_ms")
            row("list of 20 products CPU per request (%s)" % place, "%.3f ms" % cpu64, "<= 0.3 ms", cpu64 <= 0.3)
        for cond in ("quiet", "loaded"):
            p1, p16 = m["till1_" + cond], m["till16_" + cond]
            row("till checkout at 1 connection, %s" % cond,
                "p50 %.1f ms, p99 %.1f ms (%.0f/s)" % (median(p1, "p50"), median(p1, "p99"), median(p1, "rps")),
                "p99 <= 10 ms", median(p1, "p99") <= 10)
            row("  the same inside the program (request log)",
                "p50 %.1f ms, p99 %.1f ms" % (median(p1, "server_p50"), median(p1, "server_p99")), "", None)
            row("till checkout at 16 connections, %s" % cond,
                "p50 %.1f ms, p99 %.1f ms (%.0f/s)" % (median(p16, "p50"), median(p16, "p99"), median(p16, "rps")),
                "p99 <= 100 ms", median(p16, "p99") <= 100)
            row("  the same inside the program (request log)",
                "p50 %.1f ms, p99 %.1f ms" % (median(p16, "server_p50"), median(p16, "server_p99")), "", None)
        if floors:
            def us(name):
                v = floors.get(name, "not run")
                if not isinstance(v, float):
                    print("benchmark %s: %s" % (name, v))
                    return None
                return v

            floor_us, till_us = us("BM_PosRawFloor5Lines2Payments"), us("BM_PosCheckout5Lines2Payments")
            audit_us, audit_floor_us = us("BM_EngineAudit10Lines"), us("BM_RawFloor10Lines")
            if floor_us:
                floor_rate = 1e6 / floor_us
                r16 = median(m["till16_quiet"], "rps") / floor_rate
                row("till checkout at 16 conn vs bare-sqlite3 floor",
                    "%.2fx (%.0f/s vs %.0f/s)" % (r16, median(m["till16_quiet"], "rps"), floor_rate), ">= 0.7x",
                    r16 >= 0.7)
            if audit_us and audit_floor_us:
                audit = audit_us / audit_floor_us
                row("audit service vs its floor (time)", "%.2fx (%.0f vs %.0f us)" % (audit, audit_us,
                                                                                      audit_floor_us),
                    "<= 1.3x", audit <= 1.3)
            if till_us and floor_us:
                till = till_us / floor_us
                row("till service vs its floor (time)", "%.2fx (%.0f vs %.0f us)" % (till, till_us, floor_us),
                    "<= 1.3x", till <= 1.3)
        for name, what in (("BM_PosCheckout5Lines2Payments", "till service"),
                           ("BM_PosRawFloor5Lines2Payments", "its bare-sqlite3 floor")):
            t = (tails or {}).get(name)
            if t:
                row("  %s, one sale at a time, self-loaded" % what,
                    "p50 %.1f ms, p99 %.1f ms, max %.0f ms" % (t["p50"], t["p99"], t["max"]), "", None)
        for engine, results, exports in reports:
            worst = max(results, key=lambda r: r[2])
            slow = [r[0] for r in results if not (r[1] < report_load.P50_GOAL_MS and r[2] < report_load.MAX_GOAL_MS)]
            row("%s: every report route (%d asked)" % (engine, len(results)),
                "worst p50 %.0f ms, worst max %.0f ms (%s)" % (max(r[1] for r in results), worst[2], worst[0][:18]),
                "p50 < 1 s, max < 1.5 s", not slow)
            for name in slow:
                print("  %s: %s over its goal" % (engine, name))
            if exports:
                growth = max(e[1] for e in exports)
                row("%s: stock_flow workbook export (50000 rows)" % engine,
                    "%.0f ms, peak growth %.1f MB" % (statistics.median(e[0] for e in exports), growth),
                    "growth < 64 MB", growth < report_load.EXPORT_MB_GOAL)
        row("resident memory once idle after the loads",
            "%.1f MB (%.1f idle before, %.1f right after)" % (rss_idle, rss_idle_before, rss_after),
            "<= 64 MB", rss_idle <= 64)
        row("front-end first load, JavaScript on the wire",
            "%d KB (%d KB uncompressed, %d files)" % (wire // 1024, plain // 1024, n_assets),
            "compressed (~340 KB)", n_assets > 0 and wire < plain)
        row("reload of index.html with its validator", "HTTP %s" % reload_status, "304", reload_status == 304)
        for engine, results, exports in reports:
            report_load.report(engine, results, exports)
    finally:
        if prog:
            prog.stop()
        if bare:
            bare.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
