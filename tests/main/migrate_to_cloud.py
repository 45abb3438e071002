#!/usr/bin/env python3
"""End to end over loopback: a desktop program (SQLite) moves its tenant to a cloud server.

Starts the real desktop program from a temporary folder, fills its tenant over the API (a category,
products, a partner, a member, a stock-in of free goods, an audited purchase and a till sale with its
shift), starts a second program in saas mode (SQLite, or MariaDB with --engine mysql and
NORLA_TEST_MYSQL_DSN), registers a tenant there, and then does what the data migration page does: reads
the desktop's migration document, opens an import session on the cloud server and posts the ten phases
in turn, each with only its own tables. Afterwards the cloud tenant must show the same products,
partners, documents with their lines, till transactions, members and stock (quantity and value) as the
desktop, every reference pointing at its own rows, and the purchase unaudited on both sides must leave
the same stock. Both programs are stopped by their process ids and their folders removed.

    python3 tests/main/migrate_to_cloud.py --desktop build/morvel-desktop --server build/morvel-server
"""
import argparse
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from cloud_load import SKIPPED, Client, Servers, ok, register  # noqa: E402

PHASE_TABLES = {
    "master_data": ["categories", "brands", "units", "warehouses", "payment_methods", "partner_categories"],
    "partners": ["partners", "partner_contacts", "partner_addresses"],
    "products": ["products", "barcodes"],
    "users": ["users", "roles", "user_roles"],
    "members": ["member_levels", "members"],
    "documents": ["doc_headers", "doc_lines"],
    "inventory": ["inv_stocks", "inv_stock_logs"],
    "pos": ["pos_shifts", "pos_transactions", "pos_txn_lines", "pos_payments"],
    "finance": ["fin_receivables", "fin_payables", "fin_receipts", "fin_receipt_lines", "fin_payments",
                "fin_payment_lines", "fin_event_reductions", "fin_cashflows", "fin_expenses"],
    "member_logs": ["points_logs", "consume_logs", "recharge_logs"],
}


class Desktop:
    def __init__(self, program):
        self.dir = tempfile.mkdtemp(prefix="norla-migrate-desktop-")
        shutil.copy(program, os.path.join(self.dir, "morvel-desktop"))
        env = dict(os.environ, NORLA_LOCK_DIR=self.dir, NORLA_LOG_CONSOLE="false")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.err = open(os.path.join(self.dir, "stderr"), "w")
        self.proc = subprocess.Popen(["./morvel-desktop"], cwd=self.dir, env=env, stdout=subprocess.DEVNULL,
                                     stderr=self.err)
        self.port = None
        deadline = time.time() + 120
        while time.time() < deadline and self.port is None:
            if self.proc.poll() is not None:
                raise RuntimeError("desktop exited: " + open(os.path.join(self.dir, "stderr")).read()[-2000:])
            for path in glob.glob(os.path.join(self.dir, "logs", "*.log")):
                m = re.search(r'"url":"http://127\.0\.0\.1:(\d+)', open(path, errors="replace").read())
                if m:
                    self.port = int(m.group(1))
            time.sleep(0.1)
        if self.port is None:
            raise RuntimeError("desktop did not report its address")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def items(data):
    return data if isinstance(data, list) else (data or {}).get("items") or []


