#!/usr/bin/env python3
"""The product CSV import and export at 100,000 products, on the real program.

Starts the desktop program from a temporary folder, imports a file of N new products (default
100,000) into its empty catalogue, exports the catalogue to a file and checks the file's line count
(the header plus one line per active product; the export holds at most 100,000), then imports N more
new products into the now full catalogue. Prints the time and rate of each step: the second import's
rate beside the first shows whether importing slows as the catalogue grows.

    python3 bench/csv_transfer.py [--build build] [--rows 100000]

The program is stopped by its process id and its folder removed.
"""
import argparse
import http.client
import json
import os
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "main"))
from migrate_to_cloud import Desktop  # noqa: E402

HEADER = "商品编码,商品名称,简称,规格,成本价,零售价,会员价,批发价,最低库存,最高库存\n"


def request(port, method, path, token, body=None, headers=None, to_file=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
    h = dict(headers or {})
    h["Authorization"] = "Bearer " + token
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    if to_file is None:
        return r.status, r.read()
    size = 0
    with open(to_file, "wb") as f:
        while True:
            chunk = r.read(1 << 16)
            if not chunk:
                break
            f.write(chunk)
            size += len(chunk)
    return r.status, size


def sign_in(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("POST", "/api/v1/auth/login", body=json.dumps({"username": "admin", "password": "admin123"}),
              headers={"Content-Type": "application/json"})
    return json.loads(c.getresponse().read())["data"]["access_token"]


def csv_file(first, n):
    lines = [HEADER]
    for i in range(first, first + n):
        lines.append("B%07d,批量商品 %d 号,简%d,500ml,5.50,9.90,9.50,8.00,1,100\n" % (i, i, i))
    return "".join(lines).encode()


def import_file(port, token, data):
    boundary = uuid.uuid4().hex
    body = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"products.csv\"\r\n"
             "Content-Type: text/csv\r\n\r\n" % boundary).encode() + data + ("\r\n--%s--\r\n" % boundary).encode())
    t = time.time()
    status, answer = request(port, "POST", "/api/v1/products/import", token, body=body,
                             headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
    secs = time.time() - t
    result = json.loads(answer)
    assert status == 200 and result["code"] == 0, answer[:500]
    return result["data"], secs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--rows", type=int, default=100000)
    args = ap.parse_args()
    d = Desktop(os.path.abspath(os.path.join(args.build, "morvel-desktop")))
    work = tempfile.mkdtemp(prefix="norla-csv-bench-")
    try:
        token = sign_in(d.port)
        rows = []
        data = csv_file(0, args.rows)
        first, secs = import_file(d.port, token, data)
        rows.append(("import %d rows into an empty catalogue" % args.rows, secs, first, len(data)))

        _, answer = request(d.port, "GET", "/api/v1/products?page=1&page_size=1", token)
        active = json.loads(answer)["data"]["total"]
        out = os.path.join(work, "export.csv")
        t = time.time()
        status, size = request(d.port, "GET", "/api/v1/products/export", token, to_file=out)
        export_secs = time.time() - t
        with open(out, "rb") as f:
            lines = sum(1 for _ in f)
        want = 1 + min(active, 100000)

        token = sign_in(d.port)
        data = csv_file(args.rows, args.rows)
        second, secs = import_file(d.port, token, data)
        rows.append(("import %d more into %d products" % (args.rows, args.rows), secs, second, len(data)))

        print("%-44s %8s %12s  %s" % ("step", "seconds", "rows/min", "result"))
        for name, secs, result, size in rows:
            print("%-44s %8.1f %12.0f  success %d, skipped %d, failed %d (file %.1f MiB)" % (
                name, secs, args.rows / secs * 60, result["success"], result["skipped"], result["failed"],
                size / 2**20))
        print("%-44s %8.1f %12s  HTTP %d, %.1f MiB, %d lines (want %d): %s" % (
            "export %d active products" % active, export_secs, "", status, size / 2**20, lines, want,
            "complete" if lines == want else "INCOMPLETE"))
        print("goal: each import under 60 s, the second at the first's rate; the export complete")
    finally:
        d.stop()
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        os.rmdir(work)


if __name__ == "__main__":
    main()
