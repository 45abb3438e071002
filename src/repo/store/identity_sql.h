#pragma once

// Small helpers shared by the identity stores.

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/db.h"

namespace norla::repo::store::identity {

// The outcome of a write whose row count nobody reads.
inline core::Status Done(const core::Result<db::ExecResult>& r) {
  return r.ok() ? core::Status() : core::Status(r.error());
}

// SQL text joined from fixed fragments.
inline std::string Cat(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace norla::repo::store::identity
