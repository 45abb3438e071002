#!/usr/bin/env python3
"""Makes src/http/api_shapes.json, what the API description says each route answers, from real answers.

The test programs whose in-process servers answer API requests (norla_http_tests, norla_desktop_tests)
record every answer, every status included, when recording is on (tests/support/answer_recorder.cc):
a ctest run does so in build/api-answers/, and its test api_answers_check then holds every recorded
answer against the served API description with a JSON-schema validator. A route whose answers changed
(a new field, a value that may now be null, a new status, a new route) fails that check until this
file is refreshed. Refresh after a build, from the checkout's root:

    python3 tools/api_shapes.py build

which runs both programs with recording on (SQLite) and rewrites the file; review its diff like code.
`python3 tools/api_shapes.py --from build/api-answers src/http/api_shapes.json` makes it from the
recordings of the last ctest run instead (complete only when that run held all of those suites). Only
the SQLite answers are read: the MySQL runs are then checked against the same shapes, so an engine that
answers a number as a string fails instead of being merged away. Routes that only a test registers are
left out: the served description beside the recordings (doc.json) names the program's routes.

Per route ("METHOD pattern") the file keeps:
  answers   per status seen: {"data": shape} for the envelope with data ("data_optional": true when
            some answers of that status had none), {} for the envelope without data (and for an error
            envelope), {"body": shape} for a JSON answer that is not the envelope, {"file": true} for
            answers that are not JSON, {"empty": true} for answers without a body;
  produces  the content types seen;
  request   every field of the request records the route's binders take (the records' schemas as the
            program notes them while recording, "bound"), with the keys of the bodies sent that no
            binder names, loosened (others admitted); a key is required when every body the route took
            had it and every body without it was refused (the answer coverage suite sends each write
            body once without each of its keys); the route fuzz test's bodies are left out.

What a key may be is not taken from the recordings alone, since an answer nobody recorded must fit too.
The records (structs with a NORLA_FIELDS list, read from the sources) say it: core::ToJson writes every
field of a record, a Null* field as null when it is, a list as null when empty. An answer object whose
keys hold every key of a record is taken as that record (with keys some writers add): its record keys of
a non-null type are required, its Null* keys nullable and optional (a writer such as the audit log's
leaves them out when NULL), and each key gets the record's type where no value was recorded. Keys of no
record are never required (a writer of its own may leave them out) and nullable where they hold an
object (a nested row is null when there is none) or where a writer of theirs can write null: the
sources' `obj["key"] = value` and `{"key", value}` (outside the stores) are read, and a value that is a
null literal, a list written null when empty, or of a type that may be null (Null*, optional, a JSON value,
as the member or variable is declared) makes its key nullable, as does a key no writer names (a report
column); a null seen in a recording is kept too. Every list is nullable. An object lists its keys with
their merged shapes and admits no others; an array's items take the merge of every item seen. Objects
keyed by ids or dates (maps) state only the shape of their values. Numbers are always "number": JSON writes integral doubles without a fraction, so
a price of 10 and one of 10.5 are the same kind. A key seen with two different kinds gets no shape and
is reported. A route ending in a wildcard serves files: only the content types of its successful answers
are kept.
"""

import glob
import json
import os
import re
import subprocess
import sys
import tempfile

MAP_KEY = re.compile(r"^(-?\d+|\d{4}-\d{2}(-\d{2})?([ T].*)?)$")
ENVELOPE_KEYS = {"code", "message", "data", "request_id"}
# Tests whose request bodies are noise, not examples.
NOISE_TESTS = ("RouteFuzz.",)
# The answer coverage case that sends each write body whole and without each of its keys in turn.
PROBE_TEST = "AnswerCoverage.WriteRoutesWithWholeAndPartialBodies"


ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

# C++ member type -> (JSON schema of its value as core::ToJson writes it, can it be null).
SCALARS = {
    "int64_t": ("string", False), "NullInt64": ("string", True), "NullString": ("string", True),
    "std::string": ("string", False), "NullFloat64": ("number", True), "FlexInt64": ("number", False),
    "NumInt64": ("number", False), "bool": ("boolean", False), "ObjectNullInt64": ("string", True),
}
NUMBERS = {"int", "double", "float", "long", "long long", "int32_t", "int16_t", "int8_t", "uint32_t",
           "uint16_t", "uint8_t", "uint64_t", "size_t", "short", "unsigned"}


