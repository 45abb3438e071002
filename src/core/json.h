#pragma once

// The project's one way to JSON. Include this header, never <nlohmann/json.hpp> directly: it fixes how
// doubles are written (integral values without ".0") for every translation unit, and maps records
// through their field list (core/fields.h).

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bounds.h"
#include "core/fields.h"
#include "core/result.h"
#include "core/types.h"

namespace norla::core {

// Objects keep their keys in insertion order (records in field order, the envelope as code, message,
// data, request_id).
using Json = nlohmann::ordered_json;
// Objects with keys in alphabetical order (event payloads).
using SortedJson = nlohmann::json;

// Thrown while decoding a request body; the binding helpers turn it into an error value.
struct JsonDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A number that does not fit its field (not finite, kMaxMagnitude or more, beyond an integer's range);
// `field` is its path in the document ("lines[2].qty").
struct JsonRangeError : JsonDecodeError {
  explicit JsonRangeError(std::string f)
      : JsonDecodeError("json: number out of range in field " + f), field(std::move(f)) {}
  std::string field;
};

std::string IdToString(int64_t id);
// Parses a decimal 64-bit integer; false when the text is not exactly one.
bool ParseInt64(std::string_view text, int64_t& out);

// Lists: whether an empty list is written as null or [] is part of each answer's contract.
template <class J = Json, class T>
J JsonListOrNull(const std::vector<T>& v);
template <class J = Json, class T>
J JsonList(const std::vector<T>& v);

namespace json_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class J, class M>
J ToJsonValue(const M& m) {
  if constexpr (std::is_same_v<M, int64_t>) {
    return J(IdToString(m));
  } else if constexpr (std::is_same_v<M, NullString>) {
    return m.valid ? J(m.value) : J(nullptr);
  } else if constexpr (std::is_same_v<M, NullInt64>) {
    return m.valid ? J(IdToString(m.value)) : J(nullptr);
  } else if constexpr (std::is_same_v<M, NullFloat64>) {
    return m.valid ? J(m.value) : J(nullptr);
  } else if constexpr (std::is_same_v<M, FlexInt64>) {
    return J(m.value);
  } else if constexpr (IsVector<M>::value) {
    return JsonListOrNull<J>(m);
  } else if constexpr (Record<M>) {
    J j = J::object();
    NorlaVisit(m, [&](const char* name, const auto& member) {
      if (!IsJsonHidden<M>(name)) j[name] = ToJsonValue<J>(member);
    });
    return j;
  } else {
    return J(m);
  }
}

[[noreturn]] void Fail(std::string_view field, std::string_view want, const char* got);
[[noreturn]] inline void FailRange(const char* field) { throw JsonRangeError(field); }

// A decoded number that any request may carry: finite and below kMaxMagnitude.
inline double CheckedNumber(double v, const char* name) {
  if (!(std::fabs(v) < kMaxMagnitude)) FailRange(name);
  return v;
}

template <class J, class M>
void FromJsonValue(const J& j, M& m, const char* name) {
  if constexpr (std::is_same_v<M, int64_t>) {
    if (j.is_null()) return;
    if (!j.is_string()) Fail(name, "string", j.type_name());
    if (!ParseInt64(j.template get_ref<const std::string&>(), m)) Fail(name, "decimal string", "string");
  } else if constexpr (std::is_same_v<M, NullString>) {
    if (j.is_null()) {
      m.valid = false;
      return;
    }
    m.valid = true;
    if (!j.is_string()) Fail(name, "string", j.type_name());
    m.value = j.template get<std::string>();
  } else if constexpr (std::is_same_v<M, NullInt64> || std::is_same_v<M, FlexInt64>) {
    if (j.is_null()) {
      if constexpr (std::is_same_v<M, NullInt64>)
        m.valid = false;
      else
        m.value = 0;
      return;
    }
    int64_t v = 0;
    if (j.is_number_unsigned()) {
      // Above the int64 range a plain get would wrap to a negative number.
      auto u = j.template get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) FailRange(name);
      v = static_cast<int64_t>(u);
    } else if (j.is_number_integer()) {
      v = j.template get<int64_t>();
    } else if (j.is_string()) {
      std::string_view s = j.template get_ref<const std::string&>();
      while (!s.empty() && s.front() == '"') s.remove_prefix(1);
      while (!s.empty() && s.back() == '"') s.remove_suffix(1);
      if (!ParseInt64(s, v)) Fail(name, "integer", "string");
    } else {
      Fail(name, "integer", j.type_name());
    }
    m.value = v;
    if constexpr (std::is_same_v<M, NullInt64>) m.valid = true;
  } else if constexpr (std::is_same_v<M, NullFloat64>) {
    if (j.is_null()) {
      m.valid = false;
      return;
    }
    if (!j.is_number()) Fail(name, "number", j.type_name());
    m.value = CheckedNumber(j.template get<double>(), name);
    m.valid = true;
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (j.is_null()) return;
    if (!j.is_string()) Fail(name, "string", j.type_name());
    m = j.template get<std::string>();
  } else if constexpr (std::is_same_v<M, bool>) {
    if (j.is_null()) return;
    if (!j.is_boolean()) Fail(name, "bool", j.type_name());
    m = j.template get<bool>();
  } else if constexpr (std::is_integral_v<M>) {
    if (j.is_null()) return;
    if (!j.is_number_integer()) Fail(name, "integer", j.type_name());
    // A number outside the field's range is refused rather than wrapped (300 into an 8-bit status).
    bool fits = j.is_number_unsigned()
                    ? j.template get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<M>::max())
                    : std::in_range<M>(j.template get<int64_t>());
    if (!fits) FailRange(name);
    m = j.template get<M>();
  } else if constexpr (std::is_floating_point_v<M>) {
    if (j.is_null()) return;
    if (!j.is_number()) Fail(name, "number", j.type_name());
    m = static_cast<M>(CheckedNumber(j.template get<double>(), name));
  } else if constexpr (IsVector<M>::value) {
    if (j.is_null()) {
      m.clear();
      return;
    }
    if (!j.is_array()) Fail(name, "array", j.type_name());
    m.clear();
    m.reserve(j.size());
    for (const auto& e : j) {
      typename M::value_type v{};
      try {
        FromJsonValue(e, v, name);
      } catch (JsonRangeError& ex) {
        const std::string at = std::string(name) + "[" + std::to_string(m.size()) + "]";
        ex.field = Record<typename M::value_type> ? at + "." + ex.field : at;
        throw;
      }
      m.push_back(std::move(v));
    }
  } else if constexpr (Record<M>) {
    if (j.is_null()) return;
    if (!j.is_object()) Fail(name, "object", j.type_name());
    NorlaVisit(m, [&](const char* field, auto& member) {
      // Hidden fields (password hashes, secrets) are never taken from a client's JSON either.
      if (IsJsonHidden<M>(field)) return;
      auto it = j.find(field);
      if (it == j.end()) return;
      try {
        FromJsonValue(*it, member, field);
      } catch (JsonRangeError& ex) {
        // Lists name their elements themselves.
        if constexpr (Record<std::remove_cvref_t<decltype(member)>>)
          ex.field = std::string(field) + "." + ex.field;
        throw;
      }
    });
  } else {
    if (j.is_null()) return;
    m = j.template get<M>();
  }
}

}  // namespace json_detail

