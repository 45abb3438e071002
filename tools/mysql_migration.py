#!/usr/bin/env python3
"""Drafts the MySQL form of a SQLite migration file (migrations/sqlite -> migrations/mysql).

The output is a starting point that a developer reviews: column types follow the MySQL store
conventions (BIGINT identifiers, DOUBLE amounts and quantities (SQLite's REAL), DATETIME stamps, VARCHAR for texts that
are keyed or indexed, TEXT otherwise). Texts compare byte for byte (utf8mb4_nopad_bin: case and
trailing blanks count, as on SQLite), and updated_at changes only where a statement sets it, as on
SQLite, seeds become INSERT IGNORE, and SQLite functions are replaced by
their MySQL forms. Statements it cannot translate are left as they are for the reviewer.

    python3 tools/mysql_migration.py migrations/sqlite/000030_x.up.sql > migrations/mysql/000030_x.up.sql
"""
import re
import sys

MONEY = re.compile(r"(amount|balance|total|paid|fee|money|debt|credit_limit|deposit|change|income|expense)", re.I)
STAMP = re.compile(r"(_at|_time)$")
DATE = re.compile(r"(_date|_day)$")


def split_statements(text):
    return text.split(";")


def indexed_columns(text):
    cols = set()
    for m in re.finditer(r"(?:INDEX[^(]*ON\s+\w+\s*|UNIQUE\s*|PRIMARY KEY\s*)\(([^)]*)\)", text, re.I):
        for c in m.group(1).split(","):
            cols.add(c.strip().split()[0].lower())
    return cols


def column_type(name, sqlite_type, keyed, is_pk):
    t = sqlite_type.upper()
    if t == "INTEGER":
        return "BIGINT"
    if t == "REAL":
        # The same binary doubles as SQLite's REAL, so sums, comparisons and averages come out alike.
        return "DOUBLE"
    if t == "TEXT":
        if name.endswith("_at") or name in ("last_login",):
            return "DATETIME"
        if name.endswith("_time"):
            return "VARCHAR(32)"  # a text, as on SQLite: some hold a time of day, some a local stamp
        if DATE.search(name):
            return "VARCHAR(32)"  # a text, as on SQLite: some hold a date, some a stamp
        if keyed or is_pk:
            return "VARCHAR(191)"
        return "TEXT" if re.search(r"(remark|description|content|note|changelog|payload|detail|data|stack|url|address|config_value|body|message|images|extra|json|token)", name) else "VARCHAR(255)"
    if t == "BLOB":
        return "LONGBLOB"
    return t


def convert_create(stmt, keyed):
    lines = stmt.split("\n")
    out = []
    for line in lines:
        m = re.match(r"^(\s*)(\w+)(\s+)(INTEGER|TEXT|REAL|BLOB)\b(.*)$", line)
        if m and m.group(2).upper() not in ("PRIMARY", "UNIQUE", "FOREIGN", "CHECK", "CONSTRAINT"):
            indent, name, sp, typ, rest = m.groups()
            is_pk = "PRIMARY KEY" in rest.upper()
            mt = column_type(name, typ, name.lower() in keyed, is_pk)
            rest = rest.replace("AUTOINCREMENT", "AUTO_INCREMENT")
            if is_pk and "NOT NULL" not in rest.upper():
                rest = rest.replace("PRIMARY KEY", "NOT NULL PRIMARY KEY")
            if mt == "DATETIME":
                rest = re.sub(r"DEFAULT \(datetime\('now'(,'localtime')?\)\)", "DEFAULT CURRENT_TIMESTAMP", rest)
                rest = re.sub(r"DEFAULT ''", "", rest)
            if mt == "TEXT" and "DEFAULT" in rest.upper():
                rest = re.sub(r"DEFAULT ('[^']*')", r"DEFAULT (\1)", rest)
            if mt == "DATE" and "DEFAULT ''" in rest:
                mt = "VARCHAR(32)"
            line = indent + name + sp + mt + rest
        out.append(line)
    s = "\n".join(out)
    s = re.sub(r"\)\s*$", ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin", s.rstrip())
    return s


def convert(text):
    keyed = indexed_columns(text)
    out = []
    for stmt in split_statements(text):
        s = stmt
        body = "\n".join(l for l in s.split("\n") if l.strip() and not l.strip().startswith("--"))
        if re.match(r"\s*CREATE TABLE", body, re.I):
            s = convert_create(s, keyed)
        m = re.search(r"(ALTER TABLE \w+ ADD COLUMN )(\w+) (INTEGER|TEXT|REAL)\b", s)
        if m:
            mt = column_type(m.group(2), m.group(3), m.group(2).lower() in keyed, False)
            if mt == "TEXT" and "DEFAULT" in s[m.end():]:
                s = s[:m.end()] + re.sub(r"DEFAULT ('[^']*')", r"DEFAULT (\1)", s[m.end():])
            s = s[:m.start()] + m.group(1) + m.group(2) + " " + mt + s[m.end():]
        s = s.replace("INSERT OR IGNORE INTO", "INSERT IGNORE INTO")
        s = s.replace("datetime('now','localtime')", "NOW()").replace("datetime('now')", "NOW()")
        s = re.sub(r"printf\('%06d',\s*([^)]*)\)", r"LPAD(\1, 6, '0')", s)
        out.append(s)
    return ";".join(out)


if __name__ == "__main__":
    sys.stdout.write(convert(open(sys.argv[1], encoding="utf-8").read()))
