#include "service/sync/values.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "core/numbers.h"
#include "core/text.h"
#include "core/types.h"
#include "db/columns.h"
#include "db/db.h"

namespace norla::service::sync {

using core::Error;
using core::Json;
using core::Result;
using core::Status;

Error Refuse(std::string reason) { return Error::New(errcode::kBadRequest, std::move(reason)); }

std::string RefusalReason(const Error& e) {
  if (e.IsBusiness()) return e.message();
  return "写入失败: " + core::SystemWords(e);
}

namespace {

// A text in double quotes with escapes, for messages that name a table or column.
std::string Quote(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool ValidColumnName(std::string_view key) {
  if (key.empty() || key[0] < 'a' || key[0] > 'z') return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// An empty text: kept as a text by a text column, NULL in any other.
bool Blank(const Json& v) { return v.is_string() && v.get_ref<const std::string&>().empty(); }

// Whether `text` is a whole decimal number ("12", "-0.5", "1e3"), as both engines read it into a number.
bool DecimalText(const std::string& text, double& out) {
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// A snapshot value held to the record bounds of the column it is written to (db/columns.h), and to its
// kind: an integer column takes integers (also as integral numbers or decimal texts), a number column
// numbers (also as decimal texts), a stamp column stamps, so that both engines store the same value or
// neither does. A change that breaks them is refused, as a failed change, before anything of it is
// written.
Status CheckValue(std::string_view table, const std::string& key, const Json& raw) {
  const Json v = Blank(raw) ? Json(nullptr) : SanitizeValue(raw);
  const std::string field = std::string(table) + "." + key;
  const auto kind = db::ColumnKindOf(table, key);
  auto refuse = [](const std::string& text) { return Error::New(errcode::kBadRequest, text); };
  auto integer = [&](int64_t n) -> Status {
    if (auto p = db::IntegerProblem(n, table, key, field, false)) return refuse(*p);
    return core::Ok();
  };
  if (v.is_null()) return core::Ok();
  switch (kind.value_or(db::ColumnKind::kOther)) {
    case db::ColumnKind::kInteger: {
      // Identifiers are integers too: an integer column holds what its type holds.
      if (v.is_boolean()) return core::Ok();
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return refuse(core::OutOfRangeText(field));
      if (v.is_number_integer()) return integer(v.get<int64_t>());
      if (v.is_number_float()) {
        const double d = v.get<double>();
        if (auto p = db::NumberProblem(d, field)) return refuse(*p);
        if (d != std::trunc(d)) return refuse(field + " 不是整数");
        return integer(static_cast<int64_t>(d));
      }
      int64_t n = 0;
      if (v.is_string() && core::ParseInt64(v.get_ref<const std::string&>(), n)) return integer(n);
      return refuse(field + " 不是整数");
    }
    case db::ColumnKind::kNumber: {
      if (v.is_boolean()) return core::Ok();
      double d = 0;
      if (v.is_number()) {
        d = v.get<double>();
      } else if (!v.is_string() || !DecimalText(v.get_ref<const std::string&>(), d)) {
        return refuse(field + " 不是数值");
      }
      if (auto p = db::NumberProblem(d, field)) return refuse(*p);
      return core::Ok();
    }
    case db::ColumnKind::kStamp: {
      core::TimePoint t;
      if (!v.is_string() || !core::ParseUTC(v.get_ref<const std::string&>(), t))
        return refuse(field + " 不是日期时间");
      return core::Ok();
    }
    default:
      break;
  }
  std::optional<std::string> problem;
  if (v.is_number()) {
    problem = db::NumberProblem(v.get<double>(), field);
  } else if (v.is_string()) {
    problem = db::TextProblem(v.get_ref<const std::string&>(), table, key, field);
  }
  if (problem) return refuse(*problem);
  return core::Ok();
}

// The row's column names and values, as both engines would store them.
}  // namespace

Status CheckRow(std::string_view table, const Json& obj) {
  for (const auto& [key, value] : obj.items()) {
    if (!ValidColumnName(key)) return Refuse("无效的列名: " + core::Excerpt(Quote(key)));
    NORLA_TRY(CheckValue(table, key, value));
  }
  return core::Ok();
}

namespace {

Result<Json> DecodeObject(const core::NullString& snapshot, std::string_view what) {
  auto parsed = core::ParseJson(snapshot.value);
  if (!parsed.ok()) return Error::Internal(std::string(what) + ": " + parsed.error().Text());
  if (!parsed->is_object()) return Error::Internal(std::string(what) + ": not a JSON object");
  return std::move(parsed).value();
}

// Numbers as their columns keep them: a decimal text in a number column, an integer text in an integer
// column, and true or false in either, are the numbers they stand for, so that what a rule works out
// from a value (a movement's amount) is what is stored. Each value was held to its column before.
void NormaliseNumbers(std::string_view table, Json& obj) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const auto kind = db::ColumnKindOf(table, it.key());
    if (kind != db::ColumnKind::kNumber && kind != db::ColumnKind::kInteger) continue;
    Json& v = it.value();
    if (v.is_boolean()) {
      v = int64_t{v.get<bool>() ? 1 : 0};
      continue;
    }
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) continue;
    const std::string& text = v.get_ref<const std::string&>();
    int64_t n = 0;
    double d = 0;
    if (kind == db::ColumnKind::kInteger && core::ParseInt64(text, n)) {
      v = n;
    } else if (kind == db::ColumnKind::kNumber && DecimalText(text, d)) {
      v = d;
    }
  }
}

// When a row was made: a device that left it empty (a till line, a payment, a shift written before the
// database gave it its stamp) has it taken when the server writes the row, by the column's default, as
// the server's own rows do.
void StampWhenMade(Json& obj) {
  auto it = obj.find("created_at");
  if (it != obj.end() && (it->is_null() || Blank(*it))) obj.erase(it);
}

template <class J>
int64_t IdOf(const J& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned() && v.template get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return 0;
    return v.template get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.template get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    int64_t out = 0;
    return core::ParseInt64(v.template get_ref<const std::string&>(), out) ? out : 0;
  }
  return 0;
}

}  // namespace

