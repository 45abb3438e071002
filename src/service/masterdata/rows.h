#pragma once

// Small rules the master-data services share about rows: nullable columns from request fields (an
// empty text or a zero identifier stores null), the answers of single-row and list reads, and the
// writes of rows that are only a name and a sort order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/idgen.h"
#include "core/result.h"
#include "core/types.h"
#include "repo/sync_tracker.h"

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

// The rows that are a name and a sort order (brands, units, partner categories): the same rules for
// all. A create needs the name; an update keeps the stored name for an empty one and the stored order
// unless the body carried one. Each write is reported to the change tracker.
template <class Row, class Store>
core::Result<Row> CreateNamed(Store& store, repo::SyncTracker& tracker, std::string_view table,
                              std::string Row::*name_field, int64_t tenant_id, const std::string& name,
                              int64_t sort_order) {
  if (name.empty()) return errcode::ErrBadRequest;
  Row r;
  r.id = core::MustNextID();
  r.tenant_id = tenant_id;
  r.*name_field = name;
  r.sort_order = sort_order;
  NORLA_TRY(store.Create(r));
  repo::TrackRow(tracker, tenant_id, table, r.id, "INSERT", r);
  return r;
}

template <class Row, class Store>
core::Result<Row> UpdateNamed(Store& store, repo::SyncTracker& tracker, std::string_view table,
                              std::string Row::*name_field, int64_t tenant_id, Row r, const std::string& name,
                              int64_t sort_order, bool has_sort_order) {
  if (!name.empty()) r.*name_field = name;
  if (has_sort_order) r.sort_order = sort_order;
  NORLA_TRY(store.Update(r));
  repo::TrackRow(tracker, tenant_id, table, r.id, "UPDATE", r);
  return r;
}

template <class Store>
core::Status DeleteNamed(Store& store, repo::SyncTracker& tracker, std::string_view table, int64_t tenant_id,
                         int64_t id) {
  NORLA_TRY(store.Delete(tenant_id, id));
  repo::TrackDelete(tracker, tenant_id, table, id);
  return core::Ok();
}

}  // namespace norla::service::masterdata
