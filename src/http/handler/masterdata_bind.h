#pragma once

// Request reading shared by the master-data handlers: path identifiers, JSON bodies bound into request
// records, and the presence tests that tell an absent (or null) key from an empty one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/result.h"
#include "http/context.h"

namespace norla::http::handler {

// The path parameter as a decimal 64-bit integer; ErrBadRequest when absent or not one.
inline core::Result<int64_t> PathID(const Context& c, std::string_view name) {
  int64_t id = 0;
  if (!core::ParseInt64(c.Param(name), id)) return errcode::ErrBadRequest;
  return id;
}

// The body as a JSON object (an empty body, another JSON value or bad syntax is ErrBadRequest), bound
// into `out`: keys present overwrite its fields, unknown keys are ignored. A value beyond its field's
// bounds is 10001 naming the field (BindValue); handlers answer that error as it is.
template <class T>
core::Result<core::Json> BindBody(const Context& c, T& out) {
  auto parsed = core::ParseJson(c.Body());
  if (!parsed.ok() || !parsed->is_object()) return errcode::ErrBadRequest;
  auto st = BindValue(*parsed, out);
  if (!st.ok()) return st.error().Is(errcode::ErrBadRequest) ? errcode::ErrBadRequest : st.error();
  return std::move(parsed).value();
}

// The answer to a body that did not bind: a field beyond its bounds names itself, any other failure
// answers `fallback` (a route's own refusal).
inline core::Error BindFailure(const core::Error& err, const core::Error& fallback) {
  return err.Is(errcode::ErrBadRequest) ? fallback : err;
}

// A text read from a body by hand, held to the column ("table.column") it is stored in.
inline core::Status CheckStoredText(std::string_view text, std::string_view field, std::string_view column) {
  return core::CheckColumnText(text, field, column, &db::TextColumnLimit);
}

// Whether the body carries the key with a value other than null.
inline bool Has(const core::Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && !it->is_null();
}

// The document types a document list asks for: doc_type, then the comma-separated doc_types ("CR,CT , SC"
// gives CR, CT and SC; empty items are dropped). None means every type.
inline std::vector<std::string> QueryDocTypes(const Context& c) {
  std::vector<std::string> out;
  if (std::string one = c.Query("doc_type"); !one.empty()) out.push_back(std::move(one));
  const std::string all = c.Query("doc_types");
  std::string_view text = all;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

// A nullable text column from a body text: empty stores null.
inline core::NullString NullIfEmpty(const std::string& s) {
  return s.empty() ? core::NullString() : core::NullString(s);
}

// A nullable identifier column from a body identifier: 0 stores null.
inline core::NullInt64 NullIfZero(int64_t v) { return v == 0 ? core::NullInt64() : core::NullInt64(v); }

// The first steps of an update: reads :id, the stored row through `get(tenant_id, id)` and then the
// body into `body`. Answers the first failure and returns nullopt, else the row and the body's JSON.
template <class Row, class Body, class Get>
std::optional<std::pair<Row, core::Json>> ReadForUpdate(Context& c, Body& body, Get get) {
  auto id = PathID(c, "id");
  if (!id.ok()) {
    c.Fail(id.error());
    return std::nullopt;
  }
  auto found = get(c.TenantID(), *id);
  if (!found.ok()) {
    c.Fail(found.error());
    return std::nullopt;
  }
  auto raw = BindBody(c, body);
  if (!raw.ok()) {
    c.Fail(raw.error());
    return std::nullopt;
  }
  return std::make_pair(std::move(found).value(), std::move(raw).value());
}

// The answer of a read or write of one row: the row, or the error.
template <class T>
void Answer(Context& c, const core::Result<T>& row) {
  if (!row.ok()) return c.Fail(row.error());
  c.OK(core::ToJson(*row));
}

// The answer of a list read: the rows (null when none), or the error.
template <class T>
void AnswerList(Context& c, const core::Result<std::vector<T>>& rows) {
  if (!rows.ok()) return c.Fail(rows.error());
  c.OK(core::JsonListOrNull(*rows));
}

// The answer of a write that returns no row.
inline void AnswerStatus(Context& c, const core::Status& st) {
  if (!st.ok()) return c.Fail(st.error());
  c.OK();
}

}  // namespace norla::http::handler
