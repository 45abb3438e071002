#!/usr/bin/env python3
"""Sign-in floods against the cloud server: what everyone else waits meanwhile.

For each program given (--server, and with --baseline another build measured side by side, in
interleaved rounds so that the machine's noise weighs on both alike), one server in saas mode over a
fresh database (MariaDB from NORLA_TEST_MYSQL_DSN, else a SQLite file) with two tenants A and B:

  idle     /health, tenant B's product list and B's owner signing in, one after another;
  right    the same while 200 sign-ins of A's owner with the right password are sent at once;
  wrong    the same while 200 sign-ins of A's owner with a wrong password are sent at once;
  killed   the server is killed (SIGKILL) while it checks wrong passwords of A's owner and started
           again, A's lock is lifted, then the same while 60 wrong sign-ins of A's owner are sent at
           once;
  crowd40  40 different users of tenant A sign in at the same moment, as tills at opening time: each
  crowd50  is sent again after its Retry-After when refused, as the web client does (until it has
           been told to wait a minute in all); the phase gives the time until the last is in, and beside
           it the time the same users take signing in one after another.
  tills8   the same for 8 sign-ins of one user of A at the same moment, as the tills of one cashier
           account.
  loop24   24 users of tenant A sign in over and over with their right passwords, each request from a
  loop24b  new address, never waiting for a Retry-After; a second after they began, another user of A
           (loop24) or B's owner (loop24b) signs in as the web client does, coming back when told; the
           phase gives the time until that client is in, how often it was sent again, the seconds it
           was told to wait in all, and how many sign-ins the loopers got answered meanwhile.
  loop18x2b  the same with 18 users of A looping, two clients each, beside B's owner; loop1x36 with one
  loop1x36   user of A looping on 36 clients, beside another user of A (any loop<users>x<clients>[b]).

How many times a crowd's sign-in is sent again, and how many seconds a client beside the loopers is told
to wait, are speeds of the machine's password checks: the tests assert what holds however busy the
machine is (each is in within the page's minute; the returns it waits behind), these phases how soon.

Each phase prints the p50 and p99 in milliseconds of the three probes, and the flood's answers by
code with how long its last answer took (for the crowds: the time until the last is in, the time one
after another, and the most times one of them was sent again). The probes run one after another for
as long as the flood lasts (at least --probes rounds).

With --servers 2 (MariaDB only) two servers share the database, as copies behind a load balancer: the
floods and crowds are spread over both, the probes ask the first.

    python3 bench/signin_flood.py --server build/morvel-server [--baseline /tmp/main-build/morvel-server]
                                  [--rounds 3] [--probes 20] [--servers 2]
                                  [--phases crowd40,tills8,loop24,loop24b,loop18x2b,loop1x36]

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


def timed(port, method, path, body=None, token=None, addr="2001:db8:b::1"):
    """Milliseconds one request takes on a fresh connection, and its envelope code."""
    headers = {"X-Forwarded-For": addr}
    if token:
        headers["Authorization"] = "Bearer " + token
    data = None
    if body is not None:
        data = json.dumps(body)
        headers["Content-Type"] = "application/json"
    started = time.perf_counter()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        c.request(method, path, data, headers)
        r = c.getresponse()
        raw = r.read()
        code = json.loads(raw).get("code") if raw.startswith(b"{") else r.status
    except (OSError, ValueError):
        code = None
    return (time.perf_counter() - started) * 1000, code


def sign_in(port, body, addr):
    """One sign-in on a fresh connection: its envelope code and its Retry-After (seconds, or None)."""
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        c.request("POST", "/api/v1/auth/login", json.dumps(body),
                  {"Content-Type": "application/json", "X-Forwarded-For": addr})
        r = c.getresponse()
        code = json.loads(r.read()).get("code")
        after = r.getheader("Retry-After")
        return code, (int(after) if after and after.isdigit() else None)
    except (OSError, ValueError):
        return None, None


def as_the_web_client(port, body, addr, longest_wait=60):
    """A sign-in sent again after each Retry-After while refused with 10006, until it has been told to
    wait `longest_wait` seconds in all. Its last code, how often it was sent again and the seconds it was
    told to wait in all."""
    waited = retries = 0
    while True:
        code, after = sign_in(port, body, addr)
        if code != 10006 or waited + (after or 1) > longest_wait:
            return code, retries, waited
        time.sleep(after or 1)
        waited += after or 1
        retries += 1


def percentile(values, q):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(round(q * (len(s) - 1))))]


class Bench:
    def __init__(self, program, servers=1):
        dsn = os.environ.get("NORLA_TEST_MYSQL_DSN", "")
        self.servers = Servers(program, "mysql" if dsn else "sqlite", servers, dsn)
        self.port = self.servers.ports[0]
        pid = os.getpid() % 1000
        self.a, self.b = "fla%d" % pid, "flb%d" % pid
        self.a_token = register(self.servers, self.port, self.a, "198.51.100.21")
        self.b_token = register(self.servers, self.port, self.b, "198.51.100.22")
        self.codes = {t: self.servers.sql("SELECT tenant_code FROM sys_tenant WHERE tenant_name='%s';" % t).strip()
                      for t in (self.a, self.b)}
        self.crowd_users = 0

    def login_body(self, tenant, password=None):
        return {"username": "owner_" + tenant, "password": password or "Passw0rd!" + tenant,
                "tenant_code": self.codes[tenant]}

    def probe_round(self, out):
        out["health"].append(timed(self.port, "GET", "/health")[0])
        out["list"].append(timed(self.port, "GET", "/api/v1/products?page_size=20", token=self.b_token)[0])
        ms, code = timed(self.port, "POST", "/api/v1/auth/login", self.login_body(self.b))
        out["signin"].append(ms)
        if code != 0:
            out["signin_failed"].append(code)

    def port_of(self, i):
        return self.servers.ports[i % len(self.servers.ports)]

    def probing(self, one, n, probes):
        """Runs one(i) for i < n on threads of their own, probing until they have all ended (at least
        `probes` rounds). Returns the probes."""
        crowd = [threading.Thread(target=one, args=(i,)) for i in range(n)]
        for t in crowd:
            t.start()
        out = collections.defaultdict(list)
        rounds = 0
        while rounds < probes or any(t.is_alive() for t in crowd):
            self.probe_round(out)
            rounds += 1
        for t in crowd:
            t.join()
        return out

    def flood(self, n, password, probes):
        """n sign-ins of A's owner at once, probing meanwhile. Returns the probes and the flood's answers."""
        answers = [None] * n
        started = time.perf_counter()

        def one(i):
            answers[i] = timed(self.port_of(i), "POST", "/api/v1/auth/login", self.login_body(self.a, password),
                               addr="2001:db8:a::%x" % i)
        out = self.probing(one, n, probes)
        out["flood_ms"] = [(time.perf_counter() - started) * 1000]
        out["answers"] = collections.Counter(code for _, code in answers)
        return out

    def crowd_body(self, i):
        return {"username": "crowd%d" % i, "password": "crowd-pw-%d" % i, "tenant_code": self.codes[self.a]}

    def crowd_of(self, n):
        """n users of A to sign in as, made when missing."""
        c = Client(self.port, "198.51.100.23", self.a_token)
        while self.crowd_users < n:
            ok(c.call("POST", "/api/v1/system/users", {"username": "crowd%d" % self.crowd_users,
                                                       "password": "crowd-pw-%d" % self.crowd_users}),
               "create a user of the crowd")
            self.crowd_users += 1

    def crowd(self, n, probes, one_user=False):
        """n different users of A at once (or n sign-ins of one user), each as the web client sends it,
        probing meanwhile; then the same n one after another."""
        self.crowd_of(1 if one_user else n)
        user = (lambda i: 0) if one_user else (lambda i: i)
        answers = [None] * n
        released = [None] * n
        barrier = threading.Barrier(n)

        def one(i):
            barrier.wait()
            released[i] = time.perf_counter()
            code, retries, waited = as_the_web_client(self.port_of(i), self.crowd_body(user(i)), "2001:db8:d::%x" % i)
            answers[i] = (time.perf_counter(), code, retries, waited)
        out = self.probing(one, n, probes)
        start = min(released)
        out["flood_ms"] = [(max(a[0] for a in answers) - start) * 1000]
        out["answers"] = collections.Counter(a[1] for a in answers)
        out["retries"] = [max(a[2] for a in answers)]
        out["told_s"] = [max(a[3] for a in answers)]
        started = time.perf_counter()
        for i in range(n):
            as_the_web_client(self.port_of(i), self.crowd_body(user(i)), "2001:db8:e::%x" % i)
        out["serial_ms"] = [(time.perf_counter() - started) * 1000]
        return out

    def loop(self, n, clients, other_tenant, probes):
        """n users of A looping their right sign-ins without waiting on `clients` clients each, each
        request from a new address, while one more client signs in as the web client does: another user
        of A, or B's owner."""
        self.crowd_of(n + 1)
        stop = threading.Event()
        answered = [0] * (n * clients)

        def looping(i):
            k = 0
            while not stop.is_set():
                sign_in(self.port_of(i), self.crowd_body(i % n), "2001:db8:f:%x::%x" % (i, k))
                answered[i] += 1
                k += 1
        loopers = [threading.Thread(target=looping, args=(i,)) for i in range(n * clients)]
        for t in loopers:
            t.start()
        time.sleep(1)
        before = sum(answered)
        started = time.perf_counter()
        body = self.login_body(self.b) if other_tenant else self.crowd_body(n)
        code, retries, waited = as_the_web_client(self.port, body, "2001:db8:9::1")
        out = collections.defaultdict(list)
        out["flood_ms"] = [(time.perf_counter() - started) * 1000]
        out["answers"] = collections.Counter([code])
        out["retries"] = [retries]
        out["told_s"] = [waited]
        out["looped"] = [sum(answered) - before]
        stop.set()
        for t in loopers:
            t.join()
        for _ in range(probes):
            self.probe_round(out)
        return out

    def unlock(self):
        self.servers.sql("DELETE FROM sys_login_attempt WHERE login_key LIKE '%%:owner_%s';" % self.a)

    def killed(self, probes):
        """Killed while checking wrong passwords of A's owner, started again, then 60 wrong ones at once."""
        crowd = [threading.Thread(target=timed, args=(self.port, "POST", "/api/v1/auth/login",
                                                      self.login_body(self.a, "wrong-pw"), None,
                                                      "2001:db8:c::%x" % i)) for i in range(40)]
        for t in crowd:
            t.start()
        time.sleep(0.15)
        self.servers.kill(0)
        for t in crowd:
            t.join()
        self.servers.start(0)
        self.unlock()
        return self.flood(60, "wrong-pw", probes)

    def run(self, probes, wanted):
        phases = collections.OrderedDict()
        idle = collections.defaultdict(list)
        for _ in range(probes):
            self.probe_round(idle)
        phases["idle"] = idle
        for phase in wanted:
            self.unlock()
            if phase == "right":
                phases[phase] = self.flood(200, None, probes)
            elif phase == "wrong":
                phases[phase] = self.flood(200, "wrong-pw", probes)
            elif phase == "killed":
                phases[phase] = self.killed(probes)
            elif phase.startswith("crowd"):
                phases[phase] = self.crowd(int(phase[len("crowd"):]), probes)
            elif phase.startswith("tills"):
                phases[phase] = self.crowd(int(phase[len("tills"):]), probes, one_user=True)
            elif phase.startswith("loop"):
                users, clients = loop_shape(phase)
                phases[phase] = self.loop(users, clients, phase.endswith("b"), probes)
        return phases

    def stop(self):
        self.servers.stop()


