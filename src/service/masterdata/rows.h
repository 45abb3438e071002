#pragma once

// Small rules the master-data services share about rows: nullable columns from request fields (an
// empty text or a zero identifier stores null), and the answers of single-row and list reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "core/types.h"

namespace norla::service::masterdata {

inline core::NullString NullIfEmpty(const std::string& s) {
  return s.empty() ? core::NullString() : core::NullString(s);
}

inline core::NullInt64 NullIfZero(int64_t v) { return v == 0 ? core::NullInt64() : core::NullInt64(v); }

// A single-row read whose failure, whatever it is, answers ErrNotFound.
template <class T>
core::Result<T> OrNotFound(core::Result<T> row) {
  if (!row.ok()) return errcode::ErrNotFound;
  return row;
}

// The rows of a list read that goes with a detail answer: nullopt when they could not be read.
template <class T>
std::optional<std::vector<T>> IfRead(core::Result<std::vector<T>> rows) {
  if (!rows.ok()) return std::nullopt;
  return std::move(rows).value();
}

}  // namespace norla::service::masterdata
