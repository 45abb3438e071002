/*
 * Reads and writes tenant settings in sys_config, where tenant and key together identify a row.
 * Lookups and deletes run on the shared handle, while an upsert can also run on a caller's
 * executor and so join its transaction.
 */
#include "repo/store/config_store.h"

#include "db/db.h"
#include "db/like.h"
#include "repo/repos.h"
#include "repo/store/fill.h"
#include "repo/store/store_helpers.h"

namespace norla::repo::store {

using core::Result;
using core::Status;
using model::SysConfig;

Status SysConfigStore::Delete(int64_t tenant_id, std::string_view key) {
  return WriteStatus(db_->Exec("DELETE FROM sys_config WHERE tenant_id=:t AND config_key=:key",
                               {{"t", tenant_id}, {"key", key}}));
}

Result<SysConfig> SysConfigStore::Get(int64_t tenant_id, std::string_view key) {
  return db_->Get<SysConfig>("SELECT * FROM sys_config WHERE tenant_id=:t AND config_key=:key",
                             {{"t", tenant_id}, {"key", key}});
}

// The prefix becomes a LIKE pattern: "print." turns into "print.%", and an empty prefix matches
// every key of the tenant.
Result<std::vector<SysConfig>> SysConfigStore::ListByPrefix(int64_t tenant_id, std::string_view prefix) {
  std::string pattern(prefix);
  pattern += '%';
  return db_->Select<SysConfig>("SELECT * FROM sys_config WHERE tenant_id=:t AND config_key LIKE :prefix" +
                                    std::string(db::LikeCollate(db_->dialect())) + " ORDER BY config_key",
                                {{"t", tenant_id}, {"prefix", std::move(pattern)}});
}

Status SysConfigStore::Upsert(const SysConfig& c) { return Upsert(*db_, c); }

// The version is counted by the database and any value in the record is ignored: a first write
// stores 1, the next 2. The version and time assignments are appended as text, so they must
// directly follow the update list that d.Upsert ends with.
Status SysConfigStore::Upsert(db::Executor& ex, const SysConfig& c) {
  static const db::PerDialect kSql([](const db::Dialect& d) {
    return "INSERT INTO sys_config (id, tenant_id, config_key, config_value, config_type, description, "
           "sync_version) "
           "VALUES (:id, :tenant_id, :config_key, :config_value, :config_type, :description, 1)" +
           d.Upsert({"tenant_id", "config_key"}, {"config_value", "config_type", "description"}) +
           ", sync_version=sync_version+1, updated_at=" + std::string(d.Now());
  });
  // One statement, so two first writes of a new key never collide: the row is created with version 1
  // (and the record's id), or updated in place with its version raised by one.
  return WriteStatus(ex.Exec(kSql(ex.dialect()), db::Bind(c)));
}

// Needs r.db to be set already, since the store copies that pointer.
void FillConfigStore(Repos& r) { r.sys_config = std::make_shared<SysConfigStore>(r.db); }

}  // namespace norla::repo::store
