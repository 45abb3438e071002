#!/usr/bin/env python3
"""Two morvel-server programs over one private MariaDB, as a chain outgrows one machine.

  finance   A backlog of finance events: purchase receipts and 1,200 till sales are sent to the first
            server alone. While it works through the backlog it is killed (SIGKILL, by process id) in
            the middle of a dispatch pass; a second server starts, the first starts again, and both
            dispatch. Every event ends up handled once: one cash-flow row per sale, one payable per
            purchase receipt, no event pending, nothing in the failure log.
  isolation Tenant A's whole-tenant migration import (about 100 MB) runs on one server while tenant B
            creates products on the other: none of B's writes waits for A's. The import is one transaction,
            so a write held up by it would end only once it commits: at least 5 of B's writes begin and
            end while it is open (the server's transaction list says so), one of them after it has made
            half its changes, however busy the machine. How long B's writes take meanwhile is measured by
            bench/large_body_tenants.py (phase migration).
  sessions  A migration session opened on one server takes its ten phases on both, alternating, and
            each server reads its status as the other left it; the imported rows refer to each other.

    python3 tests/main/cloud_pair.py --server build/morvel-server [--cases finance,isolation,sessions]

The MariaDB server comes from NORLA_TEST_MYSQL_DSN (scripts/mariadb-test-server.sh); without it the
run skips with a message (status 77). Every server started here is stopped by its process id and its folder and
database removed.
"""
import argparse
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from cloud_load import SKIPPED, Client, Servers, migration_document, ok, prepare_tenant, register  # noqa: E402


def scalar(servers, sql):
    out = servers.sql(sql).strip()
    return int(float(out)) if out else 0


def rows(servers, sql):
    return [line.split("\t") for line in servers.sql(sql).strip().splitlines() if line.strip()]


def tenant(servers, port, name, addr, products=3):
    token = register(servers, port, "%s%d" % (name, os.getpid() % 1000), addr)
    warehouse, ids = prepare_tenant(port, token, addr, products)
    return token, warehouse, ids


