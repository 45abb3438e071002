#!/usr/bin/env python3
"""Resident memory of the real program after many distinct long request paths, once idle.

Starts the desktop program from a temporary folder and sends it GET requests whose paths are all
different and 5,000 characters long, spread over the upload files (/uploads/...), the API description
(/swagger/...), the API (/api/v1/...) and the page fallback (/...), every other one with the
administrator's token, each on a connection of its own. Each client address (X-Forwarded-For) sends
fewer requests than the global limit admits in a minute, so every request runs the whole chain.
Prints the program's VmRSS at the start, after the requests and 60 seconds later, beside the goal of
64 MB once idle.

    python3 bench/long_paths_memory.py [--build build] [--requests 30000] [--length 5000] [--idle 60]

The program is stopped by its process id and its folder removed.
"""
import argparse
import http.client
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "main"))
from migrate_to_cloud import Desktop  # noqa: E402
from memory_watch import report_idle, rss_mb, sign_in  # noqa: E402

PREFIXES = ["/uploads/", "/swagger/", "/api/v1/", "/"]
PER_ADDRESS = 150  # below the global limit of 200 a minute per client address
THREADS = 8


def long_path(n, length):
    prefix = PREFIXES[n % len(PREFIXES)]
    head = "%s%08d-" % (prefix, n)
    return head + "x" * max(0, length - len(head))


def send(port, token, numbers, length, statuses, lock):
    seen = {}
    for n in numbers:
        headers = {"X-Forwarded-For": "10.79.%d.%d" % (n // PER_ADDRESS // 250, n // PER_ADDRESS % 250 + 1)}
        if n % 2:
            headers["Authorization"] = "Bearer " + token
        # A connection of its own: the program hands each new connection to whichever worker is free, so
        # the requests reach every worker, as many clients' would.
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            c.request("GET", long_path(n, length), headers=headers)
            r = c.getresponse()
            r.read()
            seen[r.status] = seen.get(r.status, 0) + 1
        except (http.client.HTTPException, OSError):
            seen["failed"] = seen.get("failed", 0) + 1
        finally:
            c.close()
    with lock:
        for k, v in seen.items():
            statuses[k] = statuses.get(k, 0) + v


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--requests", type=int, default=30000)
    ap.add_argument("--length", type=int, default=5000, help="characters of each path")
    ap.add_argument("--idle", type=int, default=60, help="seconds to wait after the requests")
    args = ap.parse_args()
    d = Desktop(os.path.abspath(os.path.join(args.build, "morvel-desktop")))
    try:
        pid = d.proc.pid
        token = sign_in(d.port, "admin", "10.79.255.254")
        print("started:                      %6.1f MB" % rss_mb(pid))
        statuses, lock = {}, threading.Lock()
        t = time.time()
        workers = [threading.Thread(target=send, args=(d.port, token, range(i, args.requests, THREADS),
                                                       args.length, statuses, lock))
                   for i in range(THREADS)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        answers = ", ".join("%s: %d" % (k, v) for k, v in sorted(statuses.items(), key=lambda kv: str(kv[0])))
        print("after %d requests (%5.1f s):  %6.1f MB   (%s)" % (args.requests, time.time() - t, rss_mb(pid),
                                                               answers))
        report_idle(pid, args.idle, "requests")
    finally:
        d.stop()


if __name__ == "__main__":
    main()
