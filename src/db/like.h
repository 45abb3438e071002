#pragma once

// Follows a "col LIKE :pattern" so that the match ignores letter case as SQLite's LIKE does, while '='
// and unique keys compare texts byte for byte on both stores: "" on SQLite, a case-insensitive
// collation for the pattern on MySQL (whose text columns are utf8mb4_nopad_bin).
//
//   where += " AND name LIKE :kw" + std::string(db::LikeCollate(db_->dialect()));

#include <string_view>

#include "db/dialect.h"

namespace norla::db {

std::string_view LikeCollate(const Dialect& d);

}  // namespace norla::db