def member_shape(cpp_type):
    """The (schema, nullable) core::ToJson gives a member of this type; None when it is not known."""
    t = re.sub(r"\b(core|norla|model|const)::|\bconst\b", "", cpp_type).strip()
    vec = re.fullmatch(r"std::vector<(.+)>", t)
    if vec:
        inner = member_shape(vec.group(1))
        return ({"type": "array", "items": inner[0] if inner else {}}, True)
    if t in SCALARS:
        k, nullable = SCALARS[t]
        return ({"type": k}, nullable)
    if t in NUMBERS:
        return ({"type": "number"}, False)
    return None


def read_record_types(root=ROOT):
    """{struct name: {json key: (schema, nullable)}} of every record with a field list in the sources."""
    records = {}
    for path in glob.glob(os.path.join(root, "src", "**", "*.h"), recursive=True) + \
            glob.glob(os.path.join(root, "src", "**", "*.cc"), recursive=True):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if "NORLA_FIELDS(" not in text:
            continue
        code = re.sub(r"//[^\n]*", "", text).replace("\\\n", " ")
        # Field lists shared through a macro of their own (#define NAME a, b, c).
        lists = dict(re.findall(r"#define\s+(\w+)[ \t]+([\w, \t]+)$", code, re.M))
        for m in re.finditer(r"NORLA_FIELDS\(\s*(\w+)\s*,([^)]*)\)", code):
            name, fields = m.group(1), []
            for f in m.group(2).split(","):
                f = f.strip()
                fields += [x.strip() for x in lists[f].split(",")] if f in lists else [f] if f else []
            body = struct_body(code, name, m.start())
            if body is None or not all(re.fullmatch(r"\w+", f) for f in fields):
                continue
            hidden = set()
            h = re.search(r"kJsonHidden\[\]\s*=\s*\{([^}]*)\}", body)
            if h:
                hidden = set(re.findall(r'"(\w+)"', h.group(1)))
            types = {}
            base = re.search(r"\b(?:struct|class)\s+" + name + r"\s*:\s*(?:public\s+)?([\w:]+)\s*\{", code)
            if base:
                body += struct_body(code, base.group(1).split("::")[-1], m.start()) or ""
            for decl in re.finditer(r"^\s*([\w:<>]+(?:<[\w:<>, ]+>)?)\s+(\w+(?:\s*,\s*\w+)*)\s*(?:=[^;]*|\{[^;]*\})?;",
                                    body, re.M):
                for member in decl.group(2).split(","):
                    types[member.strip()] = decl.group(1)
            shapes = {}
            for field in fields:
                if field in hidden:
                    continue
                shapes[field] = member_shape(types[field]) if field in types else None
            records[name] = shapes
    return records


def struct_body(code, name, before):
    """The text between the braces of `struct name {...}` last defined before `before`."""
    starts = [m for m in re.finditer(r"\b(?:struct|class)\s+" + name + r"\b[^;{]*\{", code[:before])]
    if not starts:
        return None
    i = starts[-1].end()
    depth = 1
    j = i
    while depth and j < len(code):
        depth += {"{": 1, "}": -1}.get(code[j], 0)
        j += 1
    return code[i:j - 1]


# What a writer puts under a key can be null when its value is one of these (a null literal, a list written
# null when empty, a Null* value) or of one of these types (Null*, optional, a JSON value of its own).
NULL_VALUE = re.compile(r"^(nullptr|(core::)?Json\(\)|std::nullopt)$"
                        r"|[?:]\s*(nullptr|(core::)?Json\((nullptr)?\))\s*(:|$)"
                        r"|JsonListOrNull|\bNull(String|Int64|Float64)\(")
NULL_TYPE = re.compile(r"\bNull(String|Int64|Float64)\b|ObjectNullInt64|std::optional<|\b(core::)?Json\b|ordered_json")
MEMBER_DECL = re.compile(r"^\s*((?:const\s+)?[\w:]+(?:<[\w:<>, ]+>)?)\s+(\w+(?:\s*,\s*\w+)*)\s*(?:=[^;]*|\{[^;]*\})?;",
                         re.M)
# Where answers are written as `obj["key"] = value;` or `{"key", value}`. The stores and the database
# layer write statement parameters that way, and the API description its schemas: they are not read.
WRITE_SITES = (re.compile(r'\["(\w+)"\]\s*=\s*([^;]+);'), re.compile(r'\{\s*"(\w+)"\s*,\s*([^{}]*?)\s*\}'))
NOT_WRITERS = (os.path.join("src", "repo"), os.path.join("src", "db"), os.path.join("src", "http", "swagger.cc"),
               os.path.join("src", "http", "request_schema.h"))