def fill_desktop(c):
    cat = ok(c.call("POST", "/api/v1/categories", {"category_name": "饮料"}), "category")
    products = []
    for i in range(3):
        p = ok(c.call("POST", "/api/v1/products",
                      {"product_name": "汽水 %d" % i, "category_id": str(cat["id"]), "retail_price": 5,
                       "purchase_price": 2}), "product")
        products.append(str(p["id"]))
    partner = ok(c.call("POST", "/api/v1/partners", {"partner_name": "甲供应商", "partner_type": "supplier"}),
                 "partner")
    member = ok(c.call("POST", "/api/v1/members", {"member_name": "李四", "mobile": "13900000001"}), "member")
    warehouse = str(items(ok(c.call("GET", "/api/v1/warehouses"), "warehouses"))[0]["id"])
    # Goods that came in free before the purchase: the second product holds 20 worth 20.00 after it.
    free = ok(c.call("POST", "/api/v1/documents",
                     {"doc_type": "KI", "warehouse_id": warehouse, "status": 1,
                      "lines": [{"product_id": products[1], "qty": 10, "cost_price": 0, "price": 0}]}),
              "free stock-in")
    ok(c.call("POST", "/api/v1/documents/%s/audit" % free["doc_no"], {}), "audit free stock-in")
    doc = ok(c.call("POST", "/api/v1/documents",
                    {"doc_type": "CR", "warehouse_id": warehouse, "partner_id": str(partner["id"]), "status": 1,
                     "lines": [{"product_id": p, "qty": 10, "cost_price": 2, "price": 2} for p in products]}),
             "purchase")
    ok(c.call("POST", "/api/v1/documents/%s/audit" % doc["doc_no"], {}), "audit")
    shift = ok(c.call("POST", "/api/v1/pos/shift/start", {"cashier_name": "desk"}), "shift")
    ok(c.call("POST", "/api/v1/pos/checkout",
              {"warehouse_id": warehouse, "shift_id": str(shift["id"]), "member_id": str(member["id"]),
               "lines": [{"product_id": products[0], "product_name": "汽水 0", "qty": 2, "sell_price": 5,
                          "cost_price": 2}],
               "payments": [{"method_name": "现金", "amount": 10, "change_amount": 0}]}), "checkout")
    return doc["doc_no"]