Result<Json> RowOf(const model::SyncChangelog& change, int64_t tenant_id, std::string_view what) {
  NORLA_ASSIGN_OR_RETURN(Json obj, DecodeObject(change.data_snapshot, what));
  obj["tenant_id"] = tenant_id;
  NORLA_TRY(CheckRow(change.table_name, obj));
  NormaliseNumbers(change.table_name, obj);
  StampWhenMade(obj);
  return obj;
}

Result<db::Value> BoundValue(std::string_view table, const std::string& key, const Json& raw) {
  if (Blank(raw)) {
    const auto kind = db::ColumnKindOf(table, key);
    if (kind && *kind == db::ColumnKind::kText) return db::Value(std::string());
    return db::Value();
  }
  Json v = SanitizeValue(raw);
  if (v.is_null()) return db::Value();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX))
      return Error::Internal("sync: value of " + Quote(key) + " out of range");
    return db::Value(static_cast<int64_t>(u));
  }
  if (v.is_number_integer()) return db::Value(v.get<int64_t>());
  if (v.is_number_float()) return db::Value(v.get<double>());
  if (v.is_boolean()) return db::Value(static_cast<int64_t>(v.get<bool>() ? 1 : 0));
  if (v.is_string()) return db::Value(v.get<std::string>());
  return Error::Internal("sync: value of " + Quote(key) + " cannot be stored");
}

Json SanitizeValue(const Json& v) {
  if (!v.is_string()) return v;
  const auto& s = v.get_ref<const std::string&>();
  static const std::regex kStamp(
      R"(^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2})(\.\d+)?(Z|z|[+-]\d{2}:\d{2})?$)");
  std::smatch m;
  if (!s.empty() && s.size() <= 40 && std::regex_match(s, m, kStamp)) return m[1].str() + " " + m[2].str();
  return v;
}

int64_t ToInt64(const Json& v) { return IdOf(v); }
int64_t ToInt64(const core::SortedJson& v) { return IdOf(v); }

int64_t IdField(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? 0 : ToInt64(*it);
}

double NumberField(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string TextField(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <class J>
J RowObject(const db::Row& row) {
  J obj = J::object();
  for (int i = 0; i < row.size(); ++i) {
    std::string name(row.name(i));
    switch (row.Type(i)) {
      case db::Value::Kind::kNull:
        obj[name] = nullptr;
        break;
      case db::Value::Kind::kInt:
        obj[name] = row.Int64(i);
        break;
      case db::Value::Kind::kReal:
        obj[name] = row.Float64(i);
        break;
      default:
        obj[name] = row.String(i);
        break;
    }
  }
  return obj;
}

template <class J>
J DeviceRow(std::string_view table, const db::Row& row) {
  J obj = RowObject<J>(row);
  if (table == "inv_stock") {
    obj.erase("last_doc_no");
    obj.erase("avg_before_doc");
  }
  return obj;
}

template Json DeviceRow<Json>(std::string_view table, const db::Row& row);
template core::SortedJson DeviceRow<core::SortedJson>(std::string_view table, const db::Row& row);
template Json RowObject<Json>(const db::Row& row);
template core::SortedJson RowObject<core::SortedJson>(const db::Row& row);

}  // namespace norla::service::sync
