#!/usr/bin/env python3
"""Resident memory of the real programs after a run of large request bodies, once idle.

Posts --posts purchase documents of --lines lines each (about 1.4 MiB of JSON for 10,000 lines) to a
desktop program and to a cloud server over MariaDB, --parallel at a time, each on a connection of its
own (so the bodies reach many of the program's workers, as many clients' would), then leaves the
program idle for --idle seconds. Prints the resident memory (VmRSS) once the program is idle before the
run, its highest value during the run, and after the idle wait, beside the idle level and, for the
desktop program, the goal of 64 MB.

    python3 bench/large_body_memory.py [--build build] [--programs desktop,cloud] [--posts 20]
                                       [--lines 10000] [--parallel 4] [--idle 40]

The cloud server needs the MariaDB of scripts/mariadb-test-server.sh (NORLA_TEST_MYSQL_DSN); without
it that program is skipped with a message. Every program started here is stopped by its process id and
its folder (and database) removed.
"""
import argparse
import http.client
import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "main"))
sys.path.insert(0, HERE)
from migrate_to_cloud import Desktop  # noqa: E402
from memory_watch import GOAL_MB, rss_mb, sign_in  # noqa: E402
import cloud_load  # noqa: E402


def call(port, token, method, path, body=None, addr="10.81.0.1"):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    try:
        headers = {"X-Forwarded-For": addr, "Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        c.request(method, path, body=body if isinstance(body, (bytes, type(None))) else json.dumps(body),
                  headers=headers)
        r = c.getresponse()
        return r.status, json.loads(r.read() or b"{}")
    finally:
        c.close()


def ok(answer, what):
    status, body = answer
    if body.get("code") != 0:
        raise RuntimeError("%s failed (%d): %s" % (what, status, json.dumps(body, ensure_ascii=False)[:400]))
    return body.get("data")


def items(data):
    return data if isinstance(data, list) else (data or {}).get("items") or []


def document(product, warehouse, lines):
    """A purchase receipt of `lines` lines of one product, as JSON bytes."""
    return json.dumps({
        "doc_type": "CR", "warehouse_id": warehouse, "remark": "large body",
        "lines": [{"product_id": product, "product_name": "大单商品", "qty": 1 + i % 7, "price": 2.5,
                   "cost_price": 2.5, "remark": "第 %05d 行" % i}
                  for i in range(lines)],
    }, ensure_ascii=False).encode()


def prepare(port, token):
    warehouse = str(items(ok(call(port, token, "GET", "/api/v1/warehouses"), "warehouses"))[0]["id"])
    product = ok(call(port, token, "POST", "/api/v1/products",
                      {"product_name": "大单商品", "product_code": "LB0001", "retail_price": 5,
                       "purchase_price": 2.5}), "product")
    return str(product["id"]), warehouse


def settle(pid, seconds=12):
    """The program's resident memory once it has been quiet for a while (its idle trims done)."""
    time.sleep(seconds)
    return rss_mb(pid)


def run(name, pid, port, token, args):
    product, warehouse = prepare(port, token)
    body = document(product, warehouse, args.lines)
    # One post of a small document first, so that the idle level includes what any write leaves behind
    # (prepared statements, the pools' connections), not only what the large bodies do.
    ok(call(port, token, "POST", "/api/v1/documents", document(product, warehouse, 10)), "small document")
    idle = settle(pid)
    print("%s: %d posts of %d lines (%.2f MiB each), %d at a time" %
          (name, args.posts, args.lines, len(body) / 1048576.0, args.parallel))
    print("  idle before:                 %6.1f MB" % idle)
    peak = [idle]
    done = threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], rss_mb(pid))
            time.sleep(0.05)

    watcher = threading.Thread(target=watch)
    watcher.start()
    answers, lock, next_post = {}, threading.Lock(), [0]

    def poster():
        while True:
            with lock:
                n = next_post[0]
                next_post[0] += 1
            if n >= args.posts:
                return
            try:
                status, answer = call(port, token, "POST", "/api/v1/documents", body)
                key = "%d/%s" % (status, answer.get("code"))
            except (http.client.HTTPException, OSError) as e:
                key = type(e).__name__
            with lock:
                answers[key] = answers.get(key, 0) + 1

    started = time.time()
    posters = [threading.Thread(target=poster) for _ in range(args.parallel)]
    for t in posters:
        t.start()
    for t in posters:
        t.join()
    took = time.time() - started
    after = rss_mb(pid)
    done.set()
    watcher.join()
    print("  after the posts (%5.1f s):    %6.1f MB   highest %6.1f MB   (answers %s)" %
          (took, after, max(peak[0], after), ", ".join("%s: %d" % kv for kv in sorted(answers.items()))))
    waited = 0
    while waited < args.idle:
        time.sleep(min(10, args.idle - waited))
        waited = min(args.idle, waited + 10)
        if waited < args.idle:
            print("  idle %2d s:                   %6.1f MB" % (waited, rss_mb(pid)))
    final = rss_mb(pid)
    goal = "   (goal: <= %d MB) %s" % (GOAL_MB, "met" if final <= GOAL_MB else "NOT MET") if name == "desktop" else ""
    print("  idle %2d s after the posts:   %6.1f MB   %+6.1f MB against idle%s" %
          (args.idle, final, final - idle, goal))


def desktop(args):
    d = Desktop(os.path.abspath(os.path.join(args.build, "morvel-desktop")))
    try:
        token = sign_in(d.port, "admin", "10.81.255.254")
        run("desktop", d.proc.pid, d.port, token, args)
    finally:
        d.stop()


def cloud(args):
    dsn = os.environ.get("NORLA_TEST_MYSQL_DSN")
    if not dsn:
        print("cloud: skipped (no NORLA_TEST_MYSQL_DSN; start scripts/mariadb-test-server.sh)")
        return
    servers = cloud_load.Servers(os.path.join(args.build, "morvel-server"), "mysql", 1, dsn)
    try:
        port = servers.ports[0]
        token = cloud_load.register(servers, port, "lbm%d" % (os.getpid() % 100000), "10.81.254.1")
        run("cloud server (MariaDB)", servers.procs[0].pid, port, token, args)
    finally:
        servers.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--programs", default="desktop,cloud")
    ap.add_argument("--posts", type=int, default=20)
    ap.add_argument("--lines", type=int, default=10000)
    ap.add_argument("--parallel", type=int, default=4)
    ap.add_argument("--idle", type=int, default=40, help="seconds to wait after the posts")
    args = ap.parse_args()
    for program in args.programs.split(","):
        {"desktop": desktop, "cloud": cloud}[program](args)


if __name__ == "__main__":
    main()