def loop_shape(phase):
    """The looping users and clients of each of a loop<users>[x<clients>][b] phase, or None."""
    users, x, clients = phase[len("loop"):].rstrip("b").partition("x")
    if not users.isdigit() or (x and not clients.isdigit()):
        return None
    return int(users), int(clients) if x else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default="build/morvel-server")
    ap.add_argument("--baseline", default="", help="another build's morvel-server, measured side by side")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--probes", type=int, default=20)
    ap.add_argument("--servers", type=int, default=1, help="servers over one MariaDB database")
    ap.add_argument("--phases", default="right,wrong,killed,crowd40,crowd50")
    args = ap.parse_args()
    if args.servers > 1 and not os.environ.get("NORLA_TEST_MYSQL_DSN"):
        ap.error("several servers share a MariaDB database: set NORLA_TEST_MYSQL_DSN")
    wanted = [p for p in args.phases.split(",") if p]
    for p in wanted:
        known = p in ("right", "wrong", "killed") or any(
            p.startswith(crowd) and p[len(crowd):].isdigit() for crowd in ("crowd", "tills"))
        if not known and not (p.startswith("loop") and loop_shape(p)):
            ap.error("unknown phase: " + p)
    programs = [("this", args.server)] + ([("baseline", args.baseline)] if args.baseline else [])
    results = collections.defaultdict(lambda: collections.defaultdict(lambda: collections.defaultdict(list)))
    answers = collections.defaultdict(lambda: collections.defaultdict(collections.Counter))
    for rnd in range(args.rounds):
        order = programs if rnd % 2 == 0 else list(reversed(programs))
        for label, program in order:
            bench = Bench(program, args.servers)
            try:
                phases = bench.run(args.probes, wanted)
            finally:
                bench.stop()
            for phase, out in phases.items():
                for probe in ("health", "list", "signin", "flood_ms", "serial_ms", "retries", "told_s", "looped"):
                    results[label][phase][probe].extend(out.get(probe, []))
                results[label][phase]["signin_failed"].extend(out.get("signin_failed", []))
                answers[label][phase].update(out.get("answers", {}))
            print("round %d: %s done" % (rnd + 1, label), flush=True)
    print("%-9s %-10s %17s %17s %17s %10s  flood answers" % ("program", "phase", "health p50/p99", "B list p50/p99",
                                                            "B sign-in p50/p99", "flood ms"))
    for label, _ in programs:
        for phase, probes in results[label].items():
            cells = ["%7.1f/%-9.1f" % (percentile(probes[p], 0.5), percentile(probes[p], 0.99))
                     for p in ("health", "list", "signin")]
            flood = "%10.0f" % max(probes["flood_ms"]) if probes["flood_ms"] else "%10s" % "-"
            failed = " (B's sign-in failed: %s)" % sorted(set(probes["signin_failed"]), key=str) \
                if probes["signin_failed"] else ""
            crowd = ""
            if probes["serial_ms"]:
                crowd = " last in %.0f ms (median of rounds), one after another %.0f ms, sent again %d times and " \
                        "told %d s at most" % (percentile(probes["flood_ms"], 0.5), percentile(probes["serial_ms"], 0.5),
                                               max(probes["retries"]), max(probes["told_s"]))
            if probes["looped"]:
                crowd = " waiting client in after %.0f ms (median of rounds; worst %.0f), sent again %d times and " \
                        "told %d s at most, %d sign-ins looped meanwhile (median)" % (
                            percentile(probes["flood_ms"], 0.5), max(probes["flood_ms"]), max(probes["retries"]),
                            max(probes["told_s"]), percentile(probes["looped"], 0.5))
            print("%-9s %-10s %s %s %s %s  %s%s%s" % (label, phase, cells[0], cells[1], cells[2], flood,
                                                     dict(answers[label][phase]), failed, crowd))
    return 0


if __name__ == "__main__":
    sys.exit(main())
