#!/usr/bin/env python3
"""Cloud mode under concurrent load: several morvel-server programs against one database.

Starts server programs (saas mode) on loopback ports over one MariaDB database (or one server over a
SQLite file), registers --tenants tenants over HTTP, and lets C clients, spread over the tenants and
the servers, take till checkouts and purchase receipts (create + audit, one in --audit-every
operations) of the same products at once, while every client also tries to open shifts and hold
orders past their limits. Afterwards it checks, in the database:

  * each stock row equals the sum of its movements in the stock ledger;
  * every document number and every till transaction number is distinct;
  * no cashier has more than one open shift or more than 10 held orders;
  * each tenant sees only its own products, documents, till sales and ledger over the API.

After each round it also says how long the finance ledger took to book the round's last events.

It measures MariaDB with one server and with --servers servers (the same programs over one database,
the one-server rounds leaving the others idle), and SQLite with one server, in --rounds rounds: each
round runs every configuration for --seconds, in reversed order every other round, so the machine's
noise and the tables' growth weigh on each alike. Every round prints its checkouts (and audits) per
second; the end prints each configuration's median with its spread, and the ratios the cloud mode is
held to, each taken within a round and given as the median and spread over the rounds: two servers at
least 1.6 times one, one server on MariaDB at least 0.25 times SQLite. The clients are spread evenly
over the servers of the round, and each tenant's clients over all of them, whatever the counts. Under
each figure a profile line says where the time went: the cores the servers, the clients and mariadbd
used, the machine's idle share, a checkout's time at the client, and on MariaDB the statements,
row-lock waits and row-lock wait time per operation; a ratio that misses its goal is read against it
(for example a database already using most of the machine with one server). The isolation check reads
every page of each list.

    python3 bench/cloud_load.py --server build/morvel-server [--engines mysql,sqlite]
                                [--servers 2] [--tenants 4] [--clients 16] [--seconds 20] [--rounds 5]
                                [--check]

--check is the short run of the test suite: one round of the configurations it names only (by default
MariaDB with --servers servers), and a failed check fails the run. The MariaDB server comes from
NORLA_TEST_MYSQL_DSN (scripts/mariadb-test-server.sh); without it the mysql engine is skipped with a
message, and a run left with no configuration ends with status 77, which ctest counts as skipped.
Requests are bounded by --seconds and stop by themselves; every server started here is
stopped by its process id and its folder removed. The figures depend on the machine: on a machine
shared with other work they are indicative only.
"""
import argparse
import http.client
import json
import multiprocessing
import os
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def parse_dsn(dsn):
    m = re.match(r"^([^:@]*)(?::([^@]*))?@tcp\(([^:)]+):(\d+)\)/([^?]*)", dsn)
    if not m:
        raise SystemExit("cannot read NORLA_TEST_MYSQL_DSN")
    return {"user": m.group(1), "password": m.group(2) or "", "host": m.group(3), "port": m.group(4),
            "db": m.group(5)}


def mariadb(dsn, sql, db=None):
    d = parse_dsn(dsn)
    client = shutil.which("mariadb") or shutil.which("mysql")
    args = [client, "--no-defaults", "-h", d["host"], "-P", d["port"], "-u", d["user"], "-N", "-B"]
    if db:
        args.append(db)
    env = dict(os.environ, MYSQL_PWD=d["password"])
    out = subprocess.run(args, input=sql, capture_output=True, text=True, env=env, timeout=120)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return out.stdout


class Client:
    """One keep-alive connection to one server, with a client address of its own (X-Forwarded-For is
    honoured from a loopback peer), so the per-address request limit does not turn the run into a
    count of refusals."""

    def __init__(self, port, addr, token=None):
        self.port, self.addr, self.token = port, addr, token
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)

    def call(self, method, path, body=None):
        # A fresh documentation-range address per request keeps the per-address limit (200 a minute)
        # out of the measure; it is only a header, the traffic stays on loopback.
        self.n = getattr(self, "n", 0) + 1
        headers = {"X-Forwarded-For": "2001:db8::%x:%x" % (hash(self.addr) & 0xffff, self.n)}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        data = None
        if body is not None:
            data = json.dumps(body)
            headers["Content-Type"] = "application/json"
        for attempt in range(2):
            try:
                self.conn.request(method, path, body=data, headers=headers)
                r = self.conn.getresponse()
                return json.loads(r.read() or b"{}")
            except (http.client.HTTPException, ConnectionError, OSError):
                self.conn.close()
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                if attempt:
                    raise


