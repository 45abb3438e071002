// Holds every recorded answer of the API suites (tests/support/answer_recorder.cc) against the served
// API description with a standard JSON-schema validator (ajv, from the front-end's packages). The
// Swagger 2.0 schemas are turned into JSON Schema (draft-07): x-nullable becomes a "null" type, refs
// point into the document, "file" answers are not read. An answer fails when its route or status is
// not described, its content type is not among the operation's, or its body does not fit the schema; a
// request fails when a field of a record its route bound the body into ("bound") is missing from the
// route's documented request body.
//
//   node check_answers.mjs <doc.json> <recordings folder> <web folder>
//
// A failure is usually a changed answer: refresh the description's recorded answers with
// `python3 tools/api_shapes.py build` and review the diff of src/http/api_shapes.json.

import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const [docFile, folder, webDir] = process.argv.slice(2);
if (!docFile || !folder || !webDir) {
  console.error("usage: check_answers.mjs <doc.json> <recordings folder> <web folder>");
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(webDir), "package.json"));
const AjvModule = require("ajv");
const Ajv = AjvModule.default ?? AjvModule;

const doc = JSON.parse(fs.readFileSync(docFile, "utf8"));
const DOC_ID = "norla-api";

// A Swagger 2.0 schema object as JSON Schema draft-07.
function convert(schema) {
  if (schema === null || typeof schema !== "object" || Array.isArray(schema)) return schema;
  const out = {};
  for (const [key, value] of Object.entries(schema)) {
    if (key.startsWith("x-")) continue;
    if (key === "properties") {
      out.properties = Object.fromEntries(Object.entries(value).map(([k, v]) => [k, convert(v)]));
    } else if (key === "items" || (key === "additionalProperties" && typeof value === "object")) {
      out[key] = convert(value);
    } else if (key === "allOf") {
      out.allOf = value.map(convert);
    } else if (key === "$ref") {
      out.$ref = value.replace(/^#\/definitions\//, `${DOC_ID}#/definitions/`);
    } else if (key === "type" && value === "file") {
      // a file: no JSON to check
    } else {
      out[key] = value;
    }
  }
  if (schema["x-nullable"] === true) {
    if (typeof out.type === "string") return { ...out, type: [out.type, "null"] };
    if (out.$ref) return { anyOf: [out, { type: "null" }] };
  }
  return out;
}

const ajv = new Ajv({ allErrors: false, strict: false });
ajv.addSchema({
  $id: DOC_ID,
  definitions: Object.fromEntries(Object.entries(doc.definitions ?? {}).map(([k, v]) => [k, convert(v)])),
});

// "/api/v1/products/:id" -> "/api/v1/products/{id}", as the document writes paths.
const swaggerPath = (pattern) =>
  pattern.replace(/\/[:*]([^/]+)/g, (_, name) => `/{${name}}`);
const mediaType = (type) => (type ?? "").split(";")[0].trim().toLowerCase();

function resolveResponse(response) {
  if (response?.$ref?.startsWith("#/responses/")) return doc.responses?.[response.$ref.slice(12)];
  return response;
}

const validators = new Map();
function validatorFor(key, schema) {
  if (!validators.has(key)) validators.set(key, ajv.compile(convert(schema)));
  return validators.get(key);
}

const failures = new Map(); // "what" -> {count, example}
function fail(what, rec, detail) {
  const f = failures.get(what) ?? { count: 0, example: "" };
  f.count += 1;
  if (!f.example)
    f.example = `${rec.test ?? "?"} [${rec.engine}] ${rec.method} ${rec.path} -> ${rec.status}: ${detail}`;
  failures.set(what, f);
}

// Checks one answer against one response object of the document.
function checkAgainst(rec, response, key, produces) {
  const type = mediaType(rec.type);
  if (type && produces && !produces.includes(type)) {
    fail(`${key}: content type ${type} not described`, rec, `produces ${produces.join(", ")}`);
    return;
  }
  const schema = response.schema;
  if (!schema) {
    if (rec.size && rec.method !== "HEAD") fail(`${key}: a body where none is described`, rec, rec.type);
    return;
  }
  if (schema.type === "file") return;
  // A JSON answer streamed from a file reaches the recorder without its body.
  const streamed = type === "application/json" && rec.size === 0;
  if (rec.text !== undefined && !(streamed && rec.text === "")) {
    fail(`${key}: body is not JSON`, rec, rec.text.slice(0, 200));
    return;
  }
  if (!("body" in rec)) {
    if (rec.method !== "HEAD" && !streamed) fail(`${key}: a JSON answer is described, got ${type || "nothing"}`, rec, "");
    return;
  }
  const validate = validatorFor(key, schema);
  if (!validate(rec.body)) {
    const e = validate.errors[0];
    fail(`${key}: ${e.instancePath || "(body)"} ${e.message}`, rec, JSON.stringify(e.params));
  }
}

const deref = (schema) =>
  schema?.$ref?.startsWith("#/definitions/") ? doc.definitions?.[schema.$ref.slice(14)] : schema;

// Every field of a request record the route bound is named by its documented request body, at every
// depth (the items of lists, the fields of records within).
function missingFields(documented, bound, at) {
  documented = deref(documented);
  if (bound?.type === "array" && bound.items) return missingFields(documented?.items, bound.items, `${at}[]`);
  if (bound?.type !== "object" || !bound.properties) return [];
  const props = documented?.properties ?? {};
  const prefix = at ? `${at}.` : "";
  return Object.entries(bound.properties).flatMap(([name, inner]) =>
    name in props ? missingFields(props[name], inner, prefix + name) : [prefix + name],
  );
}

function checkBound(rec, key, op, bound) {
  counts.bound += 1;
  const param = (op.parameters ?? []).find((p) => p.in === "body");
  const missing = missingFields(param?.schema, bound, "");
  if (missing.length > 0)
    fail(`${key}: request fields its binder takes are not documented`, rec, missing.join(", "));
}

const counts = { bound: 0, checked: 0, sqlite: 0, mysql: 0, unmatched: 0, outside: 0, testOnly: 0 };
const routes = new Set();
const testOnly = new Set();
const errorResponse = { schema: { $ref: "#/definitions/Error" } };

const files = fs.existsSync(folder) ? fs.readdirSync(folder).filter((n) => n.endsWith(".jsonl")).sort() : [];
for (const name of files) {
  const lines = fs.readFileSync(path.join(folder, name), "utf8").split("\n");
  for (const line of lines) {
    if (!line.trim()) continue;
    const rec = JSON.parse(line);
    if (!rec.pattern) {
      // No route took the path: under /api/, /open/ and /swagger/ the JSON error answer; elsewhere the
      // front-end, redirects and preflight answers, which the document does not describe.
      if (/^\/(api|open|swagger)\//.test(rec.path) && rec.status >= 400 && rec.method !== "OPTIONS") {
        counts.unmatched += 1;
        const response = rec.status === 404 ? resolveResponse({ $ref: "#/responses/NotFound" }) : errorResponse;
        checkAgainst(rec, response, `unmatched path ${rec.status}`, ["application/json"]);
      } else {
        counts.outside += 1;
      }
      continue;
    }
    const key = `${rec.method} ${rec.pattern}`;
    const op = doc.paths?.[swaggerPath(rec.pattern)]?.[rec.method.toLowerCase()];
    if (!op) {
      // A route that only a test registers (the program's own routes are all in the document).
      counts.testOnly += 1;
      testOnly.add(key);
      continue;
    }
    counts.checked += 1;
    counts[rec.engine] = (counts[rec.engine] ?? 0) + 1;
    routes.add(key);
    for (const b of rec.bound ?? []) checkBound(rec, key, op, b);
    const response = resolveResponse(op.responses?.[String(rec.status)]);
    if (!response) {
      fail(`${key}: status ${rec.status} not described`, rec, JSON.stringify(rec.body ?? rec.type).slice(0, 200));
      continue;
    }
    checkAgainst(rec, response, `${key} ${rec.status}`, op.produces ?? doc.produces);
  }
}

const operations = Object.values(doc.paths ?? {}).reduce((n, ops) => n + Object.keys(ops).length, 0);
console.log(
  `${counts.checked} answers checked against the API description (${counts.sqlite} on SQLite, ` +
    `${counts.mysql} on MySQL) over ${routes.size} of its ${operations} operations; ` +
    `${counts.unmatched} answers to unmatched API paths checked too; ` +
    `${counts.outside} answers outside the API (front-end, redirects, preflight) and ` +
    `${counts.testOnly} from ${testOnly.size} test-only routes not checked; ` +
    `${counts.bound} bound request records held against the documented request bodies`,
);
if (counts.checked === 0) console.log("(none of the tests that ran answered an API request)");
if (failures.size > 0) {
  const sorted = [...failures.entries()].sort((a, b) => b[1].count - a[1].count);
  console.error(`\n${sorted.length} differences between the answers and the API description:`);
  const shown = 150;
  for (const [what, f] of sorted.slice(0, shown)) console.error(`  ${what}  (${f.count}x)\n      e.g. ${f.example}`);
  if (sorted.length > shown) console.error(`  ... and ${sorted.length - shown} more`);
  console.error(
    "\nIf the answers changed on purpose, refresh the description's recorded answers:\n" +
      "  python3 tools/api_shapes.py build    (then review the diff of src/http/api_shapes.json)",
  );
  process.exit(1);
}
