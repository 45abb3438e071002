#!/usr/bin/env python3
"""Makes src/http/api_shapes.json, the answer shapes the API description states, from real answers.

The in-process API test server (tests/support/api_server.h) writes the `data` of every successful answer
(with the JSON body that was sent), keyed by method and route pattern, when NORLA_SHAPES_RECORD names a
folder; in every other run it holds each such answer against the shape stated here and fails the test on
a difference. The request bodies become the description's body parameters, loosened (no key is required
and other keys are admitted, since the suites send only some of the optional fields); they are not checked. To refresh the file
after answers changed on purpose (from the checkout's root, after a build):

    rm -rf /tmp/norla-shapes && mkdir /tmp/norla-shapes
    NORLA_SHAPES_RECORD=/tmp/norla-shapes TZ=Asia/Shanghai build/tests/norla_http_tests
    python3 tools/api_shapes.py /tmp/norla-shapes src/http/api_shapes.json

Record on SQLite only: the MySQL runs of the suites are then checked against the same shapes, so an
engine that answers a number as a string shows up as a failure instead of being merged away.

Merging: an object lists its keys with their merged shapes and admits no others; a key missing from some
answers is not required; a value seen as null and as something else is nullable; an array's items take
the merge of every item seen. Objects keyed by ids or dates (maps) state only the shape of their values.
Numbers are always "number": JSON writes integral doubles without a fraction, so a price of 10 and one of
10.5 are the same kind. A key seen with two different kinds gets no shape and is reported.
"""

import json
import os
import re
import sys

MAP_KEY = re.compile(r"^(-?\d+|\d{4}-\d{2}(-\d{2})?([ T].*)?)$")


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
            required = [key for key in keys if all(key in v for v in present)]
            schema = {"type": "object", "properties": props, "additionalProperties": False}
            if required:
                schema["required"] = required
    else:
        schema = {"type": k}
    if nullable:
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


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: api_shapes.py <recordings folder> <shapes file>")
    folder, out = sys.argv[1], sys.argv[2]
    answers = {}
    requests = {}
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".jsonl"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    rec = json.loads(line)
                    answers.setdefault(rec["route"], []).append(rec["data"])
                    if "request" in rec:
                        requests.setdefault(rec["route"], []).append(rec["request"])
    warnings = []
    shapes = {route: merge(values, route, warnings) for route, values in sorted(answers.items())}
    bodies = {route: loosen(merge(values, route + " (request)", warnings)) for route, values in sorted(requests.items())}
    with open(out, "w", encoding="utf-8") as f:
        json.dump({"shapes": shapes, "requests": bodies}, f, ensure_ascii=False, indent=1, sort_keys=True)
        f.write("\n")
    for w in warnings:
        print("mixed kinds, left without a shape:", w, file=sys.stderr)
    gets = sum(1 for route in shapes if route.startswith("GET "))
    print(f"{len(shapes)} routes with an answer shape ({gets} GET), {len(bodies)} with a request shape, "
          f"from {sum(map(len, answers.values()))} answers")


if __name__ == "__main__":
    main()