class Servers:
    """Server programs over one database. `count` are configured (and, unless start=False, started in
    turn: the first migrates alone). Each can be started, killed (SIGKILL, by process id) and started
    again on its own."""

    def __init__(self, program, engine, count, dsn, start=True, log_level="warn"):
        self.dir = tempfile.mkdtemp(prefix="norla-cloud-load-")
        self.program = os.path.abspath(program)
        self.procs, self.ports, self.folders = [], [], []
        self.engine, self.dsn = engine, dsn
        database = ""
        if engine == "mysql":
            name = "norla_load_%d_%d" % (os.getpid(), int(time.time() * 1000) % 10**9)
            mariadb(dsn, "CREATE DATABASE %s CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin" % name)
            self.db_name = name
            self.server_dsn = re.sub(r"/[^/?]*(\?|$)", "/" + name + r"\1", dsn, count=1)
            database = "  driver: mysql\n  mysql:\n    dsn: '%s'\n    max_open: 32\n    max_idle: 32\n" % self.server_dsn
        else:
            database = "  driver: sqlite\n  sqlite:\n    path: '%s/data'\n" % self.dir
        for i in range(count):
            port = free_port()
            folder = os.path.join(self.dir, "s%d" % i)
            os.makedirs(folder)
            with open(os.path.join(folder, "config.yaml"), "w") as f:
                f.write("app:\n  mode: saas\n  port: %d\n" % port)
                f.write("database:\n" + database)
                f.write("jwt:\n  secret: 'cloud-load-secret-%s-0123456789abcdef'\n" % os.getpid())
                f.write("seed:\n  admin_password: 'seed-%s-Adm1n'\n  platform_admin_password: 'plat-%s-Adm1n'\n"
                        "  desktop_pin: '%04d'\n" % (os.getpid(), os.getpid(), os.getpid() % 10000))
                f.write("log:\n  file: '%s/norla.log'\n  console: false\n  level: %s\n" % (folder, log_level))
            self.procs.append(None)
            self.ports.append(port)
            self.folders.append(folder)
        if start:
            for i in range(count):
                self.start(i)

    def start(self, i):
        folder = self.folders[i]
        err = open(os.path.join(folder, "stderr"), "a")
        p = subprocess.Popen([self.program, "-config", os.path.join(folder, "config.yaml")],
                             cwd=folder, stdout=subprocess.DEVNULL, stderr=err)
        self.procs[i] = p
        self.wait(self.ports[i], p, folder)
        return p

    def kill(self, i):
        """Ends server i at once, as a crash would: SIGKILL to its process id."""
        p = self.procs[i]
        if p is not None and p.poll() is None:
            os.kill(p.pid, signal.SIGKILL)
            p.wait()
        self.procs[i] = None  # not counted among the programs that must stop cleanly

    def wait(self, port, proc, folder):
        deadline = time.time() + 120
        while time.time() < deadline:
            if proc.poll() is not None:
                raise RuntimeError("server exited: " + open(os.path.join(folder, "stderr")).read()[-2000:])
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
                c.request("GET", "/health")
                if c.getresponse().status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.2)
        raise RuntimeError("server did not answer /health")

    def sql(self, query):
        if self.engine == "mysql":
            return mariadb(self.dsn, query, self.db_name)
        con = sqlite3.connect(os.path.join(self.dir, "data", "norla.db"), timeout=30)
        try:
            out = "".join("\t".join(str(v) for v in row) + "\n" for row in con.execute(query.rstrip(";")))
            con.commit()
            return out
        finally:
            con.close()

    def stop(self):
        running = [p for p in self.procs if p is not None]
        for p in running:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in running:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        codes = [p.returncode for p in running]
        # The servers' own account of any error, for the report.
        shown = 0
        for root, _, files in os.walk(self.dir):
            for name in files:
                if name.endswith(".log") and shown < 6:
                    for line in open(os.path.join(root, name), errors="replace"):
                        if '"level":"error"' in line and shown < 6:
                            print("  server log: " + line.strip()[:400])
                            shown += 1
        if self.engine == "mysql":
            try:
                mariadb(self.dsn, "DROP DATABASE IF EXISTS %s" % self.db_name)
            except Exception:  # the test server is temporary anyway
                pass
        shutil.rmtree(self.dir, ignore_errors=True)
        return codes


