/*
 * Declares the store that reads, lists, deletes and upserts settings by tenant and key.
 */
#pragma once

// SQLite implementation of the settings store; holds the shared database handle and nothing else.

#include <memory>

#include "repo/config_repo.h"

namespace norla::db {
class Database;
}

namespace norla::repo::store {

class SysConfigStore : public SysConfigRepo {
 public:
  explicit SysConfigStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Delete(int64_t tenant_id, std::string_view key) override;
  core::Result<model::SysConfig> Get(int64_t tenant_id, std::string_view key) override;
  core::Result<std::vector<model::SysConfig>> ListByPrefix(int64_t tenant_id,
                                                           std::string_view prefix) override;
  core::Status Upsert(const model::SysConfig& c) override;
  // Takes the caller's executor, so several settings can be written in one transaction; the form
  // above commits each write separately.
  core::Status Upsert(db::Executor& ex, const model::SysConfig& c) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

}  // namespace norla::repo::store
