#pragma once

// Paged reads of the finance stores, which take the caller's page and page size as they stand.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/types.h"
#include "db/db.h"
#include "repo/common.h"

namespace norla::repo::store {

// Counts over `from_where` ("FROM t WHERE ...") and reads `select` ... ORDER BY `order_by` with a limit
// of the page size and an offset of (page - 1) * page size: SQLite reads from the first row for a
// negative offset and reads every row for a negative limit. A failed count or read is the result.
template <class T>
core::Result<Paged<T>> ReadPageAsGiven(db::Executor& ex, std::string_view from_where,
                                       std::string_view order_by, db::Params params,
                                       const core::PageQuery& q) {
  Paged<T> out;
  std::string count_sql = "SELECT COUNT(*) ";
  count_sql.append(from_where);
  NORLA_ASSIGN_OR_RETURN(out.total, ex.Get<int64_t>(count_sql, params));
  const int64_t size = q.page_size;
  // Bounds spelled out the way SQLite reads them, since MySQL refuses negative ones.
  const int64_t limit = size < 0 ? INT64_MAX : size;
  const int64_t offset = std::max<int64_t>(0, (static_cast<int64_t>(q.page) - 1) * size);
  params.Add("limit", limit).Add("offset", offset);
  std::string sql = "SELECT * ";
  sql.append(from_where).append(" ORDER BY ").append(order_by).append(ex.dialect().LimitOffset());
  NORLA_ASSIGN_OR_RETURN(out.items, ex.Select<T>(sql, params));
  return out;
}

}  // namespace norla::repo::store