def ok(r, what):
    if r.get("code") != 0:
        raise RuntimeError("%s failed: %s" % (what, json.dumps(r, ensure_ascii=False)[:500]))
    return r.get("data")


def register(servers, port, name, addr):
    c = Client(port, addr)
    r = c.call("POST", "/api/v1/auth/register",
               {"tenant_name": name, "username": "owner_" + name, "password": "Passw0rd!" + name,
                "real_name": name, "phone": "1380000%04d" % (hash(name) % 10000), "email": name + "@example.com",
                "machine_id": ""})
    if r.get("code") not in (0, 10003):  # 10003: registered, waiting for the platform's approval
        raise RuntimeError("register %s failed: %s" % (name, r))
    # The platform's approval, as its console would give it.
    servers.sql("UPDATE sys_tenant SET status=1 WHERE tenant_name='%s';" % name)
    servers.sql("UPDATE sys_user SET status=1 WHERE username='owner_%s';" % name)
    code = servers.sql("SELECT tenant_code FROM sys_tenant WHERE tenant_name='%s';" % name).strip()
    data = ok(c.call("POST", "/api/v1/auth/login",
                     {"username": "owner_" + name, "password": "Passw0rd!" + name, "tenant_code": code}),
              "sign in " + name)
    return data["access_token"]


def prepare_tenant(port, token, addr, products):
    c = Client(port, addr, token)
    wh = ok(c.call("GET", "/api/v1/warehouses"), "warehouses")
    items = wh if isinstance(wh, list) else (wh or {}).get("items") or []
    if not items:
        items = [ok(c.call("POST", "/api/v1/warehouses",
                           {"warehouse_code": "W1", "warehouse_name": "main"}), "create warehouse")]
    warehouse = str(items[0]["id"])
    ids = []
    for i in range(products):
        p = ok(c.call("POST", "/api/v1/products",
                      {"product_name": "load-%d" % i, "product_code": "L%05d" % i, "retail_price": 5,
                       "purchase_price": 2}), "create product")
        ids.append(str(p["id"]))
    return warehouse, ids


def migration_document(c, products, extra_bytes):
    """The tenant's own export with its products array grown to `products` rows, each carrying
    `extra_bytes` of extra fields, in the export's own form."""
    c.conn.timeout = 300
    answer = c.call("GET", "/api/v1/migrate/export")
    # The export answers in the API's envelope; the import takes the document in its data.
    doc = answer.get("data") if isinstance(answer.get("data"), dict) else answer
    if not doc.get("products"):
        raise RuntimeError("the export holds no product to copy: %s" % json.dumps(answer, ensure_ascii=False)[:300])
    template = doc["products"][0]
    filler = json.dumps({"notes": "x" * extra_bytes})
    grown = []
    for i in range(products):
        p = dict(template)
        p["id"] = str(8_000_000_000_000 + i) if isinstance(template["id"], str) else 8_000_000_000_000 + i
        p["product_code"] = "IMP%07d" % i
        p["product_name"] = "imported %d" % i
        p["extra_fields"] = filler
        grown.append(p)
    doc["products"] = grown
    for key in ("barcodes", "inv_stocks", "inv_stock_logs"):
        if key in doc:
            doc[key] = None
    return json.dumps(doc, ensure_ascii=False).encode()


