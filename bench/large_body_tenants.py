#!/usr/bin/env python3
"""Large bodies of two tenants on one cloud server: what the second waits while the first floods.

For each program given (--server, and with --baseline another build measured side by side, in
interleaved rounds so that the machine's noise weighs on both alike), one server in saas mode over a
fresh database (MariaDB from NORLA_TEST_MYSQL_DSN, else a SQLite file), with `app.body_spool_mb: 64`,
and two tenants A and B. Each phase measures B's requests alone first, then while A floods:

  imports    A posts product imports of --rows rows from five clients, all behind one address (a load
             balancer's), one after another for as long as B is measured; B sends four such imports
             from the same address, one after another.
  documents  A sends four purchase receipts of --lines lines at once; a second later B sends one.
  heads      A opens 18 connections from 18 addresses, each sending only the head of a request that
             declares a body of 4 MiB (and waiting for the server's 100 Continue); B then sends a
             document of 1.75 MiB three times.
  migration  A imports its whole tenant (its own export grown to --import-products products) in one
             transaction; B creates products one after another, 20 alone, and for as long as the import
             runs (A's figure: the import's time). tests/main/cloud_pair.py holds what must be true
             meanwhile (B's writes go on inside the import's transaction); this is how long they take.

Each line gives B's answers (HTTP status/envelope code) with the slowest and the median time in
seconds, alone and during the flood, and what A's flood was answered (for the documents, with the time
its slowest took).

    python3 bench/large_body_tenants.py --server build/morvel-server
                                        [--baseline /work/main/build/morvel-server] [--rounds 1]
                                        [--phases imports,documents,heads,migration] [--rows 3000]
                                        [--lines 10000] [--import-products 8000]

Every server started here is stopped by its process id and its folder (and database) removed. The
figures depend on the machine: on a machine shared with other work they are indicative only.
"""
import argparse
import collections
import http.client
import json
import os
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cloud_load import Client, Servers, migration_document, register  # noqa: E402

BALANCER = "203.0.113.9"  # the one address every tenant shows behind a load balancer on another host
B_ADDRESS = "198.51.100.200"


def request(port, token, path, body, content_type, addr):
    """(seconds, "status/code") of one POST on a connection of its own."""
    started = time.perf_counter()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        c.request("POST", path, body=body, headers={
            "Authorization": "Bearer " + token, "Content-Type": content_type, "X-Forwarded-For": addr})
        r = c.getresponse()
        raw = r.read()
        try:
            code = json.loads(raw).get("code")
        except ValueError:
            code = "-"
        answer = "%d/%s" % (r.status, code)
        c.close()
    except (OSError, http.client.HTTPException) as e:
        answer = type(e).__name__
    return time.perf_counter() - started, answer


def document(product, warehouse, lines, remark=""):
    return json.dumps({
        "doc_type": "CR", "warehouse_id": warehouse, "remark": remark,
        "lines": [{"product_id": product, "qty": 1 + i % 7, "price": 2.5, "cost_price": 2.5,
                   "remark": "第 %05d 行" % i} for i in range(lines)],
    }, ensure_ascii=False).encode()


def padded_document(product, warehouse, size):
    """A receipt of one line padded with white space to `size` bytes."""
    base = document(product, warehouse, 1)
    return b"{" + b" " * max(0, size - len(base)) + base[1:]


def product_file(prefix, rows):
    """A multipart form holding a product CSV file of `rows` rows, and its content type."""
    csv = "商品编码,商品名称,简称,规格\n" + "".join(
        "%s-%05d,导入商品 %s-%05d,,规格 %d\n" % (prefix, i, prefix, i, i % 13) for i in range(rows))
    boundary = "norla-bench-%d" % rows
    body = ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.csv\"\r\n"
            "Content-Type: text/csv\r\n\r\n" % boundary).encode() + csv.encode() + \
        ("\r\n--%s--\r\n" % boundary).encode()
    return body, "multipart/form-data; boundary=" + boundary


