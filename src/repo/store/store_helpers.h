#pragma once

// Small pieces shared by the SQLite stores: statuses of writes, keyword patterns, paged reads and
// identifier lists of any length.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/types.h"
#include "db/db.h"
#include "repo/common.h"

namespace norla::repo::store {

// A write's outcome without its counts: matching no row is no error.
inline core::Status WriteStatus(const core::Result<db::ExecResult>& r) {
  if (!r.ok()) return r.error();
  return core::Ok();
}

// The keyword between two % signs, unchanged: its own % and _ act as wildcards.
inline std::string Contains(std::string_view keyword) {
  std::string p;
  p.reserve(keyword.size() + 2);
  p.append("%").append(keyword).append("%");
  return p;
}

// Normalises the page in place, counts over `from_where` ("FROM t WHERE ...") and reads one page of
// `select` ("SELECT * ") ... `order_by` (without the keywords). A failed count or page read is the
// result: a page never stands beside a total that was not counted.
template <class T>
core::Result<Paged<T>> ReadPage(db::Executor& ex, std::string_view select, std::string_view from_where,
                                std::string_view order_by, db::Params params, core::PageQuery& q) {
  q.Normalize();
  Paged<T> out;
  std::string count_sql = "SELECT COUNT(*) ";
  count_sql.append(from_where);
  NORLA_ASSIGN_OR_RETURN(out.total, ex.Get<int64_t>(count_sql, params));
  params.Add("limit", static_cast<int64_t>(q.page_size)).Add("offset", q.Offset());
  std::string sql(select);
  sql.append(from_where).append(" ORDER BY ").append(order_by).append(ex.dialect().LimitOffset());
  NORLA_ASSIGN_OR_RETURN(out.items, ex.Select<T>(sql, params));
  return out;
}

// Rows whose identifier is in `ids`, read in chunks so that any number of identifiers stays within
// the engine's limit on bound values. `sql` names the list as ":ids"; `tenant_id` binds ":t".
template <class T>
core::Result<std::vector<T>> SelectByIDs(db::Executor& ex, std::string_view sql, int64_t tenant_id,
                                         const std::vector<int64_t>& ids) {
  constexpr size_t kChunk = 500;
  std::vector<T> out;
  if (ids.empty()) return out;
  // One row per identifier, as a single IN list gives, even when a repeated id spans two chunks.
  std::vector<int64_t> unique(ids);
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  for (size_t start = 0; start < unique.size(); start += kChunk) {
    auto first = unique.begin() + static_cast<std::ptrdiff_t>(start);
    std::vector<int64_t> chunk(first,
                               first + static_cast<std::ptrdiff_t>(std::min(kChunk, unique.size() - start)));
    NORLA_ASSIGN_OR_RETURN(auto rows, ex.Select<T>(sql, {{"t", tenant_id}, {"ids", db::In(chunk)}}));
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  return out;
}

}  // namespace norla::repo::store