def worker(port, token, addr, warehouse, products, stop_at, stats, lock, idx, errors, audit_every):
    c = Client(port, addr, token)
    # Everybody tries to open a shift and to hold orders past the limit at once.
    shift = c.call("POST", "/api/v1/pos/shift/start", {"cashier_name": "load"})
    shift_id = (shift.get("data") or {}).get("id") if shift.get("code") == 0 else None
    for _ in range(8):
        c.call("POST", "/api/v1/pos/pending", {"cart_data": "[]"})
    audits = checkouts = refused = 0
    checkout_seconds = 0.0
    n = 0
    while time.time() < stop_at:
        n += 1
        p = products[(idx + n) % len(products)]
        if n % audit_every == 0:
            r = c.call("POST", "/api/v1/documents",
                       {"doc_type": "CR", "warehouse_id": warehouse, "status": 1,
                        "lines": [{"product_id": p, "qty": 3, "cost_price": 2, "price": 2}]})
            if r.get("code") != 0:
                errors.append(("create doc", r))
                continue
            a = c.call("POST", "/api/v1/documents/%s/audit" % r["data"]["doc_no"], {})
            if a.get("code") == 0:
                audits += 1
            else:
                errors.append(("audit", a))
        else:
            body = {"warehouse_id": warehouse, "device_id": "load%d" % idx,
                    "lines": [{"product_id": p, "product_name": "x", "qty": 1, "sell_price": 5, "cost_price": 2}],
                    "payments": [{"method_name": "现金", "amount": 5, "change_amount": 0}]}
            if shift_id:
                body["shift_id"] = str(shift_id)
            began = time.time()
            r = c.call("POST", "/api/v1/pos/checkout", body)
            if r.get("code") == 0:
                checkouts += 1
                checkout_seconds += time.time() - began
            elif "库存" in (r.get("message") or ""):
                refused += 1  # not enough stock: the guard at work
            else:
                errors.append(("checkout", r))
    with lock:
        stats["audits"] += audits
        stats["checkouts"] += checkouts
        stats["refused"] += refused
        stats["checkout_seconds"] += checkout_seconds


def client_process(results, port, token, addr, warehouse, products, stop_at, idx, audit_every):
    """One client in a process of its own; sends its counts and errors back on `results`."""
    stats = {"audits": 0, "checkouts": 0, "refused": 0, "checkout_seconds": 0.0}
    errors = []
    try:
        worker(port, token, addr, warehouse, products, stop_at, stats, threading.Lock(), idx, errors, audit_every)
    except Exception as e:  # a client that broke is a failure of the run, not a hang of the parent
        errors.append(("client", repr(e)))
    results.put((stats, errors))


def cpu_seconds(pid):
    """User plus system CPU time a process has used so far, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None


def machine_idle_seconds():
    with open("/proc/stat") as f:
        cpu = f.readline().split()[1:]
    return (int(cpu[3]) + int(cpu[4])) / os.sysconf("SC_CLK_TCK")


# The status of a run that did nothing for want of a server: ctest counts it as skipped
# (SKIP_RETURN_CODE in tests/CMakeLists.txt), where a status of 0 would count as passed.
SKIPPED = 77

DB_COUNTERS = ("Questions", "Innodb_row_lock_time", "Innodb_row_lock_waits")


def db_counters(dsn):
    out = mariadb(dsn, "SHOW GLOBAL STATUS WHERE Variable_name IN (%s)" % ",".join("'%s'" % n for n in DB_COUNTERS))
    return {k: float(v) for k, v in (l.split("\t") for l in out.strip().splitlines())}


class Profile:
    """Where the time of the measured window went: the CPU each kind of process used (in cores), the
    machine's idle share, and on MariaDB the statements and row-lock waits per operation. Taken between
    two snapshots inside the window, so set-up and checks are not counted."""

    def __init__(self, groups, dsn):
        self.groups, self.dsn = groups, dsn

    def snapshot(self):
        snap = {"time": time.time(), "idle": machine_idle_seconds(), "cpu": {}}
        for name, pids in self.groups.items():
            snap["cpu"][name] = [cpu_seconds(pid) for pid in pids]
        if self.dsn:
            snap["db"] = db_counters(self.dsn)
        return snap

    def take(self, start, stop_at):
        """Snapshots at the window's first and last seconds, on a thread of its own."""
        self.first = self.last = None

        def run():
            time.sleep(max(0, start + 1 - time.time()))
            self.first = self.snapshot()
            time.sleep(max(0, stop_at - 1 - time.time()))
            self.last = self.snapshot()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def report(self, op_rate, checkouts, checkout_seconds):
        """`op_rate`: the run's operations a second (a checkout, or a receipt made and audited)."""
        self.thread.join()
        a, b = self.first, self.last
        if not a or not b or b["time"] <= a["time"]:
            return "profile: window too short"
        span = b["time"] - a["time"]
        parts = []
        for name in self.groups:
            used = [(y - x) / span for x, y in zip(a["cpu"][name], b["cpu"][name]) if x is not None and y is not None]
            if used:
                each = "+".join("%.2f" % u for u in used) if len(used) <= 4 else "%.2f in %d" % (sum(used), len(used))
                parts.append("%s %s" % (name, each))
        idle = (b["idle"] - a["idle"]) / span / os.cpu_count() * 100
        line = "profile: cores used: %s; machine idle %.0f%%" % (", ".join(parts), idle)
        if checkouts:
            line += "; checkout at the client %.1f ms" % (checkout_seconds / checkouts * 1000)
        if "db" in a and op_rate:
            d = {k: b["db"][k] - a["db"][k] for k in DB_COUNTERS}
            ops = op_rate * span
            line += "; per operation: %.0f statements, %.2f row-lock waits, %.1f ms waiting for row locks" % (
                d["Questions"] / ops, d["Innodb_row_lock_waits"] / ops, d["Innodb_row_lock_time"] / ops)
        return line


