#!/usr/bin/env python3
"""Builds the tenant of a busy shop for the report benchmark: a year of stock movements (1,000,011 by
default) and 100,004 till sales over the last 90 days, on SQLite or MariaDB.

It runs in three steps, so the data is what the program itself would have written:

  1. A sample through the program's own API (morvel-server over the chosen engine, tenant 1):
     categories, units, partners, products, member levels and members, purchase receipts, sales
     deliveries, returns, stock-in/out, count differences and transfers (created and audited),
     shifts, till sales with and without members (several payments, points, stored value) and
     refunds, expenses; then the finance dispatcher turns their events into payables, receivables and
     cash-flow rows. Each operation leaves its audit row and its change-log rows, as the program
     writes them.
  2. Bulk rows for the rest of the year, written straight into the database, table by table and
     column by column as step 1 wrote them: documents with their lines, ledger rows, events,
     payables/receivables, shifts, till sales with lines, payments, ledger rows, member points and
     consumption rows, events and cash flows, the audit rows and the change-log rows of each
     operation. Stock rows and members' figures are then set from what was written: every stock row
     equals the sum of its ledger rows (the sample's rows re-chained after the bulk history), every
     member's points, amount, count and last purchase follow its rows.
  3. Checks, which fail the run: for every table and column, every shape of value in the bulk rows
     (NULL, number kind, the text with digits folded, the keys of JSON texts) occurs among the
     sample's rows; stock equals the sum of movements; till totals equal their lines; numbers are
     unique; the target counts are met.

    python3 bench/tenant_gen.py --engine sqlite --out /tmp/norla-tenant   # leaves /tmp/norla-tenant/data/norla.db
    eval "$(bash scripts/mariadb-test-server.sh start)"
    python3 bench/tenant_gen.py --engine mysql --database norla_bench_tenant

The local zone is the process's (TZ), as for the program; run the report benchmark in the same zone.
Every program started here is stopped by its process id; nothing but the output folder (SQLite) or
the named database (MySQL) is left behind.
"""
import argparse
import functools
import http.client
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cloud_load import free_port, parse_dsn  # noqa: E402

EPOCH_MS = 1735689600000  # 2025-01-01 00:00 UTC, the identifier generator's epoch
TENANT = 1
WAREHOUSES = (1, None)  # the seeded main warehouse; the second is created by the sample
CASHIERS = (1, 2)  # the seeded administrator and desktop user
METHODS = [(1, "现金", 0.45), (2, "微信", 0.30), (3, "支付宝", 0.17), (4, "银行卡", 0.05), (5, "储值卡", 0.03)]
DOC_MIX = [("CR", 0.30), ("SC", 0.44), ("ST", 0.03), ("CT", 0.02), ("KI", 0.04), ("KO", 0.04), ("KP", 0.05),
           ("KT", 0.08)]
DIRECTION = {"CR": 1, "CT": -1, "SC": -1, "ST": 1, "KI": 1, "KO": -1, "KT": -1}
EVENT_AREAS = {"CR": "payable", "CT": "payable", "SC": "receivable", "ST": "receivable"}


# Columns NOT NULL with a default that bulk rows leave to it (the outbox's retry counters, as a dispatched
# event leaves them).
COLUMN_DEFAULTS = {"event_outbox": {"failures": 0, "next_try_at": 0, "holds_tenant": 0}}


def with_database(dsn, name):
    return re.sub(r"/[^/?]*(\?|$)", "/" + name + r"\1", dsn, count=1)


# ---------------------------------------------------------------------------------------------------
# The database, reached directly (bulk rows and checks)

class Store:
    """One engine's database: typed reads (JSON per row on MySQL, so NULL and numbers stay what they
    are), bulk inserts (executemany on SQLite, LOAD DATA on MySQL) and plain statements."""

    def __init__(self, engine, sqlite_path=None, dsn=None, work=None):
        self.engine, self.work = engine, work
        if engine == "sqlite":
            self.con = sqlite3.connect(sqlite_path, timeout=60, isolation_level=None)
            self.con.execute("PRAGMA journal_mode=WAL")
            self.con.execute("PRAGMA synchronous=NORMAL")
        else:
            self.dsn = parse_dsn(dsn)
            self.client = shutil.which("mariadb") or shutil.which("mysql")
        self._cols = {}

    def _mysql(self, sql, local_infile=False):
        d = self.dsn
        args = [self.client, "--no-defaults", "-h", d["host"], "-P", d["port"], "-u", d["user"], "-N", "-B",
                "--raw", "--default-character-set=utf8mb4", d["db"]]
        if local_infile:
            args.insert(2, "--local-infile=1")
        out = subprocess.run(args, input=sql, capture_output=True, text=True,
                             env=dict(os.environ, MYSQL_PWD=d["password"]))
        if out.returncode != 0:
            raise RuntimeError("mariadb: " + out.stderr[:2000])
        return out.stdout

    def exec(self, sql):
        if self.engine == "sqlite":
            self.con.execute(sql)
        else:
            self._mysql(sql + ";")

    def columns(self, table):
        if table not in self._cols:
            if self.engine == "sqlite":
                self._cols[table] = [r[1] for r in self.con.execute('PRAGMA table_info("%s")' % table)]
            else:
                out = self._mysql("SELECT column_name FROM information_schema.columns WHERE table_schema=DATABASE()"
                                  " AND table_name='%s' ORDER BY ordinal_position" % table)
                self._cols[table] = out.split()
        return self._cols[table]

    def rows(self, table, where="1=1", cols=None):
        """Rows as dicts, values typed as the engine hands them over."""
        cols = cols or self.columns(table)
        if self.engine == "sqlite":
            cur = self.con.execute('SELECT %s FROM "%s" WHERE %s' % (",".join(cols), table, where))
            return [dict(zip(cols, r)) for r in cur]
        out = self._mysql("SELECT JSON_ARRAY(%s) FROM %s WHERE %s" % (",".join(cols), table, where))
        return [dict(zip(cols, json.loads(line))) for line in out.splitlines() if line]

    def scalar(self, sql):
        if self.engine == "sqlite":
            return self.con.execute(sql).fetchone()[0]
        out = self._mysql(sql).strip()
        return None if out in ("", "NULL") else float(out) if re.match(r"^-?[\d.]+(e[-+]?\d+)?$", out) else out

    def insert(self, table, cols, rows):
        if not rows:
            return
        if self.engine == "sqlite":
            sql = 'INSERT INTO "%s" (%s) VALUES (%s)' % (table, ",".join(cols), ",".join("?" * len(cols)))
            self.con.execute("BEGIN")
            self.con.executemany(sql, rows)
            self.con.execute("COMMIT")
            return
        path = os.path.join(self.work, table + ".tsv")
        with open(path, "w", encoding="utf-8") as f:
            for r in rows:
                f.write("\t".join(_tsv(v) for v in r))
                f.write("\n")
        self._mysql("SET SESSION time_zone='+00:00'; SET unique_checks=0; SET foreign_key_checks=0; "
                    "LOAD DATA LOCAL INFILE '%s' INTO TABLE %s CHARACTER SET utf8mb4 FIELDS TERMINATED BY '\\t' "
                    "ESCAPED BY '\\\\' LINES TERMINATED BY '\\n' (%s);" % (path, table, ",".join(cols)),
                    local_infile=True)
        os.remove(path)


def _tsv(v):
    if v is None:
        return "\\N"
    if isinstance(v, float):
        return repr(v)
    s = str(v)
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


# ---------------------------------------------------------------------------------------------------
# The program, reached over HTTP (the sample)