def read_writers(root=ROOT):
    """{key: can it be null} for every key the sources write into a JSON object by name, from the value
    each writer puts there: a null literal, a list written null when empty, or a value whose declared
    type (of the member or the variable, as the sources declare it) may be null. A writer whose value's
    type cannot be told is taken as writing what its member's name has in any struct that declares it."""
    files = []
    for path in glob.glob(os.path.join(root, "src", "**", "*.h"), recursive=True) + \
            glob.glob(os.path.join(root, "src", "**", "*.cc"), recursive=True):
        with open(path, encoding="utf-8") as f:
            files.append((path, re.sub(r"//[^\n]*", "", f.read())))
    members = {}  # struct name -> {member: type}
    for _, code in files:
        for m in re.finditer(r"\b(?:struct|class)\s+(\w+)\s*(?::[^;{]*)?\{", code):
            body = struct_body(code, m.group(1), m.end() + 1) or ""
            fields = members.setdefault(m.group(1), {})
            for decl in MEMBER_DECL.finditer(body):
                for name in decl.group(2).split(","):
                    fields[name.strip()] = decl.group(1)
    any_struct = {}
    for fields in members.values():
        for name, t in fields.items():
            any_struct.setdefault(name, set()).add(t)

    def declared(name, code):
        found = re.findall(r"((?:const\s+)?[\w:]+(?:<[\w:<>, ]+>)?)\s*[&*]?\s+" + re.escape(name) + r"\b\s*[=;{(),]",
                           code)
        return [t for t in found if t not in ("return", "auto", "const", "else")]

    def can_be_null(value, code):
        v = value.strip()
        moved = re.fullmatch(r"std::move\((.*)\)", v)
        if moved:
            v = moved.group(1).strip()
        if NULL_VALUE.search(v):
            return True
        if v.endswith(".value"):  # the value inside a Null* field, read when it holds one
            return False
        member = re.fullmatch(r"\*?(\w+)(?:\.|->)(\w+)", v)
        if member:
            var, name = member.groups()
            for t in declared(var, code):
                t = re.sub(r"\bconst\b|[&*]", "", t).strip()
                held = re.fullmatch(r"(?:std::)?(?:shared_ptr|unique_ptr|optional|Result)<(.+)>", t.split("::", 1)[-1])
                t = (held.group(1) if held else t).split("::")[-1]
                if name in members.get(t, {}):
                    return bool(NULL_TYPE.search(members[t][name]))
        tail = re.search(r"(?:\.|->)(\w+)$", v)
        if tail:
            return any(NULL_TYPE.search(t) for t in any_struct.get(tail.group(1), ()))
        if re.fullmatch(r"\w+", v) and not re.fullmatch(r"\d+|true|false", v):
            return any(NULL_TYPE.search(t) for t in declared(v, code))
        return False

    writers = {}
    for path, code in files:
        if os.path.relpath(path, root).startswith(NOT_WRITERS):
            continue
        for site in WRITE_SITES:
            for m in site.finditer(code):
                writers[m.group(1)] = writers.get(m.group(1), False) or can_be_null(m.group(2), code)
    return writers


RECORDS = None
WRITERS = None


def may_write_null(key):
    """Whether a key of no record can be null as its writers write it; a key no writer names (a report
    column, a table's name) can."""
    global WRITERS
    if WRITERS is None:
        WRITERS = read_writers()
    return WRITERS.get(key, True)


def record_of(keys):
    """The shapes of the largest record whose keys are all among `keys` (at least two), or None."""
    global RECORDS
    if RECORDS is None:
        RECORDS = read_record_types()
    best = None
    for name, shapes in RECORDS.items():
        if len(shapes) >= 2 and set(shapes) <= keys and (best is None or len(shapes) > len(best)):
            best = shapes
    return best


