#!/usr/bin/env python3
"""The request path measured against its yardsticks, in one run, interleaved.

Starts the real desktop program (its own temporary folder, database and secret) and the bare
cpp-httplib server of bench/bare (same small JSON, TCP_NODELAY, same worker count), then runs wrk
against both in alternating order for several rounds, so that a noisy machine hits both alike:

  1. GET /health at 64 connections: requests/s of the program over the bare server's, p90 of each,
     and CPU time per request of each process (from /proc, so wrk's own CPU is not counted);
  2. the authenticated list of 20 products at 64 and at 4 connections over bare /health at the same
     connections, and the program's CPU time per request;
  3. till checkouts over HTTP at 1 and 16 connections (stored per second, p99), beside the
     bare-sqlite3 floor of the same rows on one thread (bench/pos_bench.cc), and the audit's and the
     till's service-over-floor ratios (bench/engine_bench.cc, bench/pos_bench.cc);
  4. resident memory once idle after the loads (sampled until --idle-wait seconds have passed);
  5. the front-end's first load: JavaScript bytes on the wire with and without compression, and
     whether a reload of index.html is answered 304.

Every request names its own client address in X-Forwarded-For (honoured from a loopback peer), so
the per-client limit of 200 a minute does not turn a run into a measure of refusals.

    python3 bench/compare.py [--build build] [--seconds 5] [--rounds 3] [--idle-wait 125]

Each server is stopped by its process id and the temporary folders removed. Loopback only.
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

    return {"rps": rps, "total": total, "p90": pct(90), "p99": pct(99), "out": out}


def wrk(proc, path, conns, seconds, script, extra_headers=()):
    args = ["wrk", "-t%d" % min(4, conns), "-c%d" % conns, "-d%ds" % seconds, "--latency", "-s", script]
    for h in extra_headers:
        args += ["-H", h]
    cpu0 = proc.cpu_seconds()
    out = subprocess.run(args + [proc.url + path], capture_output=True, text=True, check=True).stdout
    cpu = proc.cpu_seconds() - cpu0
    r = parse_wrk(out)
    r["cpu_ms"] = cpu * 1000 / max(r["total"], 1)
    return r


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
    print("| %-52s | %-44s | %-28s | %s |" % (measure, figure, goal, "met" if ok else "NOT met"))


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
    a = ap.parse_args()
    if not shutil.which("wrk"):
        raise SystemExit("wrk is not installed (apt-get install wrk)")
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    if not a.no_build:
        subprocess.run(["cmake", "--build", a.build, "--target", "morvel-desktop", "norla_bare_server", "norla_bench",
                        "-j3"], check=True, stdout=subprocess.DEVNULL)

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

        runs = {k: [] for k in ("health_bare", "health_prog", "list64", "bare64", "list4", "bare4",
                                "pos1", "pos16")}
        for rnd in range(a.rounds):
            steps = [
                ("health_bare", lambda: wrk(bare, "/health", 64, a.seconds, xff)),
                ("health_prog", lambda: wrk(prog, "/health", 64, a.seconds, xff)),
                ("bare64", lambda: wrk(bare, "/health", 64, a.seconds, xff)),
                ("list64", lambda: wrk(prog, list_path, 64, a.seconds, xff, auth)),
                ("bare4", lambda: wrk(bare, "/health", 4, a.seconds, xff)),
                ("list4", lambda: wrk(prog, list_path, 4, a.seconds, xff, auth)),
                ("pos1", lambda: wrk(prog, "/api/v1/pos/checkout", 1, a.seconds, checkout,
                                     auth + ["Content-Type: application/json"])),
                ("pos16", lambda: wrk(prog, "/api/v1/pos/checkout", 16, a.seconds, checkout,
                                      auth + ["Content-Type: application/json"])),
            ]
            if rnd % 2:  # alternate which side of each pair goes first
                for i in range(0, 6, 2):
                    steps[i], steps[i + 1] = steps[i + 1], steps[i]
            for name, fn in steps:
                r = fn()
                runs[name].append(r)
                print("round %d %-12s %9.0f req/s  p90 %7.2f ms  p99 %7.2f ms  cpu %.3f ms/req" %
                      (rnd + 1, name, r["rps"], r["p90"], r["p99"], r["cpu_ms"]), flush=True)

        sent = sum(r["total"] for k in ("pos1", "pos16") for r in runs[k])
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

        floors = {}
        if not a.skip_benchmarks:
            floors = bench_json(a.build, "BM_(PosCheckout5Lines2Payments|PosRawFloor5Lines2Payments|"
                                         "EngineAudit10Lines|RawFloor10Lines)$")

        m = {k: v for k, v in runs.items()}
        print()
        print("| %-52s | %-44s | %-28s | |" % ("measure", "this run (medians of %d rounds)" % a.rounds, "goal"))
        print("|" + "-" * 54 + "|" + "-" * 46 + "|" + "-" * 30 + "|---|")
        h_ratio = median(m["health_prog"], "rps") / median(m["health_bare"], "rps")
        cpu_ratio = median(m["health_prog"], "cpu_ms") / median(m["health_bare"], "cpu_ms")
        row("/health requests/s vs bare (64 conn)",
            "%.2fx (p90 %.1f vs %.1f ms)" % (h_ratio, median(m["health_prog"], "p90"),
                                             median(m["health_bare"], "p90")), ">= 0.9x", h_ratio >= 0.9)
        row("/health CPU per request vs bare", "%.2fx" % cpu_ratio, "<= 1.2x", cpu_ratio <= 1.2)
        l64 = median(m["list64"], "rps") / median(m["bare64"], "rps")
        l4 = median(m["list4"], "rps") / median(m["bare4"], "rps")
        cpu64 = median(m["list64"], "cpu_ms")
        row("list of 20 products vs bare /health, 64 conn", "%.3fx" % l64, ">= 0.3x", l64 >= 0.3)
        row("list of 20 products vs bare /health, 4 conn", "%.3fx" % l4, "(0.063x before)", True)
        row("list of 20 products CPU per request (64 conn)", "%.3f ms" % cpu64, "<= 0.3 ms", cpu64 <= 0.3)
        p1 = median(m["pos1"], "p99")
        row("till checkout p99 at 1 connection", "%.1f ms (%.0f/s)" % (p1, median(m["pos1"], "rps")),
            "<= 10 ms", p1 <= 10)
        p16 = median(m["pos16"], "p99")
        row("till checkout p99 at 16 connections", "%.1f ms" % p16, "<= 100 ms", p16 <= 100)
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
                r16 = median(m["pos16"], "rps") / floor_rate
                row("till checkout at 16 conn vs bare-sqlite3 floor",
                    "%.2fx (%.0f/s vs %.0f/s)" % (r16, median(m["pos16"], "rps"), floor_rate), ">= 0.7x",
                    r16 >= 0.7)
            if audit_us and audit_floor_us:
                audit = audit_us / audit_floor_us
                row("audit service vs its fair floor (time)", "%.2fx (%.0f vs %.0f us)" % (audit, audit_us,
                                                                                      audit_floor_us),
                    "<= 1.3x", audit <= 1.3)
            if till_us and floor_us:
                till = till_us / floor_us
                row("till service vs its floor (time)", "%.2fx (%.0f vs %.0f us)" % (till, till_us, floor_us),
                    "<= 1.3x", till <= 1.3)
        row("resident memory once idle after the loads",
            "%.1f MB (%.1f idle before, %.1f right after)" % (rss_idle, rss_idle_before, rss_after),
            "<= 64 MB", rss_idle <= 64)
        row("front-end first load, JavaScript on the wire",
            "%d KB (%d KB uncompressed, %d files)" % (wire // 1024, plain // 1024, n_assets),
            "compressed (~340 KB)", n_assets > 0 and wire < plain)
        row("reload of index.html with its validator", "HTTP %s" % reload_status, "304", reload_status == 304)
    finally:
        if prog:
            prog.stop()
        if bare:
            bare.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
