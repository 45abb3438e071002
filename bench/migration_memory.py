#!/usr/bin/env python3
"""Peak memory of the export, backup, restore and import of a large tenant.

Starts the real desktop program from a temporary folder, writes N products (default 100,000) with a
barcode and a stock row each straight into its SQLite file, then downloads the migration document
and the gzip backup, restores the backup into a second fresh program and imports the document into a
third, reading each program's VmRSS before and VmHWM (its peak resident memory) after every step.

    python3 bench/migration_memory.py --desktop build/morvel-desktop [--products 100000]

Every program started here is stopped by its process id and its folder removed.
"""
import argparse
import http.client
import json
import os
import sqlite3
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "main"))
from migrate_to_cloud import Desktop  # noqa: E402


def mem(pid):
    out = {}
    for line in open("/proc/%d/status" % pid):
        k, _, v = line.partition(":")
        if k in ("VmRSS", "VmHWM"):
            out[k] = int(v.split()[0]) // 1024  # MiB
    return out


def request(port, method, path, token=None, body=None, headers=None, to_file=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=1800)
    h = dict(headers or {})
    if token:
        h["Authorization"] = "Bearer " + token
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    if to_file:
        with open(to_file, "wb") as f:
            while True:
                chunk = r.read(1 << 20)
                if not chunk:
                    break
                f.write(chunk)
        return r.status, None
    return r.status, r.read()


def sign_in(port):
    _, body = request(port, "POST", "/api/v1/auth/login", body=json.dumps({"username": "admin", "password": "admin123"}),
                      headers={"Content-Type": "application/json"})
    return json.loads(body)["data"]["access_token"]


def fill(dbfile, n):
    con = sqlite3.connect(dbfile, timeout=60)
    base = 10**12
    with con:
        con.executemany(
            "INSERT INTO md_product (id, tenant_id, product_code, product_name, unit_id, retail_price, cost_price, "
            "pinyin_name, spec) VALUES (?, 1, ?, ?, 1, 9.9, 5.5, ?, ?)",
            ((base + i, "B%07d" % i, "批量商品 %d 号 500ml" % i, "plsp%d" % i, "500ml/瓶") for i in range(n)))
        con.executemany("INSERT INTO md_barcode (id, tenant_id, product_id, barcode) VALUES (?, 1, ?, ?)",
                        ((2 * base + i, base + i, "69%011d" % i) for i in range(n)))
        con.executemany("INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty, avg_cost) "
                        "VALUES (?, 1, 1, ?, 100, 5.5)", ((3 * base + i, base + i) for i in range(n)))
    con.close()


def multipart(field, filename, data):
    boundary = uuid.uuid4().hex
    head = ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
            "Content-Type: application/gzip\r\n\r\n" % (boundary, field, filename)).encode()
    tail = ("\r\n--%s--\r\n" % boundary).encode()
    return head + data + tail, "multipart/form-data; boundary=" + boundary


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--desktop", required=True)
    ap.add_argument("--products", type=int, default=100000)
    args = ap.parse_args()
    program = os.path.abspath(args.desktop)
    work = tempfile.mkdtemp(prefix="norla-migrate-bench-")
    programs = []
    rows = []

    def step(name, d, fn):
        before = mem(d.proc.pid)
        t = time.time()
        result = fn()
        after = mem(d.proc.pid)
        rows.append((name, before["VmRSS"], after["VmHWM"], time.time() - t))
        return result

    try:
        a = Desktop(program)
        programs.append(a)
        token = sign_in(a.port)
        fill(os.path.join(a.dir, "data", "norla.db"), args.products)
        doc_file = os.path.join(work, "export.json")
        gz_file = os.path.join(work, "backup.json.gz")
        status, _ = step("export (GET /migrate/export)", a,
                         lambda: request(a.port, "GET", "/api/v1/migrate/export", token, to_file=doc_file))
        assert status == 200, status
        status, _ = step("backup (GET /backup/export)", a,
                         lambda: request(a.port, "GET", "/api/v1/backup/export", token, to_file=gz_file))
        assert status == 200, status

        b = Desktop(program)
        programs.append(b)
        tb = sign_in(b.port)
        body, ctype = multipart("file", "backup.json.gz", open(gz_file, "rb").read())
        status, answer = step("restore (POST /backup/restore)", b,
                              lambda: request(b.port, "POST", "/api/v1/backup/restore", tb, body=body,
                                              headers={"Content-Type": ctype}))
        restored = json.loads(answer)
        assert restored["code"] == 0, restored
        del body

        c = Desktop(program)
        programs.append(c)
        tc = sign_in(c.port)
        # The envelope's data member is the document: strip the envelope into a file and post it.
        with open(doc_file, "rb") as f:
            raw = f.read()
        doc = raw[raw.index(b'"data":') + 7: raw.rindex(b',"request_id"')]
        del raw
        status, answer = step("import (POST /migrate/import)", c,
                              lambda: request(c.port, "POST", "/api/v1/migrate/import", tc, body=doc,
                                              headers={"Content-Type": "application/json"}))
        imported = json.loads(answer)
        assert imported["code"] == 0, imported

        print("products: %d   document: %.1f MiB   backup file: %.1f MiB" % (
            args.products, os.path.getsize(doc_file) / 2**20, os.path.getsize(gz_file) / 2**20))
        print("restored products: %s, imported products: %s" % (restored["data"]["products"],
                                                              imported["data"]["products"]))
        print("%-34s %12s %14s %9s" % ("step", "RSS before", "peak (VmHWM)", "seconds"))
        for name, before, peak, secs in rows:
            print("%-34s %9d MiB %11d MiB %9.1f" % (name, before, peak, secs))
    finally:
        for p in programs:
            p.stop()
        import shutil
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