def snapshot(c):
    """What a user of the tenant sees, by business keys (identifiers differ between the two)."""
    cats = ok(c.call("GET", "/api/v1/categories"), "categories")
    cat_names = {}

    def walk(nodes):
        for n in nodes or []:
            cat_names[str(n["id"])] = n.get("category_name")
            walk(n.get("children"))
    walk(items(cats))
    listed = items(ok(c.call("GET", "/api/v1/products?page_size=100"), "products"))
    code_of = {str(p["id"]): p["product_code"] for p in listed}
    products = {p["product_code"]: (p["product_name"], cat_names.get(str(p.get("category_id")))) for p in listed}
    partners = sorted(p["partner_name"] for p in items(ok(c.call("GET", "/api/v1/partners?page_size=100"), "partners")))
    docs = {}
    for d in items(ok(c.call("GET", "/api/v1/documents?page_size=100"), "documents")):
        full = ok(c.call("GET", "/api/v1/documents/%s" % d["doc_no"]), "document")
        lines = (full.get("lines") or []) if isinstance(full, dict) else []
        docs[d["doc_no"]] = (d.get("status"), d.get("partner_name"),
                             sorted((code_of.get(str(l.get("product_id"))), float(l["qty"])) for l in lines))
    txns = sorted((t["txn_no"], float(t["total_amount"])) for t in
                  items(ok(c.call("GET", "/api/v1/pos/transactions?page_size=100"), "transactions")))
    members = sorted((m["member_name"], m["mobile"]) for m in
                     items(ok(c.call("GET", "/api/v1/members?page_size=100"), "members")))
    stock = sorted((code_of.get(str(s.get("product_id"))), float(s["qty"]), float(s.get("cost_amount") or 0))
                   for s in items(ok(c.call("GET", "/api/v1/inventory/stock?page_size=100"), "stock")))
    return {"products": products, "partners": partners, "documents": docs, "transactions": txns,
            "members": members, "stock": stock}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--desktop", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--engine", default="sqlite", choices=["sqlite", "mysql"])
    args = ap.parse_args()
    dsn = os.environ.get("NORLA_TEST_MYSQL_DSN", "")
    if args.engine == "mysql" and not dsn:
        print("skipped: NORLA_TEST_MYSQL_DSN is not set (scripts/mariadb-test-server.sh starts a server)")
        return SKIPPED

    desktop = Desktop(os.path.abspath(args.desktop))
    servers = None
    failures = []
    try:
        local = Client(desktop.port, "192.0.2.10")
        local.token = ok(local.call("POST", "/api/v1/auth/login", {"username": "admin", "password": "admin123"}),
                         "desktop sign-in")["access_token"]
        purchase = fill_desktop(local)
        before = snapshot(local)

        servers = Servers(args.server, args.engine, 1, dsn)
        cloud = Client(servers.ports[0], "192.0.2.20")
        cloud.token = register(servers, servers.ports[0], "shop%d" % (os.getpid() % 100000), "192.0.2.20")

        doc = ok(local.call("GET", "/api/v1/migrate/export"), "export")
        session = ok(cloud.call("POST", "/api/v1/migrate/session", {}), "session")
        if len(session["phases"]) != 10:
            failures.append("the session names %d phases" % len(session["phases"]))
        status = None
        for phase in session["phases"]:
            data = {"version": doc["version"], "source": doc["source"]}
            for t in PHASE_TABLES[phase]:
                data[t] = doc.get(t)
            status = ok(cloud.call("POST", "/api/v1/migrate/session/%s/phase" % session["session_id"],
                                   {"phase": phase, "data": data}), "phase " + phase)
        if not status or not status.get("done"):
            failures.append("the session is not done: %s" % status)

        after = snapshot(cloud)
        if os.environ.get("NORLA_VERBOSE"):
            print(json.dumps(after, ensure_ascii=False))
        for key in before:
            if before[key] != after[key]:
                failures.append("%s differ:\n  desktop %s\n  cloud   %s" % (
                    key, json.dumps(before[key], ensure_ascii=False, sort_keys=True),
                    json.dumps(after[key], ensure_ascii=False, sort_keys=True)))
        for key in ("products", "partners", "documents", "transactions", "members"):
            if not before[key]:
                failures.append("the desktop had no %s to move" % key)
        # The desktop's users moved with their password hashes: the administrator signs in on the cloud.
        code = servers.sql("SELECT t.tenant_code FROM sys_tenant t JOIN sys_user u ON u.tenant_id=t.id "
                           "WHERE u.username='admin' AND t.tenant_name LIKE 'shop%';").strip()
        signin = cloud.call("POST", "/api/v1/auth/login",
                            {"username": "admin", "password": "admin123", "tenant_code": code})
        if signin.get("code") != 0:
            failures.append("the desktop administrator cannot sign in on the cloud: %s" % signin)
        # Every till transaction points at a member of its own tenant.
        orphans = servers.sql("SELECT COUNT(*) FROM pos_transaction x LEFT JOIN mbr_member m ON m.id=x.member_id "
                              "AND m.tenant_id=x.tenant_id WHERE x.member_id IS NOT NULL AND m.id IS NULL;").strip()
        if orphans != "0":
            failures.append("%s till transactions point outside their tenant's members" % orphans)
        # The purchase unaudited on both sides: the rows nothing moved since go back to where they were
        # before it (the free goods at 0.00), the one sold from since alike on both.
        stocks = []
        for side, c in (("desktop", local), ("cloud", cloud)):
            ok(c.call("POST", "/api/v1/documents/%s/unaudit" % purchase, {}), side + " unaudit")
            stocks.append(snapshot(c)["stock"])
        if stocks[0] != stocks[1]:
            failures.append("the stock after the unaudit differs:\n  desktop %s\n  cloud   %s" % tuple(
                json.dumps(s, ensure_ascii=False) for s in stocks))
        if not any(qty == 10 and value == 0 for _, qty, value in stocks[1]):
            failures.append("the free goods are not back at 10 worth 0.00 on the cloud: %s" % stocks[1])
    finally:
        desktop.stop()
        if servers:
            servers.stop()
    for f in failures:
        print("FAIL: " + f)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