def every_item(c, path, what, page_size=100):
    """Every item of a paged list, page after page until its total is read (or a page comes back
    empty)."""
    items, page = [], 1
    while True:
        data = ok(c.call("GET", "%s?page=%d&page_size=%d" % (path, page, page_size)), what)
        got = data.get("items") or []
        items += got
        if not got or len(items) >= int(data.get("total") or 0):
            return items
        page += 1


def check(servers, tenants, errors):
    failures = []

    def rows(q):
        return [l.split("\t") for l in servers.sql(q).strip().splitlines() if l.strip()]

    ledger = rows("SELECT s.tenant_id, s.product_id, s.qty, COALESCE((SELECT SUM(l.direction*l.qty) FROM "
                  "inv_stock_log l WHERE l.tenant_id=s.tenant_id AND l.warehouse_id=s.warehouse_id AND "
                  "l.product_id=s.product_id),0) FROM inv_stock s;")
    for t, p, qty, moved in ledger:
        if abs(float(qty) - float(moved)) > 1e-6:
            failures.append("stock %s/%s is %s but its movements add up to %s" % (t, p, qty, moved))
    for table, col in (("biz_doc_header", "doc_no"), ("pos_transaction", "txn_no")):
        dup = rows("SELECT tenant_id, %s, COUNT(*) FROM %s GROUP BY tenant_id, %s HAVING COUNT(*)>1;" % (col, table, col))
        if dup:
            failures.append("%s numbers repeat: %s" % (table, dup[:5]))
    shifts = rows("SELECT tenant_id, cashier_id, COUNT(*) FROM pos_shift WHERE status=0 GROUP BY tenant_id, cashier_id "
                  "HAVING COUNT(*)>1;")
    if shifts:
        failures.append("cashiers with more than one open shift: %s" % shifts)
    held = rows("SELECT tenant_id, cashier_id, COUNT(*) FROM pos_pending_order GROUP BY tenant_id, cashier_id "
                "HAVING COUNT(*)>10;")
    if held:
        failures.append("cashiers with more than 10 held orders: %s" % held)

    # Isolation over the API: each tenant sees only its own rows, on every page of each list.
    for name, (port, token, addr, warehouse, products) in tenants.items():
        c = Client(port, addr, token)
        ids = {str(i["id"]) for i in every_item(c, "/api/v1/products", "list products")}
        if ids != set(products):
            failures.append("tenant %s sees %d products (%s), owns %d (%s)" % (
                name, len(ids), sorted(ids - set(products))[:5], len(products), sorted(set(products) - ids)[:5]))
        for d in every_item(c, "/api/v1/documents", "list documents"):
            if str(d.get("warehouse_id")) != warehouse:
                failures.append("tenant %s sees document %s of another warehouse" % (name, d.get("doc_no")))
        for t in every_item(c, "/api/v1/pos/transactions", "list transactions"):
            if str(t.get("warehouse_id", warehouse)) != warehouse:
                failures.append("tenant %s sees till sale %s of another tenant" % (name, t.get("txn_no")))
        for s in every_item(c, "/api/v1/inventory/stock", "list stock"):
            if str(s.get("product_id")) not in products:
                failures.append("tenant %s sees stock of product %s" % (name, s.get("product_id")))
    for what, r in errors[:5]:
        failures.append("%s answered %s" % (what, json.dumps(r, ensure_ascii=False)[:300]))
    return failures