def finance_case(args, dsn):
    failures = []
    servers = Servers(args.server, "mysql", 2, dsn, start=False)
    try:
        servers.start(0)
        port = servers.ports[0]
        token, warehouse, products = tenant(servers, port, "ledger", "198.51.100.10")
        c = Client(port, "198.51.100.11", token)
        receipts = []
        for i in range(args.receipts):
            doc = ok(c.call("POST", "/api/v1/documents",
                            {"doc_type": "CR", "warehouse_id": warehouse, "status": 1,
                             "lines": [{"product_id": products[i % len(products)], "qty": 100, "cost_price": 2,
                                        "price": 2}]}), "purchase receipt")
            ok(c.call("POST", "/api/v1/documents/%s/audit" % doc["doc_no"], {}), "audit")
            receipts.append(doc["doc_no"])

        sold, errors = [], []
        lock = threading.Lock()

        def till(k, count):
            cl = Client(port, "198.51.100.%d" % (20 + k), token)
            for n in range(count):
                r = cl.call("POST", "/api/v1/pos/checkout",
                            {"warehouse_id": warehouse, "device_id": "till%d" % k,
                             "lines": [{"product_id": products[(k + n) % len(products)], "product_name": "x",
                                        "qty": 1, "sell_price": 5, "cost_price": 2}],
                             "payments": [{"method_name": "现金", "amount": 5, "change_amount": 0}]})
                with lock:
                    (sold if r.get("code") == 0 else errors).append(r)

        threads = [threading.Thread(target=till, args=(k, args.sales // 8)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            failures.append("%d sales failed, first: %s" % (len(errors), json.dumps(errors[0], ensure_ascii=False)[:300]))

        # Kill the first server while it dispatches: the moment the handled count moves, it is inside a
        # pass (it is the only dispatcher yet).
        before = scalar(servers, "SELECT COUNT(*) FROM event_outbox WHERE dispatched=1")
        deadline = time.time() + 30
        while time.time() < deadline:
            now = scalar(servers, "SELECT COUNT(*) FROM event_outbox WHERE dispatched=1")
            if now != before:
                break
            time.sleep(0.02)
        servers.kill(0)
        killed_at = scalar(servers, "SELECT COUNT(*) FROM event_outbox WHERE dispatched=0")
        print("finance: killed the first server with %d events pending" % killed_at, flush=True)
        servers.start(1)
        servers.start(0)

        deadline = time.time() + args.drain_seconds
        pending = None
        while time.time() < deadline:
            pending = scalar(servers, "SELECT COUNT(*) FROM event_outbox WHERE dispatched=0")
            if pending == 0:
                break
            time.sleep(1)
        if pending:
            failures.append("%d events still pending after %ds" % (pending, args.drain_seconds))

        sales = rows(servers, "SELECT txn_no FROM pos_transaction WHERE txn_type='sale'")
        flows = dict((r[0], int(r[1])) for r in rows(
            servers, "SELECT ref_no, COUNT(*) FROM fin_cashflow WHERE category='销售收入' GROUP BY ref_no"))
        if len(sales) != len(sold):
            failures.append("%d sales answered, %d stored" % (len(sold), len(sales)))
        missing = [s[0] for s in sales if flows.get(s[0], 0) == 0]
        twice = [s[0] for s in sales if flows.get(s[0], 0) > 1]
        if missing:
            failures.append("%d sales have no cash-flow row, e.g. %s" % (len(missing), missing[:3]))
        if twice:
            failures.append("%d sales have more than one cash-flow row, e.g. %s" % (len(twice), twice[:3]))
        income = float(servers.sql("SELECT COALESCE(SUM(amount),0) FROM fin_cashflow WHERE category='销售收入'").strip())
        if abs(income - 5 * len(sales)) > 1e-6:
            failures.append("income booked %.2f for %d sales of 5" % (income, len(sales)))
        payables = dict((r[0], int(r[1])) for r in rows(
            servers, "SELECT doc_no, COUNT(*) FROM fin_payable GROUP BY doc_no"))
        wrong = [d for d in receipts if payables.get(d, 0) != 1]
        if wrong or len(payables) != len(receipts):
            failures.append("purchase receipts without exactly one payable: %s (payables %d, receipts %d)"
                            % (wrong[:3], len(payables), len(receipts)))
        failed_log = scalar(servers, "SELECT COUNT(*) FROM fin_event_fail_log")
        if failed_log:
            failures.append("%d rows in the finance failure log" % failed_log)
        print("finance: %d sales, %d receipts booked once each after a kill and two servers" %
              (len(sales), len(receipts)), flush=True)
    finally:
        servers.stop()
    return failures


def isolation_case(args, dsn):
    failures = []
    servers = Servers(args.server, "mysql", 2, dsn)
    try:
        a_token, _, _ = tenant(servers, servers.ports[0], "importer", "198.51.100.40", products=1)
        b_token, _, _ = tenant(servers, servers.ports[1], "bystander", "198.51.100.41", products=1)
        body = migration_document(Client(servers.ports[0], "198.51.100.42", a_token), args.import_products,
                                  args.import_extra_bytes)
        print("isolation: importing %.0f MB for tenant A" % (len(body) / 1e6), flush=True)

        done = threading.Event()
        result = {}

        def run_import():
            import http.client
            conn = http.client.HTTPConnection("127.0.0.1", servers.ports[0], timeout=600)
            try:
                conn.request("POST", "/api/v1/migrate/import", body=body,
                             headers={"Authorization": "Bearer " + a_token, "Content-Type": "application/json",
                                      "X-Forwarded-For": "2001:db8::77"})
                result["answer"] = json.loads(conn.getresponse().read() or b"{}")
            except Exception as e:  # reported below
                result["answer"] = {"error": str(e)}
            finally:
                result["ended"] = time.time()
                done.set()

        def import_transaction():
            """The import's transaction while it is open (the one that has changed thousands of rows), as
            its id and the rows it has changed so far; ("", 0) when there is none."""
            got = servers.sql("SELECT trx_id, trx_rows_modified FROM information_schema.INNODB_TRX "
                              "WHERE trx_rows_modified > 1000 ORDER BY trx_rows_modified DESC LIMIT 1;").split()
            return (got[0], int(got[1])) if len(got) == 2 else ("", 0)

        started = time.time()
        t = threading.Thread(target=run_import)
        t.start()
        b = Client(servers.ports[1], "198.51.100.43", b_token)
        # Each of B's writes with the import's transaction as it was just before and just after it.
        writes, n = [], 0
        before = import_transaction()
        while not done.is_set():
            n += 1
            t0 = time.time()
            r = b.call("POST", "/api/v1/products", {"product_name": "b-%d" % n, "retail_price": 3})
            took = time.time() - t0
            after = import_transaction()
            writes.append((before, after, took))
            if r.get("code") != 0:
                failures.append("tenant B's product create answered %s" % json.dumps(r, ensure_ascii=False)[:300])
                break
            time.sleep(0.1)
            before = import_transaction()
        t.join()
        ended = result.get("ended", started)
        took_import = ended - started
        answer = result.get("answer", {})
        if answer.get("code") != 0:
            failures.append("the import answered %s" % json.dumps(answer, ensure_ascii=False)[:300])
        imported = scalar(servers, "SELECT COUNT(*) FROM md_product WHERE product_code LIKE 'IMP%'")
        if imported != args.import_products:
            failures.append("%d of %d products imported" % (imported, args.import_products))
        # A write held up by the import's transaction ends only once it has committed: B's writes that
        # began and ended while it was open waited for none of its locks. They must go on until the import
        # has made most of its changes, however long each takes on a busy machine.
        most = max([w[1][1] for w in writes] + [0])
        inside = [w for w in writes if w[0][0] and w[0][0] == w[1][0]]
        late = [w for w in inside if w[0][1] >= most / 2]
        if len(inside) < 5 or not late:
            failures.append("tenant B made %d writes while the import's transaction was open (%d rows changed "
                            "at most), %d of them once it had changed half its rows: 5 and 1 at least"
                            % (len(inside), most, len(late)))
        if writes:
            print("isolation: import took %.1fs; %d writes of tenant B meanwhile, %d within its transaction, "
                  "slowest %.3fs (bench/large_body_tenants.py measures it, phase migration)"
                  % (took_import, len(writes), len(inside), max(w[2] for w in writes)), flush=True)
    finally:
        servers.stop()
    return failures


def sessions_case(args, dsn):
    failures = []
    servers = Servers(args.server, "mysql", 2, dsn)
    try:
        src_token, _, _ = tenant(servers, servers.ports[0], "mover", "198.51.100.50", products=3)
        dst_token, _, _ = tenant(servers, servers.ports[1], "arrival", "198.51.100.51", products=0)
        source = Client(servers.ports[0], "198.51.100.52", src_token)
        answer = source.call("GET", "/api/v1/migrate/export")
        doc = answer.get("data") if isinstance(answer.get("data"), dict) else answer
        # The arrival tenant has its own seeded rows under the same codes; the moved products are new.
        on = [Client(servers.ports[i], "198.51.100.%d" % (53 + i), dst_token) for i in range(2)]
        session = ok(on[0].call("POST", "/api/v1/migrate/session", {}), "session")
        sid = session["session_id"]
        for n, phase in enumerate(session["phases"]):
            here, there = on[(n + 1) % 2], on[n % 2]
            status = here.call("POST", "/api/v1/migrate/session/%s/phase" % sid, {"phase": phase, "data": doc})
            if status.get("code") != 0:
                failures.append("phase %s on server %d answered %s"
                                % (phase, (n + 1) % 2, json.dumps(status, ensure_ascii=False)[:300]))
                break
            seen = there.call("GET", "/api/v1/migrate/session/%s" % sid)
            if seen.get("code") != 0 or seen["data"]["completed_count"] != n + 1 or not seen["data"]["phases"][phase]:
                failures.append("after phase %s the other server reads %s"
                                % (phase, json.dumps(seen, ensure_ascii=False)[:300]))
                break
        done = on[1].call("GET", "/api/v1/migrate/session/%s" % sid)
        if done.get("code") != 0 or not done["data"].get("done"):
            failures.append("the session is not done: %s" % json.dumps(done, ensure_ascii=False)[:300])
        # Another tenant never sees the session, on either server.
        for i in range(2):
            foreign = Client(servers.ports[i], "198.51.100.60", src_token).call("GET", "/api/v1/migrate/session/%s" % sid)
            if foreign.get("code") == 0:
                failures.append("the source tenant reads the session on server %d" % i)
        dst = servers.sql("SELECT id FROM sys_tenant WHERE tenant_name LIKE 'arrival%';").strip()
        moved = scalar(servers, "SELECT COUNT(*) FROM md_product WHERE tenant_id=%s" % dst)
        want = len(doc.get("products") or [])
        if moved != want:
            failures.append("%d of %d products arrived" % (moved, want))
        # Every moved product's unit is the arrival tenant's (the products phase read the table the
        # master data phase stored on the other server).
        stray = scalar(servers, "SELECT COUNT(*) FROM md_product p LEFT JOIN md_unit u ON u.id=p.unit_id "
                                "AND u.tenant_id=p.tenant_id WHERE p.tenant_id=%s AND p.unit_id IS NOT NULL "
                                "AND p.unit_id<>0 AND u.id IS NULL" % dst)
        if stray:
            failures.append("%d moved products refer to a unit outside the tenant" % stray)
        print("sessions: ten phases alternating over two servers, %d products moved" % moved, flush=True)
    finally:
        servers.stop()
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default="build/morvel-server")
    ap.add_argument("--cases", default="finance,isolation,sessions")
    ap.add_argument("--sales", type=int, default=1200)
    ap.add_argument("--receipts", type=int, default=40)
    ap.add_argument("--drain-seconds", type=int, default=480)
    ap.add_argument("--import-products", type=int, default=48000)
    ap.add_argument("--import-extra-bytes", type=int, default=2000)
    args = ap.parse_args()
    dsn = os.environ.get("NORLA_TEST_MYSQL_DSN", "")
    if not dsn:
        print("skipped: NORLA_TEST_MYSQL_DSN is not set (scripts/mariadb-test-server.sh starts a server)")
        return SKIPPED
    cases = {"finance": finance_case, "isolation": isolation_case, "sessions": sessions_case}
    failed = 0
    for name in args.cases.split(","):
        f = cases[name](args, dsn)
        for line in f:
            print("FAIL [%s] %s" % (name, line))
        failed += 1 if f else 0
    print("%d passed, %d failed" % (len(args.cases.split(",")) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
