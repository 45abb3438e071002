#!/usr/bin/env python3
"""Two cloud server programs over one private MariaDB: what must hold across them.

Starts a MariaDB server of its own (scripts/mariadb-test-server.sh, so that it can stop and start it
again) with a short wait_timeout, and two morvel-server programs in saas mode over one database:

  * node lease: the second program, started after the first one's connections were closed by
    wait_timeout (and later after every connection was killed), holds another identifier node; every
    row either writes carries its own program's node;
  * revocation: a permission taken from a role and a user disabled through one program are refused by
    both at the next request;
  * outage: while mariadbd is stopped, and while it hangs (SIGSTOP), requests with valid sessions get
    server errors (HTTP 5xx), never 401; once it is back the same sessions work on both programs.
    Platform sign-in and tenant sign-in by tenant code with the right password answer 10005 while it
    is stopped, more often than the lock-out allows, and sign in at once when it is back;
  * lock-out: a dozen right sign-ins at once over both programs succeed or are told to come back
    (10006), wrong passwords counted by both lock the key on both, and the console of either lists and
    lifts the lock; a program killed while checking passwords leaves nothing that holds the user back,
    on the other program or on its restart; 60 wrong and 200 right sign-ins of one user at once over
    both programs leave another tenant served;
  * crowds: 40 different users at once over both programs, and 8 sign-ins of one user, are each in when
    sent again as the page does, after each Retry-After until told to wait a minute in all; while 64
    clients send names that no account holds, another user's 20 sign-ins are each in so, and those names
    are answered as wrong passwords. How soon is a speed of the machine (bench/signin_flood.py, crowd40
    and tills8 with --servers 2).

    python3 tests/main/cloud_servers.py --server build/morvel-server

Every process started here is stopped by its process id and its folder removed.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "bench"))
from cloud_load import SKIPPED, Client, free_port, ok, register  # noqa: E402
from signin_flood import as_the_web_client  # noqa: E402

DB_SCRIPT = os.path.join(ROOT, "scripts", "mariadb-test-server.sh")
WAIT_TIMEOUT = 2  # seconds: the server closes connections idle longer than this


class MariaDB:
    """The private server: started, stopped and started again by its process id."""

    def __init__(self):
        out = subprocess.run(["bash", DB_SCRIPT, "start"], capture_output=True, text=True, timeout=120)
        env = dict(re.findall(r"export (\w+)='([^']*)'", out.stdout))
        if "NORLA_TEST_MYSQL_DSN" not in env:
            raise SkipTest("no MariaDB server could be started: " + out.stderr[-500:])
        self.dir = env["NORLA_TEST_MYSQL_DIR"]
        self.dsn = env["NORLA_TEST_MYSQL_DSN"]
        self.client = shutil.which("mariadb") or shutil.which("mysql")
        self.root("SET GLOBAL wait_timeout=%d" % WAIT_TIMEOUT)

    def pid(self):
        return int(open(os.path.join(self.dir, "server.pid")).read())

    def root(self, sql):
        out = subprocess.run([self.client, "--no-defaults", "--protocol=socket",
                              "--socket=" + os.path.join(self.dir, "mysqld.sock"), "-uroot", "-N", "-B", "norla"],
                             input=sql, capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError(out.stderr)
        return out.stdout

    def down(self):
        subprocess.run(["bash", DB_SCRIPT, "down", self.dir], check=True, timeout=120)

    def up(self):
        subprocess.run(["bash", DB_SCRIPT, "up", self.dir], check=True, timeout=120, stdout=subprocess.DEVNULL)
        self.root("SET GLOBAL wait_timeout=%d" % WAIT_TIMEOUT)

    def stop(self):
        subprocess.run(["bash", DB_SCRIPT, "stop", self.dir], timeout=120)


class SkipTest(Exception):
    pass


class Program:
    """One morvel-server in saas mode; the programs share the database, the signing secret and the key
    that seals secrets, as copies behind a load balancer do."""

    def __init__(self, exe, folder, dsn, shared):
        self.port = free_port()
        self.folder = folder
        os.makedirs(folder)
        with open(os.path.join(folder, "config.yaml"), "w") as f:
            f.write("app:\n  mode: saas\n  port: %d\n  secret_key_file: '%s'\n" % (self.port, shared["key"]))
            # Short read and write time-outs: a hung database must turn into errors quickly here.
            f.write("database:\n  driver: mysql\n  mysql:\n    dsn: '%s?readTimeout=2s&writeTimeout=2s&timeout=2s'\n"
                    "    max_open: 16\n    max_idle: 16\n" % dsn)
            f.write("jwt:\n  secret: '%s'\n" % shared["jwt"])
            f.write("seed:\n  admin_password: 'seed-Adm1n-x'\n  platform_admin_password: 'plat-Adm1n-x'\n")
            f.write("log:\n  file: '%s/norla.log'\n  console: false\n  level: info\n" % folder)
        self.err = open(os.path.join(folder, "stderr"), "w")
        self.proc = subprocess.Popen([os.path.abspath(exe), "-config", os.path.join(folder, "config.yaml")],
                                     cwd=folder, stdout=subprocess.DEVNULL, stderr=self.err)
        deadline = time.time() + 120
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited: " + open(os.path.join(folder, "stderr")).read()[-2000:])
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
                c.request("GET", "/health")
                if c.getresponse().status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.2)
        raise RuntimeError("server did not answer /health")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()
        return self.proc.returncode


def node_of(id_text):
    return (int(id_text) >> 10) & 4095


class Check:
    def __init__(self):
        self.failures = []

    def that(self, cond, what):
        if not cond:
            self.failures.append(what)
            print("FAIL " + what)
        return cond


def call(port, token, method, path, body=None, addr="198.51.100.9"):
    return Client(port, addr, token).call(method, path, body)


def status_of(port, token, path="/api/v1/products?page_size=5"):
    """HTTP status and envelope code of one request on a fresh connection (None, None: no answer)."""
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request("GET", path, headers={"Authorization": "Bearer " + token,
                                        "X-Forwarded-For": "2001:db8::%x" % (time.monotonic_ns() & 0xffff)})
        r = c.getresponse()
        body = r.read()
        try:
            code = json.loads(body).get("code")
        except ValueError:
            code = None
        return r.status, code
    except OSError:
        return None, None


def write_ids(port, token, n, tag):
    ids = []
    for i in range(n):
        r = call(port, token, "POST", "/api/v1/products",
                 {"product_name": "lease-%s-%d" % (tag, i), "retail_price": 1, "purchase_price": 1})
        ids.append(ok(r, "create product on :%d" % port)["id"])
    return ids


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default="build/morvel-server")
    args = ap.parse_args()
    try:
        db = MariaDB()
    except SkipTest as e:
        print("skipped: %s" % e)
        return SKIPPED
    work = tempfile.mkdtemp(prefix="norla-cloud-servers-")
    programs = []
    check = Check()
    try:
        name = "norla_two"
        db.root("CREATE DATABASE %s CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin" % name)
        dsn = re.sub(r"/[^/?]*$", "/" + name, db.dsn)
        shared = {"jwt": "two-servers-secret-%d-0123456789abcdef" % os.getpid(),
                  "key": os.path.join(work, "secret.key")}

        def sql(q):
            return db.root("USE %s;\n%s" % (name, q))

        class Store:  # what register() asks of its first argument
            def sql(self, q):
                return sql(q)

        programs.append(Program(args.server, os.path.join(work, "a"), dsn, shared))
        a = programs[0]
        token = register(Store(), a.port, "two%d" % (os.getpid() % 1000), "198.51.100.7")
        tenant_code = sql("SELECT tenant_code FROM sys_tenant WHERE tenant_name='two%d';" % (os.getpid() % 1000)).strip()

        # --- node lease -------------------------------------------------------------------------
        time.sleep(WAIT_TIMEOUT + 2)  # the first program's idle connections are closed by now
        programs.append(Program(args.server, os.path.join(work, "b"), dsn, shared))
        b = programs[1]
        held = [l.split("\t") for l in sql("SELECT node, expires_at > NOW(3) FROM sys_id_node ORDER BY node;").splitlines()]
        check.that(len(held) == 2 and all(live == "1" for _, live in held),
                   "both programs hold a live node after wait_timeout closed the first one's connections: %s" % held)
        na = {node_of(i) for i in write_ids(a.port, token, 3, "a")}
        nb = {node_of(i) for i in write_ids(b.port, token, 3, "b")}
        check.that(len(na) == 1 and len(nb) == 1 and na != nb,
                   "each program writes with its own node: %s and %s" % (na, nb))
        # Every connection of both programs is killed: they keep their nodes and keep writing.
        for pid in sql("SELECT ID FROM information_schema.PROCESSLIST WHERE DB='%s';" % name).split():
            try:
                db.root("KILL %s" % pid)
            except RuntimeError:
                pass
        time.sleep(1)
        after = [set(), set()]
        answers = [[], []]
        for k, p in enumerate((a, b)):
            for attempt in range(3):  # a request may meet a killed connection once
                r = call(p.port, token, "POST", "/api/v1/products",
                         {"product_name": "after-kill-%d-%d" % (k, attempt), "retail_price": 1})
                answers[k].append((r.get("code"), r.get("message")))
                if r.get("code") == 0:
                    after[k].add(node_of(r["data"]["id"]))
                    break
        check.that(after[0] == na and after[1] == nb,
                   "after every connection was killed the programs write with their nodes: %s %s (answers %s)"
                   % (after[0], after[1], answers))
        held = sql("SELECT node FROM sys_id_node WHERE expires_at > NOW(3) ORDER BY node;").split()
        check.that(sorted(int(n) for n in held) == sorted(na | nb), "the same two nodes are held: %s" % held)

        # --- revocation across programs ---------------------------------------------------------
        perms = ok(call(a.port, token, "GET", "/api/v1/system/permissions"), "permissions")
        flat = []

        def walk(nodes):
            for n in nodes or []:
                flat.append(n)
                walk(n.get("children"))
        walk(perms if isinstance(perms, list) else perms.get("items"))
        goods_view = next(str(p["id"]) for p in flat if p.get("perm_code") == "GoodsView")
        role = ok(call(a.port, token, "POST", "/api/v1/system/roles", {"role_name": "viewer", "role_code": "viewer"}),
                  "create role")["id"]
        ok(call(a.port, token, "PUT", "/api/v1/system/roles/%s/permissions" % role, {"perm_ids": [goods_view]}),
           "give the role GoodsView")
        user = ok(call(a.port, token, "POST", "/api/v1/system/users", {"username": "clerk", "password": "clerk-pw-1"}),
                  "create user")["id"]
        ok(call(a.port, token, "PUT", "/api/v1/system/users/%s/roles" % user, {"role_ids": [str(role)]}), "assign role")
        code = sql("SELECT tenant_code FROM sys_tenant WHERE id=(SELECT tenant_id FROM sys_user WHERE id=%s);" % user).strip()
        clerk = ok(call(b.port, None, "POST", "/api/v1/auth/login",
                        {"username": "clerk", "password": "clerk-pw-1", "tenant_code": code}), "clerk signs in")["access_token"]
        for p in (a, b):  # both programs have the clerk's codes cached now
            for _ in range(3):
                check.that(status_of(p.port, clerk) == (200, 0), "the clerk lists products on :%d" % p.port)

        ok(call(a.port, token, "PUT", "/api/v1/system/roles/%s/permissions" % role, {"perm_ids": []}),
           "take GoodsView from the role")
        for p in (b, a):
            check.that(status_of(p.port, clerk) == (403, 30003),
                       "the removed permission is refused at the next request on :%d" % p.port)
        ok(call(b.port, token, "PUT", "/api/v1/system/roles/%s/permissions" % role, {"perm_ids": [goods_view]}),
           "give it back")
        for p in (a, b):
            check.that(status_of(p.port, clerk) == (200, 0), "the permission given back holds on :%d" % p.port)

        ok(call(a.port, token, "PUT", "/api/v1/system/users/%s" % user, {"status": 0}), "disable the clerk")
        for p in (b, a):
            check.that(status_of(p.port, clerk) == (401, 30002),
                       "the disabled user is refused at the next request on :%d" % p.port)

        # --- sign-in lock-out across programs ---------------------------------------------------
        ok(call(a.port, token, "POST", "/api/v1/system/users", {"username": "guard", "password": "guard-pw-1"}),
           "create the user to lock out")
        guard = {"username": "guard", "tenant_code": code}

        def sign_in(port, password):
            return call(port, None, "POST", "/api/v1/auth/login", dict(guard, password=password)).get("code")

        # A dozen right sign-ins at once, spread over both programs: none is refused as locked. Those
        # beyond the checks the lock-out runs at once are answered 10006 at once, and sign in when sent again.
        codes = [None] * 12

        def right(i):
            codes[i] = sign_in((a, b)[i % 2].port, "guard-pw-1")
        crowd = [threading.Thread(target=right, args=(i,)) for i in range(len(codes))]
        for t in crowd:
            t.start()
        for t in crowd:
            t.join()
        check.that(set(codes) <= {0, 10006} and 0 in codes,
                   "simultaneous right sign-ins on both programs succeed or are told to come back: %s" % codes)
        again = [sign_in((a, b)[i % 2].port, "guard-pw-1") for i, c in enumerate(codes) if c == 10006]
        check.that(again == [0] * len(again), "sent again, they sign in: %s" % again)
        # Three wrong passwords on one program and two on the other lock the key on both.
        wrong = [sign_in(p.port, "wrong-pw") for p in (a, a, a, b, b)]
        check.that(wrong == [30004] * 5, "the wrong passwords answer 30004: %s" % wrong)
        locked = [sign_in(p.port, "guard-pw-1") for p in (a, b)]
        check.that(locked == [30005, 30005], "the key is locked on both programs: %s" % locked)
        console = ok(call(b.port, None, "POST", "/api/v1/platform/auth/login",
                          {"username": "ruvo", "password": "plat-Adm1n-x"}), "platform sign-in")["access_token"]
        keys = [u["username"] for u in ok(call(b.port, console, "GET", "/api/v1/platform/locked-users"),
                                          "list the locked keys") or []]
        check.that(len(keys) == 1 and keys[0].endswith(":guard"), "the other program lists the lock: %s" % keys)
        if keys:
            ok(call(b.port, console, "POST", "/api/v1/platform/unlock-user", {"key": keys[0]}), "unlock")
        check.that(sign_in(a.port, "guard-pw-1") == 0, "unlocked on one program, the user signs in on the other")

        # --- sign-in floods and a killed program -----------------------------------------------
        other = "oth%d" % (os.getpid() % 1000)
        other_token = register(Store(), b.port, other, "198.51.100.8")
        other_code = sql("SELECT tenant_code FROM sys_tenant WHERE tenant_name='%s';" % other).strip()

        def other_served(p):
            """Another tenant's sign-in and product list on program p: both answered 0."""
            signed = call(p.port, None, "POST", "/api/v1/auth/login",
                          {"username": "owner_" + other, "password": "Passw0rd!" + other,
                           "tenant_code": other_code}).get("code")
            return signed, status_of(p.port, other_token)

        def flood(ports, n, password, meanwhile):
            """n sign-ins of the guard user at once over `ports`; `meanwhile` runs while they are under way.
            Answers (HTTP status, code, Retry-After)."""
            out = [None] * n

            def one(i):
                try:
                    c = http.client.HTTPConnection("127.0.0.1", ports[i % len(ports)], timeout=120)
                    c.request("POST", "/api/v1/auth/login", json.dumps(dict(guard, password=password)),
                              {"Content-Type": "application/json", "X-Forwarded-For": "2001:db8:f::%x" % i})
                    r = c.getresponse()
                    out[i] = (r.status, json.loads(r.read()).get("code"), r.getheader("Retry-After"))
                except (OSError, ValueError) as e:
                    out[i] = (None, None, str(e))
            crowd = [threading.Thread(target=one, args=(i,)) for i in range(n)]
            for t in crowd:
                t.start()
            seen = meanwhile()
            for t in crowd:
                t.join()
            return out, seen

        def unlock():
            for k in [u["username"] for u in ok(call(b.port, console, "GET", "/api/v1/platform/locked-users"),
                                                 "list the locked keys") or []]:
                ok(call(b.port, console, "POST", "/api/v1/platform/unlock-user", {"key": k}), "unlock")

        def refused_at_once(answers):
            """Each refusal is HTTP 429 telling when to come back: a second while the key's checks under
            way fill its part, the second its program has room in when the checks' places do."""
            busy = [x for x in answers if x[1] == 10006]
            return all(x[0] == 429 and (x[2] or "").isdigit() and 1 <= int(x[2]) <= 60 for x in busy)

        # Program a is killed while wrong passwords of the guard user are being checked on it.
        killer = threading.Timer(0.15, a.proc.kill)
        killer.start()
        answers, _ = flood([a.port], 40, "wrong-pw", lambda: None)
        killer.join()
        a.proc.wait()
        a.err.close()
        programs.remove(a)
        left = sql("SELECT COALESCE(SUM(checking), 0) FROM sys_login_check WHERE login_key LIKE '%%:guard';").strip()
        print("killed program: checks left under way in the database: %s" % left)
        unlock()
        check.that(sign_in(b.port, "guard-pw-1") == 0,
                   "the checks the killed program left hold nothing back on the other program")
        # Restarted, it counts them for nothing too; 60 wrong passwords over both programs hold nobody else back.
        programs.insert(0, Program(args.server, os.path.join(work, "a2"), dsn, shared))
        a = programs[0]
        check.that(sign_in(a.port, "guard-pw-1") == 0, "the restarted program signs the user in at once")
        answers, seen = flood([a.port, b.port], 60, "wrong-pw",
                              lambda: [other_served(p) for p in (a, b)])
        codes = [x[1] for x in answers]
        check.that(set(codes) <= {30004, 30005, 10006} and codes.count(30004) <= 5,
                   "60 wrong passwords at once: at most the limit checked, the rest refused: %s"
                   % sorted(set(codes), key=str))
        check.that(refused_at_once(answers), "refused sign-ins answer 429 with Retry-After")
        check.that(seen == [(0, (200, 0))] * 2, "the other tenant is served on both programs meanwhile: %s" % seen)
        # A flood of 200 right sign-ins of one user: the other tenant is served, nobody waits.
        unlock()
        answers, seen = flood([a.port, b.port], 200, "guard-pw-1",
                              lambda: [other_served(p) for p in (a, b)])
        codes = [x[1] for x in answers]
        check.that(set(codes) <= {0, 10006} and 0 in codes,
                   "200 right sign-ins at once sign in or are told to come back: %s" % sorted(set(codes), key=str))
        check.that(refused_at_once(answers), "refused sign-ins answer 429 with Retry-After")
        check.that(seen == [(0, (200, 0))] * 2, "the other tenant is served on both programs meanwhile: %s" % seen)

        # --- crowds of right sign-ins, and names nobody holds, over both programs -----------------
        creator = Client(a.port, "198.51.100.30", token)  # a fresh forwarded address per call
        for i in range(40):
            ok(creator.call("POST", "/api/v1/system/users", {"username": "till%d" % i, "password": "till-pw-%d" % i}),
               "create a till's user")

        def till(user):
            return {"username": "till%d" % user, "password": "till-pw-%d" % user, "tenant_code": code}

        for label, users in (("40 different users", list(range(40))), ("8 sign-ins of one user", [0] * 8)):
            got = [None] * len(users)
            barrier = threading.Barrier(len(users))

            def crowd_one(i):
                barrier.wait()
                got[i] = as_the_web_client((a, b)[i % 2].port, till(users[i]), "2001:db8:c1::%x" % i)
            crowd = [threading.Thread(target=crowd_one, args=(i,)) for i in range(len(users))]
            for t in crowd:
                t.start()
            for t in crowd:
                t.join()
            check.that(all(g[0] == 0 for g in got),
                       "%s at once over both programs are each in within the page's minute: %s"
                       % (label, sorted(set(g[0] for g in got), key=str)))

        stop = threading.Event()
        ghosts = []

        def spray(i):
            k = 0
            while not stop.is_set():
                c = http.client.HTTPConnection("127.0.0.1", (a, b)[i % 2].port, timeout=120)
                c.request("POST", "/api/v1/auth/login",
                          json.dumps({"username": "ghost-%d-%d" % (i, k % 3), "password": "guess", "tenant_code": code}),
                          {"Content-Type": "application/json", "X-Forwarded-For": "2001:db8:c2::%x:%x" % (i, k)})
                ghosts.append(json.loads(c.getresponse().read()).get("code"))
                k += 1
        sprayers = [threading.Thread(target=spray, args=(i,)) for i in range(64)]
        for t in sprayers:
            t.start()
        real = [as_the_web_client((a, b)[i % 2].port, till(1), "2001:db8:c3::%x" % i)[0] for i in range(20)]
        stop.set()
        for t in sprayers:
            t.join()
        check.that(real == [0] * 20, "a user signs in 20 times while 64 clients send names nobody holds: %s" % real)
        check.that(set(ghosts) <= {30004, 30005} and 30005 in ghosts,
                   "names nobody holds are answered as wrong passwords, and lock their keys: %s"
                   % sorted(set(ghosts), key=str))

        # --- database outage --------------------------------------------------------------------
        seen = []  # (port, started, ended, HTTP status, code)
        stop = threading.Event()

        def hammer(port):
            while not stop.is_set():
                started = time.time()
                answer = status_of(port, token)
                seen.append((port, started, time.time()) + answer)
                time.sleep(0.05)

        def answered_since(since):
            """Waits until each program has answered a request begun after `since`: however busy the
            machine, the outage lasts until both have answered one (what they answered is checked below);
            a program that hangs until mariadbd goes on leaves it waiting, up to two minutes."""
            deadline = time.time() + 120
            while time.time() < deadline and {s[0] for s in list(seen) if s[1] > since} != {a.port, b.port}:
                time.sleep(0.1)

        threads = [threading.Thread(target=hammer, args=(p.port,)) for p in (a, b)]
        for t in threads:
            t.start()
        time.sleep(1)
        db.down()
        gone_at = time.time()
        # Sign-ins with the right password while the database is away: server errors, more of them than
        # the lock-out allows, and none counted.
        owner = "two%d" % (os.getpid() % 1000)
        signins = []
        for _ in range(6):
            signins.append(call(a.port, None, "POST", "/api/v1/platform/auth/login",
                                {"username": "ruvo", "password": "plat-Adm1n-x"}).get("code"))
            signins.append(call(b.port, None, "POST", "/api/v1/auth/login",
                                {"username": "owner_" + owner, "password": "Passw0rd!" + owner,
                                 "tenant_code": tenant_code}).get("code"))
        answered_since(gone_at)
        time.sleep(max(0.0, gone_at + 3 - time.time()))
        back_at = time.time()
        db.up()
        check.that(signins == [10005] * len(signins), "sign-ins while mariadbd was down answer 10005: %s" % signins)
        back_in = []
        for port, path, body in ((a.port, "/api/v1/platform/auth/login", {"username": "ruvo", "password": "plat-Adm1n-x"}),
                                 (b.port, "/api/v1/auth/login", {"username": "owner_" + owner, "password": "Passw0rd!" + owner,
                                                                 "tenant_code": tenant_code})):
            codes = []
            for attempt in range(3):  # a request may meet a connection of the stopped server once
                codes.append(call(port, None, "POST", path, body).get("code"))
                if codes[-1] != 10005:
                    break
            back_in.append(codes)
        check.that(all(c[-1] == 0 for c in back_in),
                   "the right passwords sign in at once once it is back, not locked out: %s" % back_in)
        time.sleep(2)
        # A hung server (stopped, not gone): requests end in errors within the time-outs.
        os.kill(db.pid(), signal.SIGSTOP)
        hung_at = time.time()
        answered_since(hung_at + 0.5)
        os.kill(db.pid(), signal.SIGCONT)
        cont_at = time.time()
        # Both programs serve the same session again once it goes on (waited for, not timed).
        deadline = time.time() + 120
        back = set()
        while time.time() < deadline and len(back) < 2:
            for p in (a, b):
                if status_of(p.port, token) == (200, 0):
                    back.add(p.port)
            time.sleep(0.2)
        stop.set()
        for t in threads:
            t.join()
        check.that(back == {a.port, b.port}, "both programs serve the session again after the outage: %s" % back)
        refused = [s for s in seen if s[3] == 401]
        check.that(not refused, "no 401 while the database was away: %s" % refused[:5])
        for p in (a, b):
            down = [s for s in seen if s[0] == p.port and gone_at < s[1] and s[2] < back_at]
            check.that(down and all(s[3] is not None and s[3] >= 500 for s in down),
                       "server errors on :%d while mariadbd was down: %s" % (p.port, sorted({s[3:] for s in down})))
            hung = [s for s in seen if s[0] == p.port and hung_at + 0.5 < s[1] and s[2] < cont_at]
            check.that(hung and all(s[3] is not None and s[3] >= 500 for s in hung),
                       "server errors on :%d, not requests hung until mariadbd went on: %s"
                       % (p.port, sorted({s[3:] for s in hung})))
        print("outage: %d requests, none refused" % len(seen))
    finally:
        codes = [p.stop() for p in programs]
        if check.failures:
            for p in programs:  # the programs' own account, for the report
                for path in sorted(os.listdir(p.folder)):
                    if path.endswith(".log"):
                        for line in open(os.path.join(p.folder, path), errors="replace"):
                            if '"level":"error"' in line:
                                print("  %s: %s" % (os.path.basename(p.folder), line.strip()[:300]))
        db.stop()
        shutil.rmtree(work, ignore_errors=True)
    check.that(all(c == 0 for c in codes), "both programs stopped cleanly: exit codes %s" % codes)
    print("%d checks failed" % len(check.failures) if check.failures else "all checks passed")
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