template <class J, class T>
J JsonListOrNull(const std::vector<T>& v) {
  if (v.empty()) return J(nullptr);
  return JsonList<J>(v);
}

template <class J, class T>
J JsonList(const std::vector<T>& v) {
  J arr = J::array();
  for (const auto& e : v) arr.push_back(json_detail::ToJsonValue<J>(e));
  return arr;
}

// Record (or any supported value) -> JSON, identifiers as decimal strings, hidden fields left out.
template <class T>
Json ToJson(const T& v) {
  return json_detail::ToJsonValue<Json>(v);
}

// The same JSON text that ToJson(v).dump() (invalid UTF-8 replaced) gives, written straight into
// `out` without building the document first: lists of records are answered often, and the document
// costs many times what the text does.
void AppendJsonString(std::string& out, std::string_view s);
void AppendJsonDouble(std::string& out, double d);
// A number as decimal digits (identifiers are quoted by the caller).
void AppendJsonInt(std::string& out, int64_t v);
// Any value as its document would be written (the slow path of the writer below).
void AppendJsonDocument(std::string& out, const Json& j);

template <class M>
void AppendJson(std::string& out, const M& m);

template <class T>
void AppendJsonListOrNull(std::string& out, const std::vector<T>& v) {
  if (v.empty()) {
    out += "null";
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJson(out, v[i]);
  }
  out.push_back(']');
}