class Server:
    def __init__(self, program):
        dsn = os.environ.get("NORLA_TEST_MYSQL_DSN", "")
        self.servers = Servers(program, "mysql" if dsn else "sqlite", 1, dsn, start=False)
        config = os.path.join(self.servers.folders[0], "config.yaml")
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace("app:\n", "app:\n  body_spool_mb: 64\n", 1))
        self.servers.start(0)
        self.port = self.servers.ports[0]
        pid = os.getpid() % 1000
        self.tokens, self.goods = {}, {}
        for t in ("A", "B"):
            name = "lbt%s%d" % (t.lower(), pid)
            self.tokens[t] = register(self.servers, self.port, name, "198.51.100.%d" % (21 + len(self.tokens)))
            self.goods[t] = self.prepare(t)

    def call(self, tenant, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        headers = {"Authorization": "Bearer " + self.tokens[tenant], "X-Forwarded-For": B_ADDRESS}
        if body is not None:
            headers["Content-Type"] = "application/json"
        c.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        answer = json.loads(c.getresponse().read())
        c.close()
        if answer.get("code") != 0:
            raise RuntimeError("%s %s: %s" % (method, path, answer))
        return answer.get("data")

    def prepare(self, tenant):
        data = self.call(tenant, "GET", "/api/v1/warehouses")
        items = data if isinstance(data, list) else (data or {}).get("items") or []
        product = self.call(tenant, "POST", "/api/v1/products",
                            {"product_name": "大单商品", "product_code": "LB0001", "retail_price": 5,
                             "purchase_price": 2.5})
        return str(product["id"]), str(items[0]["id"])

    def post(self, tenant, path, body, content_type="application/json", addr=B_ADDRESS):
        return request(self.port, self.tokens[tenant], path, body, content_type, addr)

    def stop(self):
        self.servers.stop()


def imports_phase(s, args, flood):
    files = [product_file("B%d%d" % (flood, i), args.rows) for i in range(4)]
    b = []
    stop, a_answers, lock = threading.Event(), collections.Counter(), threading.Lock()

    def a_client(i):
        n = 0
        while not stop.is_set():
            n += 1
            body, ctype = product_file("A%d%d%d" % (flood, i, n), args.rows)
            _, answer = s.post("A", "/api/v1/products/import", body, ctype, BALANCER)
            with lock:
                a_answers[answer] += 1
            if not answer.endswith("/0"):
                stop.wait(3)  # a refused client comes back later, as its Retry-After asks

    clients = [threading.Thread(target=a_client, args=(i,)) for i in range(5)] if flood else []
    for t in clients:
        t.start()
    if flood:
        time.sleep(2)
    for body, ctype in files:
        b.append(s.post("B", "/api/v1/products/import", body, ctype, BALANCER))
    stop.set()
    for t in clients:
        t.join()
    return b, a_answers, None


def documents_phase(s, args, flood):
    a_answers = collections.Counter()
    product, warehouse = s.goods["A"]
    a_doc = document(product, warehouse, args.lines)
    threads, lock, a_times = [], threading.Lock(), []

    def a_client(i):
        took, answer = s.post("A", "/api/v1/documents", a_doc, addr="198.51.100.%d" % (70 + i))
        with lock:
            a_answers[answer] += 1
            a_times.append(took)

    if flood:
        threads = [threading.Thread(target=a_client, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        time.sleep(1)
    product, warehouse = s.goods["B"]
    b = [s.post("B", "/api/v1/documents", document(product, warehouse, args.lines))]
    for t in threads:
        t.join()
    return b, a_answers, max(a_times) if a_times else None


def head(port, token, addr, size):
    """A connection that sent the head of a document of `size` bytes and read the server's answer to
    it (100 Continue, or a refusal); the socket and that answer's status."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    sock.sendall(("POST /api/v1/documents HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
                  "Content-Type: application/json\r\nContent-Length: %d\r\nX-Forwarded-For: %s\r\n"
                  "Expect: 100-continue\r\n\r\n" % (token, size, addr)).encode())
    got = b""
    while b"\r\n" not in got:
        piece = sock.recv(4096)
        if not piece:
            break
        got += piece
    status = got.split(b" ")[1].decode() if got.count(b" ") else "closed"
    return sock, status


def heads_phase(s, args, flood):
    a_answers, socks = collections.Counter(), []
    if flood:
        for i in range(18):
            sock, status = head(s.port, s.tokens["A"], "198.51.100.%d" % (100 + i), 4 << 20)
            a_answers["head " + status] += 1
            socks.append(sock)
    product, warehouse = s.goods["B"]
    b = [s.post("B", "/api/v1/documents", padded_document(product, warehouse, 7 << 18)) for _ in range(3)]
    for sock in socks:
        sock.close()
    time.sleep(0.5)  # the server lets the abandoned bodies' room go
    return b, a_answers, None


def migration_phase(s, args, flood):
    def b_write(n):
        body = json.dumps({"product_name": "b-%d-%d" % (flood, n), "retail_price": 3}).encode()
        # A fresh address each: the per-address request limit is not what is measured.
        return s.post("B", "/api/v1/products", body, addr="2001:db8:b:%x::%x" % (flood, n))

    if not flood:
        return [b_write(n) for n in range(20)], collections.Counter(), None
    body = migration_document(Client(s.port, "198.51.100.42", s.tokens["A"]), args.import_products, 2000)
    a = {}

    def a_import():
        a["took"], a["answer"] = s.post("A", "/api/v1/migrate/import", body, addr="2001:db8::77")
    importing = threading.Thread(target=a_import)
    importing.start()
    b, n = [], 0
    while importing.is_alive():
        b.append(b_write(n))
        n += 1
        time.sleep(0.1)
    importing.join()
    return b, collections.Counter([a["answer"]]), a["took"]


PHASES = {"imports": imports_phase, "documents": documents_phase, "heads": heads_phase,
          "migration": migration_phase}


def summary(results):
    times = [t for t, _ in results]
    answers = collections.Counter(a for _, a in results)
    return "%-22s %7.2f %7.2f" % (", ".join("%s x%d" % kv for kv in sorted(answers.items())),
                                  max(times), statistics.median(times))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--baseline")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--phases", default="imports,documents,heads")
    ap.add_argument("--rows", type=int, default=3000)
    ap.add_argument("--lines", type=int, default=10000)
    ap.add_argument("--import-products", type=int, default=8000)
    args = ap.parse_args()
    programs = [("after", args.server)] + ([("before", args.baseline)] if args.baseline else [])
    engine = "MariaDB" if os.environ.get("NORLA_TEST_MYSQL_DSN") else "SQLite"
    print("B's answers, slowest and median seconds; on %s" % engine)
    print("%-6s %-10s %-7s %-38s %-38s %s" % ("round", "phase", "program", "B alone", "B during A's flood",
                                             "A's flood"))
    for r in range(args.rounds):
        order = programs if r % 2 == 0 else list(reversed(programs))
        for label, program in order:
            s = Server(program)
            try:
                for phase in args.phases.split(","):
                    alone, _, _ = PHASES[phase](s, args, 0)
                    during, a, a_slowest = PHASES[phase](s, args, 1)
                    flood = ", ".join("%s x%d" % kv for kv in sorted(a.items()))
                    if a_slowest is not None:
                        flood += ", the slowest in %.2f s" % a_slowest
                    print("%-6d %-10s %-7s %-38s %-38s %s" % (
                        r + 1, phase, label, summary(alone), summary(during), flood), flush=True)
            finally:
                s.stop()


if __name__ == "__main__":
    main()
