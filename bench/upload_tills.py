#!/usr/bin/env python3
"""Uploads of 40 tills beside one large upload of their tenant: what another tenant waits meanwhile.

For each program given (--server, and with --baseline another build measured side by side, in
interleaved rounds), one cloud server in saas mode with the default pool (50 connections, 23 serving
threads) over a fresh database (MariaDB from NORLA_TEST_MYSQL_DSN, else a SQLite file) and two tenants:
tenant A sends an upload of 10,000 changes from one device while 40 of its tills each send a one-change
upload every half second; tenant B meanwhile reads its product list and the server's /health, one after
another. Each round prints B's list and /health p50 and worst (ms), the large upload's time, and the
tills' answers by code (0 taken, 10006 told to come back, anything else a fault: None is no answer).

    python3 bench/upload_tills.py --server build/morvel-server [--baseline /tmp/main/morvel-server]
                                  [--rounds 3] [--tills 40] [--changes 10000]

Every server started here is stopped by its process id and its folder removed. The figures depend on
the machine: on a machine shared with other work they are indicative only.
"""
import argparse
import collections
import http.client
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cloud_load import Client, Servers, ok, register  # noqa: E402
from signin_flood import percentile, timed  # noqa: E402


def post(port, path, body, token, addr, timeout=600):
    """One POST on a fresh connection: its envelope code (None without an answer)."""
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        c.request("POST", path, json.dumps(body), {"Content-Type": "application/json", "X-Forwarded-For": addr,
                                                   "Authorization": "Bearer " + token})
        return json.loads(c.getresponse().read()).get("code")
    except (OSError, ValueError):
        return None


def change(device, rid):
    return {"table_name": "md_product", "record_id": str(rid), "operation": "INSERT", "device_id": device,
            "data_snapshot": json.dumps({"id": rid, "product_code": "P%d" % rid, "product_name": "p%d" % rid})}


def run(program, tills, changes):
    dsn = os.environ.get("NORLA_TEST_MYSQL_DSN", "")
    servers = Servers(program, "mysql" if dsn else "sqlite", 1, dsn, start=False)
    try:
        # The default pool, as a cloud server runs with it.
        config = os.path.join(servers.folders[0], "config.yaml")
        text = open(config).read().replace("max_open: 32", "max_open: 50").replace("max_idle: 32", "max_idle: 50")
        open(config, "w").write(text)
        servers.start(0)
        port = servers.ports[0]
        pid = os.getpid() % 1000
        a_token = register(servers, port, "upa%d" % pid, "198.51.100.31")
        b_token = register(servers, port, "upb%d" % pid, "198.51.100.32")
        c = Client(port, "198.51.100.33", a_token)
        devices = [ok(c.call("POST", "/api/v1/sync/register-device", {"device_name": "till %d" % i}),
                      "register a till")["device_id"] for i in range(tills + 1)]
        large = {"device_id": devices[tills], "changes": [change(devices[tills], 10**7 + i) for i in range(changes)]}
        done = threading.Event()
        took = []

        def large_upload():
            started = time.perf_counter()
            took.append((post(port, "/api/v1/sync/upload", large, a_token, "2001:db8:7::1"),
                         time.perf_counter() - started))
            done.set()
        answers = collections.Counter()
        lock = threading.Lock()

        def till(t):
            k = 0
            while not done.is_set():
                code = post(port, "/api/v1/sync/upload", {"device_id": devices[t], "changes": [
                    change(devices[t], 2 * 10**7 + t * 10**4 + k)]}, a_token, "2001:db8:8::%x:%x" % (t, k), 60)
                with lock:
                    answers[code] += 1
                k += 1
                time.sleep(0.5)
        threads = [threading.Thread(target=large_upload)] + [threading.Thread(target=till, args=(t,))
                                                             for t in range(tills)]
        for t in threads:
            t.start()
        probes = collections.defaultdict(list)
        time.sleep(1)
        while not done.is_set():
            probes["list"].append(timed(port, "GET", "/api/v1/products?page_size=20", token=b_token)[0])
            probes["health"].append(timed(port, "GET", "/health")[0])
            time.sleep(0.1)
        for t in threads:
            t.join()
        return probes, took[0], answers
    finally:
        servers.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default="build/morvel-server")
    ap.add_argument("--baseline", default="", help="another build's morvel-server, measured side by side")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--tills", type=int, default=40)
    ap.add_argument("--changes", type=int, default=10000)
    args = ap.parse_args()
    programs = [("this", args.server)] + ([("baseline", args.baseline)] if args.baseline else [])
    print("%-9s %5s %17s %17s %12s  tills' answers" % ("program", "round", "B list p50/worst", "health p50/worst",
                                                       "large s"))
    for rnd in range(args.rounds):
        order = programs if rnd % 2 == 0 else list(reversed(programs))
        for label, program in order:
            probes, (code, seconds), answers = run(program, args.tills, args.changes)
            cells = ["%7.1f/%-9.1f" % (percentile(probes[p], 0.5), max(probes[p] or [float("nan")]))
                     for p in ("list", "health")]
            print("%-9s %5d %s %s %6.1f (%s)  %s" % (label, rnd + 1, cells[0], cells[1], seconds, code,
                                                   dict(answers)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