template <class M>
void AppendJson(std::string& out, const M& m) {
  if constexpr (std::is_same_v<M, int64_t>) {
    out.push_back('"');
    AppendJsonInt(out, m);
    out.push_back('"');
  } else if constexpr (std::is_same_v<M, NullString>) {
    if (m.valid)
      AppendJsonString(out, m.value);
    else
      out += "null";
  } else if constexpr (std::is_same_v<M, NullInt64>) {
    if (m.valid)
      AppendJson(out, m.value);
    else
      out += "null";
  } else if constexpr (std::is_same_v<M, NullFloat64>) {
    if (m.valid)
      AppendJsonDouble(out, m.value);
    else
      out += "null";
  } else if constexpr (std::is_same_v<M, FlexInt64>) {
    AppendJsonInt(out, m.value);
  } else if constexpr (json_detail::IsVector<M>::value) {
    AppendJsonListOrNull(out, m);
  } else if constexpr (Record<M>) {
    out.push_back('{');
    bool first = true;
    NorlaVisit(m, [&](const char* name, const auto& member) {
      if (IsJsonHidden<M>(name)) return;
      if (!first) out.push_back(',');
      first = false;
      AppendJsonString(out, name);
      out.push_back(':');
      AppendJson(out, member);
    });
    out.push_back('}');
  } else if constexpr (std::is_same_v<M, std::string>) {
    AppendJsonString(out, m);
  } else if constexpr (std::is_same_v<M, double>) {
    AppendJsonDouble(out, m);
  } else if constexpr (std::is_same_v<M, bool>) {
    out += m ? "true" : "false";
  } else if constexpr (std::is_same_v<M, NumInt64>) {
    AppendJsonInt(out, static_cast<int64_t>(m));
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M> && sizeof(M) <= sizeof(int)) {
    // Flags and small counts (int8_t, int): plain numbers, as the document writes them.
    AppendJsonInt(out, static_cast<int64_t>(m));
  } else {
    AppendJsonDocument(out, Json(m));
  }
}

// JSON -> record: keys present overwrite the fields, unknown keys are ignored. A type mismatch (a bare
// number for an identifier, text for a number) is an error with code 10001.
template <class T>
Status FromJson(const Json& j, T& out) {
  try {
    json_detail::FromJsonValue(j, out, "");
  } catch (const JsonRangeError& e) {
    return OutOfRange(e.field);
  } catch (const std::exception& e) {
    return Error::New(errcode::kBadRequest, "请求参数错误").Wrap(e.what());
  }
  return {};
}

// Parses a text into JSON; a syntax error is an error with code 10001.
Result<Json> ParseJson(std::string_view text);

}  // namespace norla::core

namespace nlohmann {

// Integral doubles are written without ".0"; the rest in the shortest text that reads back exactly.
template <>
struct adl_serializer<double, void> {
  template <class BasicJsonType>
  static void to_json(BasicJsonType& j, double d) {
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.007199254740992e15) {
      detail::external_constructor<detail::value_t::number_integer>::construct(
          j, static_cast<typename BasicJsonType::number_integer_t>(d));
    } else {
      detail::external_constructor<detail::value_t::number_float>::construct(
          j, static_cast<typename BasicJsonType::number_float_t>(d));
    }
  }
  template <class BasicJsonType>
  static void from_json(const BasicJsonType& j, double& d) {
    switch (j.type()) {
      case detail::value_t::number_float:
        d = *j.template get_ptr<const typename BasicJsonType::number_float_t*>();
        break;
      case detail::value_t::number_integer:
        d = static_cast<double>(*j.template get_ptr<const typename BasicJsonType::number_integer_t*>());
        break;
      case detail::value_t::number_unsigned:
        d = static_cast<double>(*j.template get_ptr<const typename BasicJsonType::number_unsigned_t*>());
        break;
      default:
        throw detail::type_error::create(302, "type must be number, but is " + std::string(j.type_name()),
                                         &j);
    }
  }
};

template <norla::core::Record T>
struct adl_serializer<T, void> {
  template <class BasicJsonType>
  static void to_json(BasicJsonType& j, const T& v) {
    j = norla::core::json_detail::ToJsonValue<BasicJsonType>(v);
  }
  template <class BasicJsonType>
  static void from_json(const BasicJsonType& j, T& v) {
    norla::core::json_detail::FromJsonValue(j, v, "");
  }
};

}  // namespace nlohmann