class Program:
    def __init__(self, build, engine, folder, dsn=None, data=None):
        """`folder` receives the configuration, logs and the signing secret; `data` (SQLite) is the folder
        of norla.db, `folder`/data when not given."""
        self.port = free_port()
        self.folder = folder
        db = ("  driver: sqlite\n  sqlite:\n    path: '%s'\n" % (data or os.path.join(folder, "data"))
              if engine == "sqlite" else
              "  driver: mysql\n  mysql:\n    dsn: '%s'\n" % dsn)
        with open(os.path.join(folder, "config.yaml"), "w") as f:
            f.write("app:\n  mode: standalone\n  port: %d\n" % self.port)
            f.write("database:\n" + db)
            f.write("jwt:\n  secret: 'tenant-gen-%d-0123456789abcdef0123456789'\n" % os.getpid())
            f.write("log:\n  file: '%s/norla.log'\n  console: false\n  level: warn\n" % folder)
        self.err = open(os.path.join(folder, "stderr"), "w")
        self.proc = subprocess.Popen([os.path.abspath(os.path.join(build, "morvel-server")), "-config",
                                      os.path.join(folder, "config.yaml")], cwd=folder,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        self.n = 0
        deadline = time.time() + 180
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit("server exited: " + open(os.path.join(folder, "stderr")).read()[-2000:])
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
                # The standalone server answers only requests addressed to its own loopback name.
                c.request("GET", "/health", headers={"Host": "localhost:%d" % self.port})
                if c.getresponse().status == 200:
                    break
            except OSError:
                pass
            time.sleep(0.2)
        else:
            self.stop()
            raise SystemExit("server did not answer /health")
        self.token = None
        self.token = self.call("POST", "/auth/login", {"username": "admin", "password": "admin123"})["access_token"]

    def call(self, method, path, body=None):
        # Each request comes from an address of its own (honoured from a loopback peer), so the limit of
        # 200 requests a minute per client does not stop the sample.
        self.n += 1
        headers = {"Host": "localhost:%d" % self.port, "Content-Type": "application/json",
                   "X-Forwarded-For": "10.41.%d.%d" % (self.n // 250 % 250, self.n % 250 + 1)}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        c.request(method, "/api/v1" + path, json.dumps(body) if body is not None else None, headers)
        r = json.loads(c.getresponse().read() or b"{}")
        c.close()
        if r.get("code") != 0:
            raise SystemExit("%s %s failed: %s" % (method, path, json.dumps(r, ensure_ascii=False)[:400]))
        return r.get("data")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def product_name(i):
    return "商品%d" % i


def product_pinyin(i):
    return "sp%d" % i


def sample(prog, rng):
    """The operations of step 1; returns what the bulk step builds on."""
    s = {}
    s["categories"] = [prog.call("POST", "/categories", {"category_name": "分类%d" % i})["id"] for i in range(12)]
    s["units"] = [prog.call("POST", "/units", {"unit_name": u})["id"] for u in ("个", "瓶", "包", "盒", "袋", "箱")]
    wh = prog.call("POST", "/warehouses", {"warehouse_code": "WH002", "warehouse_name": "门店仓"})
    s["warehouses"] = [1, int(wh["id"])]
    s["suppliers"] = [prog.call("POST", "/partners", {"partner_name": "供应商%d" % i, "partner_type": "supplier"})
                      for i in range(6)]
    s["customers"] = [prog.call("POST", "/partners", {"partner_name": "客户%d" % i, "partner_type": "customer"})
                      for i in range(10)]
    s["products"] = []
    for i in range(30):
        cost = round(rng.uniform(1, 40), 2)
        body = {"product_name": product_name(i), "category_id": rng.choice(s["categories"]),
                "unit_id": rng.choice(s["units"]), "cost_price": cost, "retail_price": round(cost * 1.35, 1),
                "min_stock": rng.choice([0, 5, 10, 20]), "max_stock": rng.choice([0, 200, 500])}
        s["products"].append(prog.call("POST", "/products", body))
    s["levels"] = [prog.call("POST", "/member-levels", {"level_name": n, "points_rate": r})
                   for n, r in (("银卡", 1), ("金卡", 1.5), ("钻石卡", 2))]
    s["members"] = [prog.call("POST", "/members", {"member_name": "会员%d" % i, "mobile": "139%08d" % i,
                                                   "level_id": rng.choice(s["levels"])["id"]})
                    for i in range(12)]
    # Stored value for the sale that pays with it.
    prog.call("POST", "/members/%s/recharge" % s["members"][0]["id"], {"amount": 500, "payment_method": "现金"})

    def doc(doc_type, lines, partner=None, target=None, wh=1):
        body = {"doc_type": doc_type, "warehouse_id": str(wh), "status": 1, "lines": lines}
        if partner:
            body["partner_id"] = partner["id"]
        if target:
            body["target_warehouse_id"] = str(target)
        d = prog.call("POST", "/documents", body)
        prog.call("POST", "/documents/%s/audit" % d["doc_no"], {})
        return d

    def lines(n, qty, price_key="cost_price"):
        out = []
        for p in rng.sample(s["products"], n):
            out.append({"product_id": p["id"], "product_code": p["product_code"], "product_name": p["product_name"],
                        "qty": qty, "price": p[price_key], "cost_price": p["cost_price"]})
        return out

    for _ in range(4):
        doc("CR", lines(8, 60), rng.choice(s["suppliers"]))
    doc("CR", lines(6, 40), rng.choice(s["suppliers"]), wh=s["warehouses"][1])
    for _ in range(4):
        doc("SC", lines(3, 2, "retail_price"), rng.choice(s["customers"]))
    doc("ST", lines(1, 1, "retail_price"), rng.choice(s["customers"]))
    doc("CT", lines(1, 2), rng.choice(s["suppliers"]))
    doc("KI", lines(2, 3))
    doc("KO", lines(2, 1))
    doc("KP", lines(2, -1))
    doc("KT", lines(2, 5), target=s["warehouses"][1])
    voided = doc("SC", lines(2, 1, "retail_price"), rng.choice(s["customers"]))
    prog.call("POST", "/documents/%s/void" % voided["doc_no"], {"reason": "录错"})

    shift = prog.call("POST", "/pos/shift/start", {})
    sales = []
    for i in range(24):
        # Sale 6: a member's basket of ten lines, as long as the bulk step's longest.
        chosen = rng.sample(s["products"], 10 if i == 6 else rng.randint(1, 6))
        cart = [{"product_id": p["id"], "product_code": p["product_code"], "product_name": p["product_name"],
                 "qty": rng.randint(1, 3), "sell_price": p["retail_price"], "cost_price": p["cost_price"]}
                for p in chosen]
        total = sum(round(l["qty"] * l["sell_price"], 2) for l in cart)
        body = {"warehouse_id": "1", "shift_id": shift["id"], "lines": cart, "device_id": "",
                "payments": [{"method_id": "1", "method_name": "现金", "amount": total, "change_amount": 0}]}
        if i % 3 == 0:
            body["member_id"] = s["members"][i % len(s["members"])]["id"]
        if i % 4 == 1:
            body["payments"] = [{"method_id": "1", "method_name": "现金", "amount": round(total / 2, 2),
                                 "change_amount": 0},
                                {"method_id": "2", "method_name": "微信", "amount": round(total - round(total / 2, 2), 2),
                                 "change_amount": 0}]
        if i == 3:  # the member recharged above pays part with stored value
            body["member_id"] = s["members"][0]["id"]
            body["payments"] = [{"method_id": "5", "method_name": "储值卡", "amount": round(total / 2, 2),
                                 "change_amount": 0},
                                {"method_id": "1", "method_name": "现金", "amount": round(total - round(total / 2, 2), 2) + 1,
                                 "change_amount": 1}]
        sales.append((prog.call("POST", "/pos/checkout", body), cart))
    for sale, cart in (sales[0], sales[4]):
        prog.call("POST", "/pos/refund", {"ref_txn_no": sale["txn_no"], "warehouse_id": "1", "lines": [
            {"product_id": cart[0]["product_id"], "qty": 1, "sell_price": cart[0]["sell_price"],
             "cost_price": cart[0]["cost_price"]}]})
    prog.call("POST", "/pos/shift/end/%s" % shift["id"], {"cash_actual": 100})
    for cat, amount in (("房租", 3000), ("水电", 420.5), ("杂费", 35)):
        prog.call("POST", "/finance/expenses", {"category": cat, "amount": amount, "payment_method": "现金"})
    return s


# ---------------------------------------------------------------------------------------------------
# Bulk rows

class Ids:
    """Identifiers as the program makes them: milliseconds since its epoch, node 0, a sequence within the
    millisecond. Each operation takes a millisecond of its own within its second, so its rows' ids
    follow its stamp as the program's do."""

    def __init__(self, rng):
        self.rng, self.used, self.ms, self.seq = rng, set(), 0, 0

    def at(self, epoch_seconds):
        base = int(epoch_seconds) * 1000 - EPOCH_MS
        while True:
            ms = base + self.rng.randrange(1000)
            if ms not in self.used:
                break
        self.used.add(ms)
        self.ms, self.seq = ms, 0

    def next(self):
        self.seq += 1
        return (self.ms << 22) | self.seq


@functools.lru_cache(maxsize=4096)
def utc_text(t):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t))


@functools.lru_cache(maxsize=4096)
def local_text(t, fmt="%Y-%m-%d %H:%M:%S"):
    return time.strftime(fmt, time.localtime(t))


def jnum(x):
    """A value as the program writes it in JSON: whole doubles without a fraction."""
    if isinstance(x, float) and x.is_integer() and abs(x) < 1e15:
        return int(x)
    if isinstance(x, dict):
        return {k: jnum(v) for k, v in x.items()}
    if isinstance(x, list):
        return [jnum(v) for v in x]
    return x


def jdump(x, sort=True):
    return json.dumps(jnum(x), ensure_ascii=False, separators=(",", ":"), sort_keys=sort)


# How a table's record carries its stamps in the change log: "blank" where the database fills them in
# after the record was written, "stored" where the record was read back, "local" for a till
# transaction (its record holds the local time of the sale).
STAMPS = {"pos_transaction": "local", "biz_doc_header": "stored", "biz_doc_line": "stored"}


def snapshot(table_cols, row, mode, t):
    """A written record as the change log keeps it: every column in table order, identifiers (id and
    *_id columns) as decimal texts, NULL as null, numbers in their shortest form."""
    out = {}
    for c, v in zip(table_cols, row):
        if c in ("created_at", "updated_at") and mode == "blank":
            v = ""
        elif c == "created_at" and mode == "local":
            v = local_text(t)
        elif type(v) is int and (c == "id" or c.endswith("_id") or c in ("created_by", "updated_by")):
            v = str(v)
        elif type(v) is float and v.is_integer() and abs(v) < 1e15:
            v = int(v)
        out[c] = v
    return json.dumps(out, ensure_ascii=False, separators=(",", ":"))



class Bulk:
    """Rows of the bulk step, per table, in the column order of the sample's rows."""

    def __init__(self, store, rng, ids, api_rows):
        self.store, self.rng, self.ids, self.api = store, rng, ids, api_rows
        self.rows = {}
        self.cols = {}
        self.version = 0
        self.audit_ip = 0

    def cols_of(self, table):
        if table not in self.cols:
            self.cols[table] = self.store.columns(table)
        return self.cols[table]

    def add(self, table, **values):
        cols = self.cols_of(table)
        unknown = set(values) - set(cols)
        if unknown:
            raise SystemExit("bulk row of %s names unknown columns %s" % (table, unknown))
        defaults = COLUMN_DEFAULTS.get(table, {})
        row = tuple(values.get(c, defaults.get(c)) for c in cols)
        self.rows.setdefault(table, []).append(row)
        return row

    def change(self, table, record_id, operation, row, t, mode=None):
        self.version += 1
        if mode is None:
            mode = "stored" if operation == "UPDATE" else STAMPS.get(table, "blank")
        snap = snapshot(self.cols_of(table), row, mode, t) if row is not None else None
        self.add("sync_changelog", id=self.ids.next(), tenant_id=TENANT, version=self.version, table_name=table,
                 record_id=record_id, operation=operation, data_snapshot=snap, device_id="SERVER", synced=0,
                 created_at=utc_text(t))

    def audit(self, module, target, detail, t):
        self.audit_ip += 1
        self.add("sys_audit_log", id=self.ids.next(), tenant_id=TENANT, user_id=1, username="admin",
                 action="CREATE", module=module, target_type=target, target_id=None,
                 detail=jdump(detail)[:4096],
                 ip="10.41.%d.%d" % (self.audit_ip // 250 % 250, self.audit_ip % 250 + 1), user_agent=None,
                 created_at=utc_text(t))

    def flush(self, table=None):
        for t in ([table] if table else list(self.rows)):
            rows = self.rows.pop(t, [])
            for i in range(0, len(rows), 200000):
                self.store.insert(t, self.cols_of(t), rows[i:i + 200000])


def weighted(rng, pairs):
    r, acc = rng.random(), 0
    for v, w in pairs:
        acc += w
        if r < acc:
            return v
    return pairs[-1][0]


def build(store, rng, s, args, counts_before):
    ids = Ids(rng)
    bulk = Bulk(store, rng, ids, None)
    now = time.time()
    today0 = time.mktime(time.strptime(local_text(now, "%Y-%m-%d"), "%Y-%m-%d"))

    # Master data: the sample's rows and as many more of the same kind.
    cats = [int(c) for c in s["categories"]]
    units = [int(u) for u in s["units"]]
    whs = s["warehouses"]
    products = [{"id": int(p["id"]), "code": p["product_code"], "name": p["product_name"],
                 "cost": float(p["cost_price"]), "price": float(p["retail_price"])} for p in s["products"]]
    t_master = now - 366 * 86400
    for i in range(len(products), args.products):
        t = t_master + i
        ids.at(t)
        cost = round(rng.uniform(1, 40), 2)
        p = {"id": ids.next(), "code": "SP%09d" % (100000000 + i), "name": product_name(i), "cost": cost,
             "price": round(cost * 1.35, 1)}
        row = bulk.add("md_product", id=p["id"], tenant_id=TENANT, product_code=p["code"], product_name=p["name"],
                       pinyin_name=product_pinyin(i), category_id=rng.choice(cats), unit_id=rng.choice(units),
                       cost_price=p["cost"], retail_price=p["price"], member_price=0.0, wholesale_price=0.0,
                       min_stock=float(rng.choice([0, 5, 10, 20])), max_stock=float(rng.choice([0, 200, 500])),
                       batch_enabled=0, status=1, sort_order=0, is_active=1, sync_version=0, created_by=1,
                       updated_by=1, created_at=utc_text(t), updated_at=utc_text(t))
        bulk.change("md_product", p["id"], "INSERT", row, t)
        r = dict(zip(bulk.cols_of("md_product"), row))
        bulk.audit("products", "products", {"category_id": str(r["category_id"]), "cost_price": cost,
                                            "max_stock": r["max_stock"], "min_stock": r["min_stock"],
                                            "product_name": p["name"], "retail_price": p["price"],
                                            "unit_id": str(r["unit_id"])}, t)
        products.append(p)
    partners = {"supplier": [(int(p["id"]), p["partner_name"]) for p in s["suppliers"]],
                "customer": [(int(p["id"]), p["partner_name"]) for p in s["customers"]]}
    for kind, n, prefix in (("supplier", args.suppliers, "供应商"), ("customer", args.customers, "客户")):
        for i in range(len(partners[kind]), n):
            t = t_master + 10000 + i + (0 if kind == "supplier" else 5000)
            ids.at(t)
            pid, name = ids.next(), "%s%d" % (prefix, i)
            row = bulk.add("md_partner", id=pid, tenant_id=TENANT, partner_name=name,
                           pinyin_name=("gys%d" if kind == "supplier" else "kh%d") % i, partner_type=kind,
                           sort_order=0, is_active=1, sync_version=0, created_by=1, updated_by=1,
                           created_at=utc_text(t), updated_at=utc_text(t))
            bulk.change("md_partner", pid, "INSERT", row, t)
            bulk.audit("partners", "partners", {"partner_name": name, "partner_type": kind}, t)
            partners[kind].append((pid, name))
    levels = [(int(l["id"]), float(l["points_rate"])) for l in s["levels"]]
    members = []
    for r in store.rows("mbr_member", "tenant_id=%d" % TENANT):
        members.append({"id": r["id"], "level": r["level_id"], "row": dict(r)})
    for i in range(len(members), args.members):
        t = t_master + 20000 + i * 60
        ids.at(t)
        m = {"id": ids.next(), "level": rng.choice(levels)[0]}
        row = bulk.add("mbr_member", id=m["id"], tenant_id=TENANT, member_name="会员%d" % i, mobile="139%08d" % i,
                       gender=0, level_id=m["level"], points_balance=0, stored_balance=0.0, total_amount=0.0,
                       total_count=0, source="manual", is_active=1, sync_version=0, created_by=1,
                       created_at=utc_text(t), updated_at=utc_text(t))
        bulk.change("mbr_member", m["id"], "INSERT", row, t)
        bulk.audit("members", "members", {"level_id": str(m["level"]), "member_name": "会员%d" % i,
                                          "mobile": "139%08d" % i}, t)
        m["row"] = dict(zip(bulk.cols_of("mbr_member"), row))
        members.append(m)
    rate = dict(levels)
    bulk.flush()
    member_cols = bulk.cols_of("mbr_member")

    def member_row(m, t):
        r = dict(m["row"])
        r.update(points_balance=m.get("points", 0), stored_balance=0.0, total_amount=m.get("amount", 0.0),
                 total_count=m.get("count", 0), last_consume_at=utc_text(m["last"]) if m.get("last") else None,
                 updated_at=utc_text(t))
        return tuple(r[c] for c in member_cols)

    seq = {}  # (prefix, date, device) -> last number

    def number(prefix, t, device="0001"):
        date = local_text(t, "%Y%m%d")
        k = (prefix, date, device)
        seq[k] = seq.get(k, 0) + 1
        return "%s%s%04d%04d" % (prefix, date, TENANT % 10000, seq[k])

    # Movements as they happen, to chain each stock row's quantities: (t, wh, product) -> delta.
    moves = []  # (t, order, table row index) filled as rows are made; the chain is set afterwards

    def move(t, wh, product, doc_no, kind, direction, qty, cost, order):
        lid = ids.next()
        moves.append((t, order, lid, wh, product["id"], direction * qty, round(qty * cost, 2) * direction))
        return bulk.add("inv_stock_log", id=lid, tenant_id=TENANT, warehouse_id=wh, product_id=product["id"],
                        doc_no=doc_no, biz_type=kind, direction=direction, qty=float(qty), cost_price=float(cost),
                        before_qty=0.0, after_qty=0.0, created_at=utc_text(t))

    stock_ids = {(r["warehouse_id"], r["product_id"]): r["id"]
                 for r in store.rows("inv_stock", "tenant_id=%d" % TENANT, ["id", "warehouse_id", "product_id"])}
    new_stock = []

    def stock_id(wh, pid):
        k = (wh, pid)
        if k not in stock_ids:
            stock_ids[k] = ids.next()
            new_stock.append(k)
        return stock_ids[k]

    # Till sales first: their count is fixed, documents fill the movements up to the target.
    sale_days = args.sale_days
    till_moves = 0
    n_sales = args.sales - counts_before["sales"]
    day_weights = [1.0 + 0.35 * (local_text(today0 - d * 86400, "%w") in ("0", "6")) for d in range(1, sale_days + 1)]
    per_day = [0] * sale_days
    for _ in range(n_sales):
        per_day[rng.choices(range(sale_days), weights=day_weights)[0]] += 1
    sales = []  # (t, txn_no, cart, member)
    order = 0
    shift_of = {}
    for d in range(sale_days, 0, -1):
        day0 = today0 - d * 86400
        # Opening hours 08:00-22:00, busier around noon and evening.
        stamps = sorted(day0 + 8 * 3600 + min(14 * 3600 - 1, max(0, int(rng.gauss(rng.choice([4.5, 10.5]) * 3600,
                                                                                        2.2 * 3600))))
                        for _ in range(per_day[sale_days - d]))
        for cashier in CASHIERS:
            t = day0 + 8 * 3600 - 60
            ids.at(t)
            sid = ids.next()
            no = number("SFT", t)
            shift_of[(d, cashier)] = {"id": sid, "no": no, "start": t, "sales": 0.0, "refunds": 0.0, "n": 0,
                                      "cash": 0.0}
        for t in stamps:
            order += 1
            ids.at(t)
            cashier = CASHIERS[rng.random() < 0.4]
            sh = shift_of[(d, cashier)]
            member = rng.choice(members) if rng.random() < 0.3 else None
            chosen = rng.sample(products, min(len(products), max(1, int(rng.triangular(1, 9, 3)))))
            cart = []
            for p in chosen:
                qty = float(rng.choice([1, 1, 1, 2, 2, 3]))
                cart.append((p, qty, round(qty * p["price"], 2)))
            total = round(sum(c[2] for c in cart), 2)
            total_qty = sum(c[1] for c in cart)
            txn_no = number("POS", t, "")
            tid = ids.next()
            pays = []
            method = weighted(rng, [(m, w) for m in METHODS for w in [m[2]]])
            if method[1] == "储值卡" and member is None:
                method = METHODS[0]
            if rng.random() < 0.12 and method[1] != "现金":
                half = round(total / 2, 2)
                pays = [(method, half, 0.0), (METHODS[0], round(total - half, 2), 0.0)]
            elif method[1] == "现金":
                tendered = float(-(-total // 10) * 10) if rng.random() < 0.6 else total
                pays = [(method, tendered, round(tendered - total, 2))]
            else:
                pays = [(method, total, 0.0)]
            paid = round(sum(a - c for _, a, c in pays), 2)
            points = int(rate[member["level"]] * total) if member else 0
            txn = bulk.add("pos_transaction", id=tid, tenant_id=TENANT, txn_no=txn_no, warehouse_id=1,
                           cashier_id=cashier, member_id=member["id"] if member else None, shift_id=sh["id"],
                           txn_type="sale", total_qty=float(total_qty), total_amount=total, discount_amount=0.0,
                           paid_amount=paid, points_used=0, points_earned=points, sync_version=0,
                           created_at=utc_text(t))
            line_rows = []
            for i, (p, qty, amount) in enumerate(cart):
                line_rows.append(bulk.add("pos_transaction_line", id=ids.next(), tenant_id=TENANT, txn_no=txn_no,
                                          line_no=i + 1, product_id=p["id"], product_code=p["code"],
                                          product_name=p["name"], qty=qty, original_price=p["price"],
                                          sell_price=p["price"], amount=amount, cost_price=p["cost"],
                                          discount_rate=1000, created_at=utc_text(t)))
            pay_rows = [bulk.add("pos_payment", id=ids.next(), tenant_id=TENANT, txn_no=txn_no, method_id=m[0],
                                 method_name=m[1], amount=float(a), change_amount=float(c), created_at=utc_text(t))
                        for m, a, c in pays]
            log_rows = [move(t, 1, p, txn_no, "POS", -1, qty, p["cost"], order) for p, qty, _ in cart]
            till_moves += len(log_rows)
            if member:
                before = member.get("points", 0)
                bulk.add("mbr_points_log", id=ids.next(), tenant_id=TENANT, member_id=member["id"], change_type="earn",
                         change_points=points, before_points=before, after_points=before + points, ref_no=txn_no,
                         created_at=utc_text(t))
                member["points"] = before + points
                member["amount"] = round(member.get("amount", 0.0) + total, 2)
                member["count"] = member.get("count", 0) + 1
                member["last"] = t
                stored = sum(a - c for m, a, c in pays if m[1] == "储值卡")
                member["stored_used"] = member.get("stored_used", 0.0) + stored
                summary = jdump([{"name": p["name"], "qty": qty, "amount": amount} for p, qty, amount in cart],
                                sort=False)
                bulk.add("mbr_consume_log", id=ids.next(), tenant_id=TENANT, member_id=member["id"], txn_no=txn_no,
                         consume_type="pos", consume_amount=total, points_earned=points, points_used=0,
                         stored_used=round(stored, 2), product_summary=summary, created_at=utc_text(t))
            event = {"cashier_id": cashier, "member_id": member["id"] if member else 0, "paid_amount": paid,
                     "payments": [{"amount": a, "change": c, "method_name": m[1]} for m, a, c in pays],
                     "total_amount": total, "txn_no": txn_no}
            checkout_event = bulk.add("event_outbox", id=ids.next(), tenant_id=TENANT, event_type="PosCheckoutCompleted",
                     event_data=jdump(event),
                     dispatched=1, retry_count=0, max_retries=5, created_at=utc_text(t),
                     dispatched_at=utc_text(t + rng.randint(1, 5)))
            bulk.change("pos_transaction", tid, "INSERT", txn, t)
            for r in line_rows:
                bulk.change("pos_transaction_line", r[0], "INSERT", r, t)
            for r in pay_rows:
                bulk.change("pos_payment", r[0], "INSERT", r, t)
            for r in log_rows:
                bulk.change("inv_stock_log", r[0], "INSERT", r, t)
                bulk.change("inv_stock", stock_id(r[2], r[3]), "UPDATE", None, t)
            if member:
                bulk.change("mbr_member", member["id"], "UPDATE", member_row(member, t), t)
            body = {"device_id": "", "lines": [{"cost_price": p["cost"], "product_code": p["code"], "product_id": str(p["id"]),
                                                "product_name": p["name"], "qty": qty, "sell_price": p["price"]}
                                               for p, qty, _ in cart],
                    "payments": [{"amount": a, "change_amount": c, "method_id": str(m[0]), "method_name": m[1]}
                                 for m, a, c in pays],
                    "shift_id": str(sh["id"]), "warehouse_id": "1"}
            if member:
                body["member_id"] = str(member["id"])
            bulk.audit("pos", "checkout", body, t)
            tf = t + rng.randint(1, 5)
            # One income row per payment but stored value, keyed by the event and the payment's place in it.
            for place, (m, a, c) in enumerate(pays):
                if m[1] == "储值卡":
                    continue
                ids.at(tf)
                bulk.add("fin_cashflow", id=ids.next(), tenant_id=TENANT, flow_no=number("CF", tf),
                         flow_type="income", category="销售收入", amount=round(a - c, 2), payment_method=m[1],
                         ref_no=txn_no, flow_date=local_text(tf, "%Y-%m-%d"), sync_version=0, created_at=utc_text(tf),
                         source_event_id=checkout_event[0], source_line=place)
            sh["sales"] += total
            sh["n"] += 1
            sh["cash"] += sum(a - c for m, a, c in pays if m[1] == "现金")
            sales.append((t, txn_no, cart, member, cashier, d, pays, total, points))
        if len(bulk.rows.get("sync_changelog", ())) > 400000:
            bulk.flush()

    # Refunds: one sale in a hundred, a line of it, within three days. The program gives a refund's share
    # of the stored value back onto the card; the bulk refunds take sales paid in money only, whose
    # share (a sale's paid amount is its total here) is the line amount, all paid out, and take back
    # their share of the points the sale earned.
    in_money = [s_ for s_ in sales if not any(m[1] == "储值卡" for m, _, _ in s_[6])]
    for t0, txn_no, cart, member, cashier, d, pays, total, points in rng.sample(in_money, len(sales) // 100):
        t = min(t0 + rng.randint(600, 3 * 86400), today0 - 60)
        order += 1
        ids.at(t)
        p, qty, _ = cart[0]
        amount = round(qty * p["price"], 2)
        no = number("RTN", t, "")
        rid = ids.next()
        txn = bulk.add("pos_transaction", id=rid, tenant_id=TENANT, txn_no=no, warehouse_id=1, cashier_id=cashier,
                       member_id=member["id"] if member else None, txn_type="refund", total_qty=qty,
                       total_amount=amount, discount_amount=0.0, paid_amount=amount, points_used=0, points_earned=0,
                       ref_txn_no=txn_no, sync_version=0, created_at=utc_text(t))
        line = bulk.add("pos_transaction_line", id=ids.next(), tenant_id=TENANT, txn_no=no, line_no=1,
                        product_id=p["id"], qty=qty, original_price=0.0, sell_price=p["price"], amount=amount,
                        cost_price=p["cost"], discount_rate=0, created_at=utc_text(t))
        log = move(t, 1, p, no, "RTN", 1, qty, p["cost"], order)
        till_moves += 1
        refund_event = bulk.add("event_outbox", id=ids.next(), tenant_id=TENANT, event_type="PosRefundCompleted",
                 event_data=jdump({"paid_amount": amount, "ref_txn_no": txn_no, "refund_amount": amount,
                                   "stored_amount": 0, "txn_no": no}),
                 dispatched=1, retry_count=0, max_retries=5, created_at=utc_text(t),
                 dispatched_at=utc_text(t + rng.randint(1, 5)))
        bulk.change("pos_transaction", rid, "INSERT", txn, t)
        bulk.change("pos_transaction_line", line[0], "INSERT", line, t)
        bulk.change("inv_stock_log", log[0], "INSERT", log, t)
        bulk.change("inv_stock", stock_id(1, p["id"]), "UPDATE", None, t)
        if member:
            member["amount"] = round(member.get("amount", 0.0) - amount, 2)
            back = int(points * amount / total + 0.5) if total > 0 else 0
            if back > 0:
                before = member.get("points", 0)
                bulk.add("mbr_points_log", id=ids.next(), tenant_id=TENANT, member_id=member["id"],
                         change_type="refund", change_points=-back, before_points=before, after_points=before - back,
                         ref_no=no, created_at=utc_text(t))
                member["points"] = before - back
            bulk.change("mbr_member", member["id"], "UPDATE", member_row(member, t), t)
        bulk.audit("pos", "refund", {"lines": [{"cost_price": p["cost"], "product_id": str(p["id"]), "qty": qty,
                                                "sell_price": p["price"]}],
                                     "ref_txn_no": txn_no, "warehouse_id": "1"}, t)
        tf = t + rng.randint(1, 5)
        ids.at(tf)
        bulk.add("fin_cashflow", id=ids.next(), tenant_id=TENANT, flow_no=number("CF", tf), flow_type="income",
                 category="销售退款", amount=-amount, ref_no=no, flow_date=local_text(tf, "%Y-%m-%d"), sync_version=0,
                 created_at=utc_text(tf), source_event_id=refund_event[0], source_line=0)
        shift = shift_of.get((max(1, int((today0 - t) // 86400) + 1), cashier))
        if shift:
            shift["refunds"] += amount
    for (d, cashier), sh in shift_of.items():
        t0 = sh["start"]
        end = t0 + 14 * 3600 + 120
        row = bulk.add("pos_shift", id=sh["id"], tenant_id=TENANT, shift_no=sh["no"], cashier_id=cashier,
                       start_time=local_text(t0), end_time=local_text(end), status=1,
                       total_sales=round(sh["sales"], 2), total_refunds=round(sh["refunds"], 2),
                       total_txn_count=sh["n"], cash_expected=round(sh["cash"], 2),
                       cash_actual=round(sh["cash"], 2), cash_diff=0.0, opening_float=0.0, sync_version=0,
                       created_at=utc_text(t0))
        bulk.change("pos_shift", sh["id"], "INSERT", row, t0)
        bulk.audit("pos", "shift", {}, t0)

    # Documents over the year up to yesterday, filling the movements up to the target.
    remaining = args.movements - counts_before["movements"] - till_moves
    days = args.days
    while remaining > 0:
        t = today0 - rng.randint(1, days) * 86400 + rng.randint(8 * 3600, 20 * 3600)
        kind = weighted(rng, DOC_MIX)
        if kind == "KT" and remaining < 2:
            kind = "KI"
        n_lines = {"CR": rng.randint(5, 20), "SC": rng.randint(1, 8)}.get(kind, rng.randint(1, 4))
        per_line = 2 if kind == "KT" else 1
        n_lines = max(1, min(n_lines, remaining // per_line))
        chosen = rng.sample(products, n_lines)
        wh = 1 if kind in ("SC", "ST") or rng.random() < 0.8 else whs[1]
        target = whs[1] if wh == 1 else 1
        partner = None
        if kind in ("CR", "CT"):
            partner = rng.choice(partners["supplier"])
        elif kind in ("SC", "ST"):
            partner = rng.choice(partners["customer"])
        ids.at(t)
        order += 1
        no = number(kind, t)
        hid = ids.next()
        qtys = []
        for p in chosen:
            if kind == "CR":
                q = float(rng.choice([24, 48, 60, 100, 120, 200]))
            elif kind == "KP":
                q = float(rng.choice([-2, -1, 1, 2]))
            elif kind == "SC":
                q = float(rng.randint(1, 12))
            else:
                q = float(rng.randint(1, 6))
            price = p["cost"] if kind in ("CR", "CT", "KI", "KO", "KP", "KT") else p["price"]
            qtys.append((p, q, price))
        total_qty = sum(q for _, q, _ in qtys)
        total = round(sum(round(q * pr, 2) for _, q, pr in qtys), 2)
        tc = t
        ta = t + rng.randint(30, 1800)
        header = dict(id=hid, tenant_id=TENANT, doc_no=no, doc_type=kind, doc_date=local_text(tc, "%Y-%m-%d"),
                      doc_time=local_text(tc, "%H:%M:%S"), partner_id=partner[0] if partner else None,
                      warehouse_id=wh, target_warehouse_id=target if kind == "KT" else None, operator_id=1,
                      total_qty=total_qty, total_amount=total, discount_amount=0.0, paid_amount=0.0, status=1,
                      sync_version=0, sync_status=0, device_id="0001", created_by=1, updated_by=1,
                      created_at=utc_text(tc), updated_at=utc_text(tc))
        line_rows = []
        for i, (p, q, pr) in enumerate(qtys):
            line_rows.append(bulk.add("biz_doc_line", id=ids.next(), tenant_id=TENANT, doc_no=no, line_no=i + 1,
                                      product_id=p["id"], product_code=p["code"], product_name=p["name"], qty=q,
                                      price=pr, amount=round(q * pr, 2), cost_price=p["cost"], discount_rate=1000,
                                      discount_amount=0.0, sync_version=0, created_at=utc_text(tc)))
        draft_row = bulk.cols_of("biz_doc_header")
        created = tuple(header.get(c) for c in draft_row)
        bulk.change("biz_doc_header", hid, "INSERT", created, tc)
        for r in line_rows:
            bulk.change("biz_doc_line", r[0], "INSERT", r, tc)
        body = {"doc_type": kind, "lines": [{"cost_price": p["cost"], "price": pr, "product_code": p["code"],
                                             "product_id": str(p["id"]), "product_name": p["name"], "qty": q}
                                            for p, q, pr in qtys], "status": 1, "warehouse_id": str(wh)}
        if partner:
            body["partner_id"] = str(partner[0])
        if kind == "KT":
            body["target_warehouse_id"] = str(target)
        bulk.audit("documents", "documents", body, tc)
        ids.at(ta)
        logs = []
        for p, q, _ in qtys:
            if kind not in DIRECTION:
                break  # a count-difference document moves no stock when audited
            logs.append(move(ta, wh, p, no, kind, DIRECTION[kind], q, p["cost"], order))
            if kind == "KT":
                logs.append(move(ta, target, p, no, "KT-IN", 1, q, p["cost"], order))
        remaining -= len(logs)
        header.update(status=2, audit_user_id=1, audit_time=local_text(ta))
        final = bulk.add("biz_doc_header", **header)
        for r in logs:
            bulk.change("inv_stock_log", r[0], "INSERT", r, ta)
            bulk.change("inv_stock", stock_id(r[2], r[3]), "UPDATE", None, ta)
        bulk.change("biz_doc_header", hid, "UPDATE", final, ta)
        event = {"audit_time": local_text(ta), "audit_user": 1, "doc_no": no, "doc_type": kind,
                 "partner_id": partner[0] if partner else 0, "tenant_id": TENANT, "total_amount": total}
        audited = bulk.add("event_outbox", id=ids.next(), tenant_id=TENANT, event_type="DocumentAudited",
                 event_data=jdump(event),
                 dispatched=1, retry_count=0, max_retries=5, created_at=utc_text(ta),
                 dispatched_at=utc_text(ta + rng.randint(1, 5)))
        bulk.audit("documents", no, {}, ta)
        if kind in ("CR", "SC"):
            tf = ta + rng.randint(1, 5)
            ids.at(tf)
            table, prefix = ("fin_payable", "AP") if kind == "CR" else ("fin_receivable", "AR")
            bulk.add(table, id=ids.next(), tenant_id=TENANT,
                     **{("payable_no" if kind == "CR" else "receivable_no"): number(prefix, tf)}, doc_no=no,
                     partner_id=partner[0], partner_name=partner[1], total_amount=total, paid_amount=0.0,
                     balance=total, status=0, sync_version=0, created_at=utc_text(tf), updated_at=utc_text(tf),
                     source_event_id=audited[0])
        if len(bulk.rows.get("sync_changelog", ())) > 400000:
            bulk.flush()

    # Expenses, a few a week.
    for d in range(days, 0, -3):
        t = today0 - d * 86400 + 15 * 3600 + rng.randint(0, 3600)
        ids.at(t)
        cat, amount = rng.choice([("房租", 3000.0), ("水电", round(rng.uniform(200, 600), 2)),
                                  ("杂费", round(rng.uniform(10, 200), 2))])
        ex_no = number("EX", t)
        bulk.add("fin_expense", id=ids.next(), tenant_id=TENANT, expense_no=ex_no, category=cat,
                 amount=amount, payment_method="现金", expense_date=local_text(t, "%Y-%m-%d"), operator_id=1,
                 sync_version=0, created_at=utc_text(t))
        bulk.add("fin_cashflow", id=ids.next(), tenant_id=TENANT, flow_no=number("CF", t), flow_type="expense",
                 category=cat, amount=amount, payment_method="现金", ref_no=ex_no, operator_id=1,
                 flow_date=local_text(t, "%Y-%m-%d"), sync_version=0, created_at=utc_text(t))
        bulk.audit("finance", "expenses", {"amount": amount, "category": cat, "payment_method": "现金"}, t)

    # Number counters of the days written.
    for (prefix, date, device), n in seq.items():
        ids.at(time.mktime(time.strptime(date, "%Y%m%d")))
        bulk.add("biz_doc_sequence", id=ids.next(), tenant_id=TENANT, doc_type=prefix, date_key=date,
                 device_id=device, current_seq=n)
    bulk.flush()
    return bulk, moves, stock_ids, new_stock, members


def settle(store, moves, stock_ids, new_stock, members, counts_before):
    """Chains the bulk ledger rows per stock row in time order, re-chains the sample's rows after them,
    and sets every stock row and member from what was written."""
    moves.sort()
    running = {}
    updates = []
    for t, _, lid, wh, pid, delta, cost in moves:
        k = (wh, pid)
        q, c = running.get(k, (0.0, 0.0))
        updates.append((round(q, 4), round(q + delta, 4), lid))
        running[k] = (q + delta, c + cost)
    if store.engine == "sqlite":
        store.con.execute("BEGIN")
        store.con.executemany("UPDATE inv_stock_log SET before_qty=?, after_qty=? WHERE id=?", updates)
        store.con.execute("COMMIT")
    else:
        store.exec("CREATE TABLE tmp_chain (id BIGINT PRIMARY KEY, b DOUBLE, a DOUBLE)")
        store.insert("tmp_chain", ["b", "a", "id"], updates)
        store.exec("UPDATE inv_stock_log l JOIN tmp_chain c ON c.id=l.id SET l.before_qty=c.b, l.after_qty=c.a")
        store.exec("DROP TABLE tmp_chain")
    # The sample's ledger rows come after the whole bulk history of their stock row.
    for r in store.rows("inv_stock_log", "tenant_id=%d AND id IN (%s)" % (TENANT, counts_before["sample_log_ids"]),
                        ["id", "warehouse_id", "product_id", "before_qty", "after_qty"]):
        q = running.get((r["warehouse_id"], r["product_id"]), (0.0, 0.0))[0]
        if q:
            store.exec("UPDATE inv_stock_log SET before_qty=%r, after_qty=%r WHERE id=%d" %
                       (round(r["before_qty"] + q, 4), round(r["after_qty"] + q, 4), r["id"]))
    new_rows = [(stock_ids[k], TENANT, k[0], k[1], 0.0, 0.0, 0.0) for k in new_stock]
    store.insert("inv_stock", ["id", "tenant_id", "warehouse_id", "product_id", "qty", "cost_amount", "avg_cost"],
                 new_rows)
    # Every stock row: the sum of its movements, cost amount alike, the average from the two; its stamp
    # that of its last movement.
    store.exec("CREATE TABLE tmp_stock AS SELECT warehouse_id, product_id, SUM(qty*direction) AS q, "
               "SUM(ROUND(qty*cost_price,2)*direction) AS c, MAX(created_at) AS at FROM inv_stock_log "
               "WHERE tenant_id=%d GROUP BY warehouse_id, product_id" % TENANT)
    if store.engine == "sqlite":
        store.exec("UPDATE inv_stock SET qty=t.q, cost_amount=t.c, updated_at=t.at FROM tmp_stock t WHERE "
                   "inv_stock.tenant_id=%d AND t.warehouse_id=inv_stock.warehouse_id AND "
                   "t.product_id=inv_stock.product_id" % TENANT)
    else:
        store.exec("UPDATE inv_stock s JOIN tmp_stock t ON t.warehouse_id=s.warehouse_id AND t.product_id=s.product_id "
                   "SET s.qty=t.q, s.cost_amount=t.c, s.updated_at=t.at WHERE s.tenant_id=%d" % TENANT)
    store.exec("DROP TABLE tmp_stock")
    store.exec("UPDATE inv_stock SET avg_cost=CASE WHEN qty>0 THEN cost_amount/qty ELSE 0 END WHERE tenant_id=%d" %
               TENANT)
    # Members: the bulk figures added to what the sample left.
    figures = [(m["id"], m.get("points", 0), m.get("amount", 0.0), m.get("count", 0), utc_text(m["last"]))
               for m in members if m.get("count")]
    store.exec("CREATE TABLE tmp_member (id BIGINT PRIMARY KEY, pts BIGINT, amt DOUBLE, cnt BIGINT, last VARCHAR(32))")
    store.insert("tmp_member", ["id", "pts", "amt", "cnt", "last"], figures)
    if store.engine == "sqlite":
        store.exec("UPDATE mbr_member SET points_balance=points_balance+t.pts, total_amount=total_amount+t.amt, "
                   "total_count=total_count+t.cnt, last_consume_at=CASE WHEN last_consume_at IS NULL OR "
                   "last_consume_at<t.last THEN t.last ELSE last_consume_at END, updated_at=CASE WHEN "
                   "updated_at<t.last THEN t.last ELSE updated_at END FROM tmp_member t WHERE t.id=mbr_member.id")
    else:
        store.exec("UPDATE mbr_member m JOIN tmp_member t ON t.id=m.id SET m.points_balance=m.points_balance+t.pts, "
                   "m.total_amount=m.total_amount+t.amt, m.total_count=m.total_count+t.cnt, m.last_consume_at="
                   "CASE WHEN m.last_consume_at IS NULL OR m.last_consume_at<t.last THEN t.last ELSE m.last_consume_at "
                   "END, m.updated_at=CASE WHEN m.updated_at<t.last THEN t.last ELSE m.updated_at END")
    store.exec("DROP TABLE tmp_member")


# ---------------------------------------------------------------------------------------------------
# Checks

def shape(v, engine="sqlite"):
    """What kind of value a column holds, with the particulars folded away. SQLite keeps a storage
    class per value; MySQL hands numbers over as its column type has them (read here through JSON)."""
    if v is None:
        return "NULL"
    if isinstance(v, (bool, int, float)) and engine == "mysql":
        return "num"
    if isinstance(v, bool):
        return "int"
    if isinstance(v, int):
        return "int"
    if isinstance(v, float):
        return "real"
    s = str(v)
    if s[:1] in "[{":
        try:
            j = json.loads(s)
        except ValueError:
            j = None
        if isinstance(j, dict):
            return "json{%s}" % ",".join("%s:%s" % (k, _json_kind(x)) for k, x in j.items())
        if isinstance(j, list):
            return "json[%s]" % ("" if not j else ",".join(sorted({_json_kind_deep(x) for x in j})))
    s = re.sub(r"[^\x00-\x7f]+", "Ж", s)
    s = re.sub(r"\d+", "9", s)
    return "text:" + s


def _json_kind(x):
    if x is None:
        return "null"
    if isinstance(x, bool):
        return "bool"
    if isinstance(x, (int, float)):
        return "num"
    if isinstance(x, str):
        return "str"
    if isinstance(x, dict):
        return "{%s}" % ",".join(x.keys())
    return "list"


def _json_kind_deep(x):
    if isinstance(x, dict):
        return "{%s}" % ",".join("%s:%s" % (k, _json_kind(v)) for k, v in x.items())
    return _json_kind(x)


# Columns whose text is free content: names, remarks, masked request bodies. Their kind (text) is
# compared, not their folded text.
FREE_TEXT = {"product_name", "partner_name", "member_name", "category_name", "unit_name", "warehouse_name",
             "method_name", "payment_method", "category", "pinyin_name", "level_name", "remark", "ip", "name"}


def check(store, snap):
    problems = []
    for table in TABLES:
        api = snap["rows"][table]  # as the sample left them, before the bulk step touched any
        total_bulk = store.scalar("SELECT COUNT(*) FROM %s WHERE tenant_id=%d" % (table, TENANT)) - len(api)
        if not api or not total_bulk:
            continue
        # A random spread of bulk rows: every n-th by id.
        step = max(1, int(total_bulk) // 3000)
        ids = ",".join(str(i) for i in snap["ids"][table]) or "0"
        # Every step-th millisecond of the identifiers (id >> 22).
        where = "tenant_id=%d AND id NOT IN (%s) AND MOD(id DIV 4194304, %d)=0" % (TENANT, ids, step)
        if store.engine == "sqlite":
            where = "tenant_id=%d AND id NOT IN (%s) AND ((id/4194304) %% %d)=0" % (TENANT, ids, step)
        gen = store.rows(table, where)
        for col in store.columns(table):
            if col in ("tenant_id",):
                continue
            def kind(v):
                return "text" if col in FREE_TEXT and isinstance(v, str) else shape(v, store.engine)
            a = {kind(r[col]) for r in api}
            g = {}
            for r in gen:
                k = kind(r[col])
                g.setdefault(k, r[col])
            extra = {k: v for k, v in g.items() if k not in a}
            if table == "sync_changelog" and col == "data_snapshot":
                extra = {}  # compared per table below
            if extra:
                problems.append("%s.%s: bulk shapes %s not among the API's %s" %
                                (table, col, sorted(extra)[:3], sorted(a)[:6]))
        if table == "sync_changelog":
            for tname in {r["table_name"] for r in gen}:
                a = {shape(r["data_snapshot"]) for r in api if r["table_name"] == tname}
                g = {shape(r["data_snapshot"]) for r in gen if r["table_name"] == tname}
                if a and g - a:
                    problems.append("sync_changelog.data_snapshot of %s: bulk %s, API %s" %
                                    (tname, sorted(g - a)[:2], sorted(a)[:2]))
        print("  checked %-22s %7d API rows, %7d of %d bulk rows" % (table, len(api), len(gen), total_bulk))
    bad = store.scalar(
        "SELECT COUNT(*) FROM inv_stock s LEFT JOIN (SELECT warehouse_id, product_id, SUM(qty*direction) AS q FROM "
        "inv_stock_log WHERE tenant_id=%d GROUP BY warehouse_id, product_id) l ON l.warehouse_id=s.warehouse_id AND "
        "l.product_id=s.product_id WHERE s.tenant_id=%d AND ABS(s.qty - COALESCE(l.q,0)) > 0.0001" % (TENANT, TENANT))
    if bad:
        problems.append("%d stock rows differ from the sum of their movements" % bad)
    bad = store.scalar(
        "SELECT COUNT(*) FROM pos_transaction t LEFT JOIN (SELECT txn_no, SUM(amount) AS a FROM pos_transaction_line "
        "WHERE tenant_id=%d GROUP BY txn_no) l ON l.txn_no=t.txn_no WHERE t.tenant_id=%d AND "
        "ABS(t.total_amount - COALESCE(l.a,0)) > 0.005" % (TENANT, TENANT))
    if bad:
        problems.append("%d till transactions differ from the sum of their lines" % bad)
    for table, col in (("pos_transaction", "txn_no"), ("biz_doc_header", "doc_no"), ("fin_cashflow", "flow_no")):
        dup = store.scalar("SELECT COUNT(*) FROM (SELECT %s FROM %s WHERE tenant_id=%d GROUP BY %s HAVING COUNT(*)>1) x"
                           % (col, table, TENANT, col))
        if dup:
            problems.append("%d duplicate %s.%s" % (dup, table, col))
    return problems


TABLES = ["md_product", "md_partner", "mbr_member", "pos_transaction", "pos_transaction_line", "pos_payment",
          "inv_stock_log", "mbr_points_log", "mbr_consume_log", "event_outbox", "fin_cashflow", "fin_payable",
          "fin_receivable", "fin_expense", "pos_shift", "biz_doc_header", "biz_doc_line", "biz_doc_sequence",
          "sync_changelog", "sys_audit_log", "inv_stock"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--engine", choices=["sqlite", "mysql"], default="sqlite")
    ap.add_argument("--build", default="build")
    ap.add_argument("--out", help="SQLite: the folder that receives data/norla.db (created, must not exist)")
    ap.add_argument("--database", default="norla_bench_tenant", help="MySQL: the database made (dropped first)")
    ap.add_argument("--dsn", default=os.environ.get("NORLA_TEST_MYSQL_DSN", ""))
    ap.add_argument("--movements", type=int, default=1000011)
    ap.add_argument("--sales", type=int, default=100004)
    ap.add_argument("--sale-days", type=int, default=90)
    ap.add_argument("--days", type=int, default=365)
    ap.add_argument("--products", type=int, default=3000)
    ap.add_argument("--suppliers", type=int, default=60)
    ap.add_argument("--customers", type=int, default=400)
    ap.add_argument("--members", type=int, default=8000)
    ap.add_argument("--seed", type=int, default=41)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    started = time.time()
    work = tempfile.mkdtemp(prefix="norla-tenant-gen-")
    try:
        if a.engine == "sqlite":
            if not a.out:
                raise SystemExit("--out is required for sqlite")
            if os.path.exists(a.out):
                raise SystemExit("%s exists; give a new folder" % a.out)
            os.makedirs(a.out)
            folder, dsn = a.out, None
        else:
            if not a.dsn:
                raise SystemExit("no MySQL server: start scripts/mariadb-test-server.sh or give --dsn")
            root = Store("mysql", dsn=a.dsn, work=work)
            root.exec("DROP DATABASE IF EXISTS %s" % a.database)
            root.exec("CREATE DATABASE %s CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin" % a.database)
            folder, dsn = work, with_database(a.dsn, a.database)
        prog = Program(a.build, a.engine, folder, dsn)
        try:
            s = sample(prog, rng)
            # The finance dispatcher polls every 5 seconds: wait for it to take every event.
            store = Store(a.engine, sqlite_path=os.path.join(folder, "data", "norla.db"), dsn=dsn, work=work)
            for _ in range(60):
                if not store.scalar("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0"):
                    break
                time.sleep(1)
        finally:
            prog.stop()
        print("sample through the API: %.0f s" % (time.time() - started))
        store = Store(a.engine, sqlite_path=os.path.join(folder, "data", "norla.db"), dsn=dsn, work=work)
        snap = {"rows": {}, "ids": {}}
        for t in TABLES:
            snap["rows"][t] = store.rows(t, "tenant_id=%d" % TENANT)
            snap["ids"][t] = {r["id"] for r in snap["rows"][t]}
        counts_before = {
            "sales": int(store.scalar("SELECT COUNT(*) FROM pos_transaction WHERE tenant_id=%d AND txn_type='sale'"
                                      % TENANT)),
            "movements": int(store.scalar("SELECT COUNT(*) FROM inv_stock_log WHERE tenant_id=%d" % TENANT)),
            "sample_log_ids": ",".join(str(i) for i in snap["ids"]["inv_stock_log"]) or "0",
            "changelog": int(store.scalar("SELECT COUNT(*) FROM sync_changelog WHERE tenant_id=%d" % TENANT)),
        }
        t0 = time.time()
        # The change log's versions run in time order: the bulk history first, the sample after it. The
        # sample's are moved out of the way first (versions are unique per tenant).
        sample_changes = ",".join(str(i) for i in snap["ids"]["sync_changelog"]) or "0"
        store.exec("UPDATE sync_changelog SET version=version+1000000000 WHERE tenant_id=%d AND id IN (%s)" %
                   (TENANT, sample_changes))
        bulk, moves, stock_ids, new_stock, members = build(store, rng, s, a, counts_before)
        print("bulk rows: %.0f s" % (time.time() - t0))
        t0 = time.time()
        store.exec("UPDATE sync_changelog SET version=version-1000000000+%d WHERE tenant_id=%d AND id IN (%s)" %
                   (bulk.version, TENANT, sample_changes))
        settle(store, moves, stock_ids, new_stock, members, counts_before)
        print("stock and members settled: %.0f s" % (time.time() - t0))
        problems = check(store, snap)
        sales = int(store.scalar("SELECT COUNT(*) FROM pos_transaction WHERE tenant_id=%d AND txn_type='sale'" % TENANT))
        movements = int(store.scalar("SELECT COUNT(*) FROM inv_stock_log WHERE tenant_id=%d" % TENANT))
        if sales != a.sales:
            problems.append("till sales: %d, wanted %d" % (sales, a.sales))
        if movements != a.movements:
            problems.append("stock movements: %d, wanted %d" % (movements, a.movements))
        first = store.scalar("SELECT MIN(created_at) FROM pos_transaction WHERE tenant_id=%d" % TENANT)
        print("tenant %d: %d stock movements, %d till sales (from %s), %d documents, %d change-log rows" %
              (TENANT, movements, sales, first, store.scalar("SELECT COUNT(*) FROM biz_doc_header WHERE tenant_id=1"),
               store.scalar("SELECT COUNT(*) FROM sync_changelog WHERE tenant_id=1")))
        if problems:
            for p in problems:
                print("CHECK FAILED: " + p)
            return 1
        print("checks passed; %.0f s in all" % (time.time() - started))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
