/*
 * Stores the pinyin text of a product or partner through one shared UPDATE that touches a row only
 * when the value differs.
 */
#include "service/masterdata/pinyin_backfill.h"

#include <string>

#include "db/db.h"

namespace norla::service::masterdata {

namespace {

// True when a row was changed; false covers a missing or deleted row and one that already holds
// the value.
core::Result<bool> SetPinyin(db::Executor& ex, const char* table, int64_t tenant_id, int64_t id,
                             std::string_view pinyin) {
  // A table name cannot be a bound parameter, so it is concatenated and must be a fixed name. NULL
  // needs its own test because `<>` never matches it.
  const std::string sql = std::string("UPDATE ") + table +
                          " SET pinyin_name=:pinyin, updated_at=" + std::string(ex.dialect().Now()) +
                          " WHERE tenant_id=:tenant AND id=:id AND deleted_at IS NULL"
                          " AND (pinyin_name IS NULL OR pinyin_name<>:pinyin)";
  auto r = ex.Exec(sql, {{"pinyin", pinyin}, {"tenant", tenant_id}, {"id", id}});
  if (!r.ok()) return r.error();
  return r->rows_affected > 0;
}

}  // namespace

core::Result<bool> SetProductPinyin(db::Executor& ex, int64_t tenant_id, int64_t id,
                                    std::string_view pinyin) {
  return SetPinyin(ex, "md_product", tenant_id, id, pinyin);
}

core::Result<bool> SetPartnerPinyin(db::Executor& ex, int64_t tenant_id, int64_t id,
                                    std::string_view pinyin) {
  return SetPinyin(ex, "md_partner", tenant_id, id, pinyin);
}

}  // namespace norla::service::masterdata