def kind(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "boolean"
    if isinstance(v, (int, float)):
        return "number"
    if isinstance(v, str):
        return "string"
    if isinstance(v, list):
        return "array"
    return "object"


def merge(values, where, warnings):
    kinds = {kind(v) for v in values}
    nullable = "null" in kinds
    kinds.discard("null")
    if not kinds:
        return {}
    if len(kinds) > 1:
        warnings.append(f"{where}: seen as {', '.join(sorted(kinds))}")
        return {}
    k = kinds.pop()
    present = [v for v in values if v is not None]
    if k == "array":
        items = [i for v in present for i in v]
        schema = {"type": "array", "items": merge(items, where + "[]", warnings)}
    elif k == "object":
        keys = sorted({key for v in present for key in v})
        if not keys:
            schema = {"type": "object"}
        elif all(MAP_KEY.match(key) for key in keys):
            inner = [v[key] for v in present for key in v]
            schema = {"type": "object", "additionalProperties": merge(inner, where + "{}", warnings)}
        else:
            props = {key: merge([v[key] for v in present if key in v], f"{where}.{key}", warnings) for key in keys}
            record = record_of(set(keys)) or {}
            required = []
            for key in keys:
                shape = record.get(key)
                if shape is None:
                    # Not a record's key: a row its writer nests is null when there is none, and a value
                    # is null where its writers can write null.
                    if props[key].get("type") == "object" or may_write_null(key):
                        props[key]["x-nullable"] = True
                    continue
                typed, nullable = shape
                if nullable:
                    props[key]["x-nullable"] = True
                elif all(key in v for v in present):
                    required.append(key)
                if "type" not in props[key] and "type" in typed:
                    props[key] = dict(typed, **{k: v for k, v in props[key].items() if k == "x-nullable"})
            schema = {"type": "object", "properties": props, "additionalProperties": False}
            if required:
                schema["required"] = required
    else:
        schema = {"type": k}
    # Lists are written null when empty (core::JsonListOrNull) unless a writer says otherwise.
    if nullable or k == "array":
        schema["x-nullable"] = True
    return schema


def loosen(schema):
    schema.pop("required", None)
    if schema.get("additionalProperties") is False:
        del schema["additionalProperties"]
    for inner in list(schema.get("properties", {}).values()) + [schema.get("items"), schema.get("additionalProperties")]:
        if isinstance(inner, dict):
            loosen(inner)
    return schema


def is_envelope(body):
    return (isinstance(body, dict) and isinstance(body.get("code"), int) and not isinstance(body["code"], bool)
            and isinstance(body.get("message"), str) and set(body) <= ENVELOPE_KEYS)


def media_type(content_type):
    return content_type.split(";")[0].strip().lower()


def answer_entry(status, records, where, warnings, files):
    """What one route says for one status, from the records of its answers with that status."""
    if status in (204, 304) or all(not r.get("type") and not r.get("size") for r in records):
        return {"empty": True}
    if (not files and status < 400 and all(media_type(r.get("type", "")) == "application/json" for r in records)
            and all("body" not in r and not r.get("text") for r in records)):
        # A JSON answer streamed from a file (the migration export's interchange document): the envelope,
        # its data an object the recordings do not hold.
        return {"data": {"type": "object", "description": "streamed: not recorded"}}
    if (files and status < 400) or any("body" not in r for r in records):
        return {"file": True}
    bodies = [r["body"] for r in records]
    if all(is_envelope(b) for b in bodies):
        with_data = [b["data"] for b in bodies if "data" in b]
        if not with_data:
            return {}
        entry = {"data": merge(with_data, where, warnings)}
        if len(with_data) < len(bodies):
            entry["data_optional"] = True
        return entry
    return {"body": merge(bodies, where, warnings)}


def swagger_path(pattern):
    return re.sub(r"/[:*]([^/]+)", r"/{\1}", pattern)


def described_routes(folder):
    """The operations of the served description beside the recordings ("GET /a/{id}"), or None."""
    path = os.path.join(folder, "doc.json")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    return {f"{method.upper()} {p}" for p, ops in doc.get("paths", {}).items() for method in ops}


def read_records(folder):
    """The SQLite answers of the program's own routes (not of routes that only a test registers)."""
    described = described_routes(folder)
    if described is None:
        print("no doc.json beside the recordings: routes that only tests register are kept too", file=sys.stderr)
    records = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".jsonl"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    rec = json.loads(line)
                    if rec.get("engine", "sqlite") != "sqlite" or not rec.get("pattern"):
                        continue
                    if described is None or f"{rec['method']} {swagger_path(rec['pattern'])}" in described:
                        records.append(rec)
    return records


def refused_as_bad_request(rec):
    """Refused as a request that breaks a rule of its own (10001), not for the state of the data."""
    body = rec.get("body")
    return rec["status"] == 400 and isinstance(body, dict) and body.get("code") == 10001


def request_shape(recs, route, warnings):
    """What the route's request body may hold: the fields of the records its binders take, the keys of
    the bodies it took that no binder names, and which keys it cannot do without."""
    # The fields a binder takes are the route's whoever sent the body; the bodies themselves are
    # examples only when they come from a test that sends real ones.
    bound = [b for r in recs for b in r.get("bound", []) if b.get("type") == "object"]
    recs = [r for r in recs if not r.get("test", "").startswith(NOISE_TESTS)]
    taken = [r["request"] for r in recs if "request" in r and 200 <= r["status"] < 300]
    if not taken and not bound:
        return None
    schema = loosen(merge(taken, route + " (request)", warnings)) if taken else {"type": "object"}
    props = schema.setdefault("properties", {})
    for b in bound:
        props.update(b.get("properties", {}))
    schema.pop("x-nullable", None)
    # A key is required when the probes sent the body without it and every such body was refused, while
    # every body the route took carried it.
    probes = [r for r in recs if "request" in r and r.get("test") == PROBE_TEST]
    required = []
    for key in sorted(props):
        without = [r for r in probes if r["request"].get(key) is None]
        if (taken and without and all(refused_as_bad_request(r) for r in without)
                and all(t.get(key) is not None for t in taken)):
            required.append(key)
    if required:
        schema["required"] = required
    return schema


def make_shapes(records):
    by_route = {}
    for rec in records:
        by_route.setdefault(rec["method"] + " " + rec["pattern"], []).append(rec)
    warnings = []
    routes = {}
    for route, recs in sorted(by_route.items()):
        files = route.rsplit("/", 1)[-1].startswith("*")
        by_status = {}
        for rec in recs:
            by_status.setdefault(rec["status"], []).append(rec)
        entry = {
            "answers": {str(status): answer_entry(status, rs, f"{route} {status}", warnings, files)
                        for status, rs in sorted(by_status.items())},
            "produces": sorted({media_type(r["type"]) for r in recs if r.get("type")}),
        }
        request = request_shape(recs, route, warnings)
        if request:
            entry["request"] = request
        routes[route] = entry
    return routes, warnings


def record(build_dir, folder):
    """Runs the suites that record answers, on SQLite, into `folder`, with the served description."""
    # The route table test also writes the served description there, which names the program's routes.
    env = dict(os.environ, NORLA_API_ANSWERS=folder, NORLA_SWAGGER_OUT=os.path.join(folder, "doc.json"),
               TZ=os.environ.get("TZ", "Asia/Shanghai"))
    env.pop("NORLA_TEST_DRIVER", None)
    runs = [
        [os.path.join(build_dir, "tests", "norla_http_tests")],
        # The desktop program's own routes and its route table; the window tests run the real program,
        # which records nothing.
        [os.path.join(build_dir, "tests", "norla_desktop_tests"), "--gtest_filter=WindowBridge*:RouteTable*"],
    ]
    for cmd in runs:
        print("recording:", " ".join(cmd), file=sys.stderr)
        with tempfile.TemporaryFile(mode="w+", encoding="utf-8", errors="replace") as log:
            done = subprocess.run(cmd, env=env, stdout=log, stderr=subprocess.STDOUT)
            if done.returncode != 0:
                log.seek(0)
                failed = [line.rstrip() for line in log if line.startswith("[  FAILED  ]")]
                sys.exit("\n".join(failed) + f"\n{cmd[0]} failed (exit {done.returncode}): "
                         "a failing suite is no sound record of the answers")


def main():
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "--from":
        folder, out = args[1], args[2]
        routes, warnings = make_shapes(read_records(folder))
    elif len(args) == 1:
        out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "http", "api_shapes.json")
        with tempfile.TemporaryDirectory(prefix="norla-answers-") as folder:
            record(args[0], folder)
            routes, warnings = make_shapes(read_records(folder))
    else:
        sys.exit("usage: api_shapes.py <build folder>  |  api_shapes.py --from <recordings folder> <shapes file>")
    with open(out, "w", encoding="utf-8") as f:
        json.dump({"routes": routes}, f, ensure_ascii=False, indent=1, sort_keys=True)
        f.write("\n")
    for w in warnings:
        print("mixed kinds, left without a shape:", w, file=sys.stderr)
    answers = sum(len(r["answers"]) for r in routes.values())
    print(f"{len(routes)} routes with {answers} recorded statuses, "
          f"{sum(1 for r in routes.values() if 'request' in r)} with a request shape")


if __name__ == "__main__":
    main()
