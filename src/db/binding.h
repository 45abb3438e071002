#pragma once

// Placeholders and their values, shared by both engines' statement binding (internal to src/db).

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/db.h"

namespace norla::db {

inline bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool IsIdent(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// A parameter name without its ':', '$' or '@'.
std::string_view Unprefixed(std::string_view name);

// The value of each placeholder of one statement, asked for in the statement's order: a named one by
// name, an anonymous one (an expanded In() element) from `slots` in turn. Every placeholder needs a
// value; an In() list bound anywhere but inside IN (...) is an error.
class ParamMatcher {
 public:
  ParamMatcher(ParamView params, const std::vector<const Value*>& slots) : params_(params), slots_(slots) {}

  // `name` without its prefix, empty for an anonymous placeholder; `prefix` only names it in errors.
  core::Result<const Value*> Next(char prefix, std::string_view name);

 private:
  ParamView params_;
  const std::vector<const Value*>& slots_;
  size_t next_slot_ = 0;
  // Placeholders are numbered in order of first appearance, and record statements (InsertSQL,
  // UpdateSQL with Bind) list them in field order: the value after the last match is tried first.
  size_t guess_ = 0;
};

}  // namespace norla::db
