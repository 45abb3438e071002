#!/usr/bin/env python3
"""Resident memory of the real program after hostile traffic, once idle.

Starts the desktop program from a temporary folder, gives it a user of its own holding every permission
(written into its database beside the seeded administrator, whom the fuzz may disable or change; its
identifier is none the fuzz puts in a path) and runs the route fuzz (tests/http/route_fuzz_test.cc,
RouteFuzz.NoServerFaultOnAnyRoute) against it as that user: three passes of 24,000
mutated requests over every route (bodies, types, nulls, huge and deep values, bad paths, paging,
dates), each pass with its own seed. Prints the program's VmRSS at the start, after each pass, and
60 seconds after the last one, beside the goal of 64 MB once idle.

    python3 bench/fuzz_memory.py [--build build] [--requests 24000] [--passes 3] [--idle 60]

The program is stopped by its process id and its folder removed.
"""
import argparse
import os
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "main"))
from migrate_to_cloud import Desktop  # noqa: E402
from memory_watch import report_idle, rss_mb, sign_in  # noqa: E402



def add_fuzz_user(dbfile):
    """User "fuzzer" (the seeded administrator's password) with a role holding every permission."""
    con = sqlite3.connect(dbfile, timeout=60)
    with con:
        con.execute("INSERT INTO sys_role (id, tenant_id, role_name, role_code) VALUES (777001, 1, 'fuzz', 'fuzz')")
        con.execute("INSERT INTO sys_role_permission (role_id, perm_id) SELECT 777001, id FROM sys_permission")
        con.execute("INSERT INTO sys_user (id, tenant_id, username, password, status) "
                    "SELECT 777002, 1, 'fuzzer', password, 1 FROM sys_user WHERE id = 1")
        con.execute("INSERT INTO sys_user_role (user_id, role_id) VALUES (777002, 777001)")
    con.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--requests", type=int, default=24000, help="requests a pass")
    ap.add_argument("--passes", type=int, default=3)
    ap.add_argument("--idle", type=int, default=60, help="seconds to wait after the last pass")
    args = ap.parse_args()
    program = os.path.abspath(os.path.join(args.build, "morvel-desktop"))
    fuzz = os.path.abspath(os.path.join(args.build, "tests", "norla_http_tests"))
    d = Desktop(program)
    try:
        pid = d.proc.pid
        add_fuzz_user(os.path.join(d.dir, "data", "norla.db"))
        print("started:                      %6.1f MB" % rss_mb(pid))
        for n in range(args.passes):
            env = dict(os.environ, NORLA_FUZZ_URL="http://127.0.0.1:%d" % d.port,
                       NORLA_FUZZ_TOKEN=sign_in(d.port, "fuzzer", "10.78.0.1"),
                       NORLA_FUZZ_REQUESTS=str(args.requests), NORLA_FUZZ_SEED=str(20240601 + n))
            t = time.time()
            run = subprocess.run([fuzz, "--gtest_filter=RouteFuzz.NoServerFaultOnAnyRoute"], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            sent = [line for line in run.stdout.splitlines() if "fuzzed requests" in line]
            faults = [line for line in run.stdout.splitlines() if "server faults" in line]
            print("after pass %d (%5.1f s):       %6.1f MB   %s%s" % (
                n + 1, time.time() - t, rss_mb(pid), sent[0].strip() if sent else "no summary",
                ("; " + faults[0].strip()) if faults else ""))
        report_idle(pid, args.idle, "fuzz")
    finally:
        d.stop()


if __name__ == "__main__":
    main()