TENANT_NAMES = ("alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta")


def client_server(i, tenants, servers):
    """The server of client i when client i works for tenant i % tenants: the load is spread evenly over
    the servers, and so are each tenant's clients (the servers share each tenant's rows), whatever the
    counts are."""
    return (i // tenants + i % tenants) % servers


class Setup:
    """The server programs of one engine over one database, with the tenants registered and stocked; it
    serves every round of that engine, each round using one server or all of them."""

    def __init__(self, args, engine, dsn, server_count):
        self.engine, self.dsn = engine, dsn
        self.servers = Servers(args.server, engine, server_count, dsn)
        self.tenants = {}
        self.errors = []
        try:
            for k, name in enumerate(TENANT_NAMES[:args.tenants]):
                port = self.servers.ports[k % server_count]
                addr = "198.51.100.%d" % (200 + k)
                token = register(self.servers, port, "%s%d" % (name, os.getpid() % 1000), addr)
                warehouse, products = prepare_tenant(port, token, addr, args.products)
                self.tenants[name] = (port, token, addr, warehouse, products)
        except BaseException:
            self.servers.stop()
            raise

    def measure(self, args, server_count):
        """One round: --clients clients over the first `server_count` servers for --seconds. Returns the
        counts, the operations a second and the profile line."""
        ports = self.servers.ports[:server_count]
        names = list(self.tenants)
        # Each client is a process of its own: one interpreter's lock would cap the load at what a single
        # core can send, and the servers would look slower than they are.
        ctx = multiprocessing.get_context("fork")
        results = ctx.Queue()
        clients = []
        start = time.time()
        stop_at = start + args.seconds
        for i in range(args.clients):
            tenant = 0 if args.one_tenant else i % len(names)
            _, token, _, warehouse, products = self.tenants[names[tenant]]
            port = ports[client_server(i, 1 if args.one_tenant else len(names), len(ports))]
            p = ctx.Process(target=client_process, args=(results, port, token, "198.51.100.%d" % (i + 1), warehouse,
                                                         products, stop_at, i, args.audit_every))
            p.start()
            clients.append(p)
        groups = {"servers": [p.pid for p in self.servers.procs[:server_count] if p is not None],
                  "clients": [p.pid for p in clients]}
        if self.engine == "mysql" and os.environ.get("NORLA_TEST_MYSQL_PID", "").isdigit():
            groups["mariadbd"] = [int(os.environ["NORLA_TEST_MYSQL_PID"])]
        profile = Profile(groups, self.dsn if self.engine == "mysql" else "")
        profile.take(start, stop_at)
        stats = {"audits": 0, "checkouts": 0, "refused": 0, "checkout_seconds": 0.0}
        for _ in clients:
            got, errs = results.get()
            for k in stats:
                stats[k] += got[k]
            self.errors.extend(errs)
        for p in clients:
            p.join()
        elapsed = time.time() - start
        rates = {"audits": stats["audits"] / elapsed, "checkouts": stats["checkouts"] / elapsed}
        line = profile.report(rates["checkouts"] + rates["audits"], stats["checkouts"], stats["checkout_seconds"])
        return stats, rates, line + "; " + self.ledger_lag()

    def ledger_lag(self):
        """How long after the last operation the finance ledger still had events to book (waits at most
        two minutes for it)."""
        begin = time.time()
        pending = None
        while time.time() - begin < 120:
            out = self.servers.sql("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0 AND retry_count<max_retries")
            pending = int(out.strip().splitlines()[-1])
            if pending == 0:
                return "ledger caught up %.1f s after the last operation" % (time.time() - begin)
            time.sleep(0.2)
        return "ledger still %d events behind %.0f s after the last operation" % (pending, time.time() - begin)

    def finish(self):
        """The checks over everything the rounds did, then the servers stopped. Returns the failures."""
        failures = []
        try:
            failures = check(self.servers, self.tenants, self.errors)
        finally:
            codes = self.servers.stop()
        if any(c != 0 for c in codes):
            failures.append("a server did not stop cleanly: exit codes %s" % codes)
        return failures


def spread(values):
    """The median of `values` and their spread, as text: "1.52x (1.31-1.70 over 5 rounds)"."""
    return "%.2fx (%.2f-%.2f over %d rounds)" % (statistics.median(values), min(values), max(values), len(values))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default="build/morvel-server")
    ap.add_argument("--engines", default="mysql,sqlite")
    ap.add_argument("--servers", type=int, default=2, help="the servers of the several-server MariaDB run")
    ap.add_argument("--tenants", type=int, default=4)
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--products", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=20, help="the length of each round of each configuration")
    ap.add_argument("--rounds", type=int, default=5, help="rounds of every configuration, interleaved")
    ap.add_argument("--audit-every", type=int, default=4, help="one purchase receipt in this many operations")
    ap.add_argument("--one-tenant", action="store_true")
    ap.add_argument("--check", action="store_true", help="a short run for the test suite")
    args = ap.parse_args()
    args.tenants = max(1, min(args.tenants, len(TENANT_NAMES)))
    args.rounds = max(1, args.rounds)
    if args.check:
        args.seconds = min(args.seconds, 4)
        args.audit_every = 2
        args.rounds = 1
    dsn = os.environ.get("NORLA_TEST_MYSQL_DSN", "")
    # The configurations, as (engine, servers running): MariaDB with one and with --servers servers share
    # one set of programs and one database, the one-server rounds leaving the others idle.
    configs = []
    for engine in args.engines.split(","):
        if engine == "mysql":
            if not dsn:
                print("mysql: skipped, NORLA_TEST_MYSQL_DSN is not set (scripts/mariadb-test-server.sh starts a server)")
                continue
            several = args.servers > 1 and not args.check
            configs += [("mysql", 1), ("mysql", args.servers)] if several else [("mysql", args.servers)]
        else:
            configs.append((engine, 1))
    if not configs:
        return SKIPPED
    setups = {}
    failures = []
    rates = {c: [] for c in configs}
    try:
        for engine, count in configs:
            if engine not in setups:
                setups[engine] = Setup(args, engine, dsn, max(n for e, n in configs if e == engine))
        # Every round runs each configuration once, in reversed order every other round, so that a drift of
        # the machine or the tables' growth weighs on each alike.
        for rnd in range(args.rounds):
            for engine, count in configs if rnd % 2 == 0 else configs[::-1]:
                setup = setups[engine]
                stats, r, profile = setup.measure(args, count)
                rates[(engine, count)].append(r["checkouts"])
                print("round %d  %-6s servers=%d tenants=%d clients=%d  checkouts/s=%.1f  audits/s=%.1f  "
                      "(checkouts %d, audits %d, refused for stock %d)"
                      % (rnd + 1, engine, count, len(setup.tenants), args.clients, r["checkouts"], r["audits"],
                         stats["checkouts"], stats["audits"], stats["refused"]), flush=True)
                print("  " + profile, flush=True)
    finally:
        for engine, setup in setups.items():
            f = setup.finish()
            for line in f:
                print("FAIL [%s] %s" % (engine, line))
            failures += f
    for (engine, count), values in rates.items():
        if values:
            print("%-6s servers=%d: checkouts/s median %.1f (%.1f-%.1f over %d rounds)"
                  % (engine, count, statistics.median(values), min(values), max(values), len(values)))
    # Each ratio is taken within a round, where both sides saw the same machine, then summed up.
    one, several, lite = rates.get(("mysql", 1)), rates.get(("mysql", args.servers)), rates.get(("sqlite", 1))
    if one and several and args.servers > 1:
        print("mysql %d servers / 1 server: %s (goal >= 1.6x)"
              % (args.servers, spread([b / a for a, b in zip(one, several) if a])))
    if one and lite:
        print("mysql 1 server / sqlite: %s (goal >= 0.25x)" % spread([a / b for a, b in zip(one, lite) if b]))
    try:
        print("machine load (1, 5, 15 min): %.1f %.1f %.1f on %d cores" % (os.getloadavg() + (os.cpu_count(),)))
    except OSError:
        pass
    ran = len(setups)
    print("%d passed, %d failed" % (ran - (1 if failures else 0), 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
