#pragma once

// What a request record takes from a JSON body, as a Swagger 2.0 schema drawn from its field list (the
// same list core::FromJson reads), so that the API description names every field a binder accepts.
// Every field may be left out or sent as null (the record keeps its default), hence no "required" and
// "x-nullable" throughout; which fields a route cannot do without is decided by its handler.
//
// While a Server's answers are observed (the API suites record them), BindValue notes the schema of
// each record a request binds, per serving thread, and the observer receives it with the answer.

#include <string>
#include <type_traits>
#include <vector>

#include "core/fields.h"
#include "core/json.h"
#include "core/types.h"

namespace norla::http {

template <class M>
core::Json RequestSchemaOf() {
  using core::Json;
  Json s;
  if constexpr (std::is_same_v<M, int64_t> || std::is_same_v<M, core::NullInt64>) {
    s = {{"type", "string"}, {"description", "decimal identifier"}};
  } else if constexpr (std::is_same_v<M, core::FlexInt64>) {
    s = {{"description", "integer, as a number or a decimal string"}};
  } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, core::NullString>) {
    s = {{"type", "string"}};
  } else if constexpr (std::is_same_v<M, bool>) {
    s = {{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<M>) {
    s = {{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<M> || std::is_same_v<M, core::NullFloat64>) {
    s = {{"type", "number"}};
  } else if constexpr (core::json_detail::IsVector<M>::value) {
    s = {{"type", "array"}, {"items", RequestSchemaOf<typename M::value_type>()}};
  } else if constexpr (core::Record<M>) {
    Json props = Json::object();
    M sample{};
    NorlaVisit(sample, [&](const char* name, const auto& member) {
      if (!core::IsJsonHidden<M>(name)) props[name] = RequestSchemaOf<std::remove_cvref_t<decltype(member)>>();
    });
    s = {{"type", "object"}, {"properties", std::move(props)}};
  } else {
    s = Json::object();  // read as whatever JSON value it is
  }
  s["x-nullable"] = true;
  return s;
}

// The schemas of the records the current request bound, while its answer is observed; nullptr otherwise.
std::vector<core::Json>* BoundRecords();

template <class T>
void NoteBound() {
  if (auto* bound = BoundRecords()) bound->push_back(RequestSchemaOf<T>());
}

}  // namespace norla::http
