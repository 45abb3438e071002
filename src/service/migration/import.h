#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "service/migration/tables.h"

namespace norla::db {
class Database;
}

namespace norla::repo {
struct Repos;
}
namespace norla::service::migration {

class SpooledDocument;

// The old-to-new identifier tables of one import (or of one phased import across its requests).
struct IdMaps {
  std::array<std::unordered_map<int64_t, int64_t>, kMapCount> maps;
  std::unordered_map<int64_t, int64_t>& operator[](MapId id) { return maps[id]; }
};

// What an import did to one array: rows inserted, rows whose write failed and was skipped, and rows
// the tenant already had under the same code or name (roles, users, warehouses, payment methods,
// units; links already present), which were matched instead of inserted.
struct TableCount {
  int64_t written = 0;
  int64_t skipped = 0;
  int64_t matched = 0;
};

struct ImportReport {
  std::vector<std::pair<std::string, TableCount>> tables;  // in the order written

  TableCount& For(std::string_view key);
  int64_t Written(std::string_view key) const;
  // {"categories": {"written": n, "skipped": n, "matched": n}, ...}
  core::Json TablesJson() const;
};

// Writes migration documents into a tenant as new rows with new identifiers, translating the
// references between them. Its SQL bypasses the change log: imported rows are not synchronised
// changes. The document is read from its spool (SpooledDocument) one row at a time.
class ImportService {
 public:
  explicit ImportService(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}
  // Over the set's database.
  explicit ImportService(const repo::Repos& repos);

  // The whole document in one transaction: all or nothing.
  core::Result<ImportReport> Import(int64_t tenant_id, const SpooledDocument& doc) const;

  // One phase of the tenant's session `session_id` (session.h) in its own transaction, with the
  // session's identifier tables and its completed mark written in the same transaction. A phase the
  // session already completed answers at once with an empty report and `ran` false; a session that is
  // unknown, another tenant's or expired at `now_ms` answers Error::NoRows().
  core::Result<ImportReport> RunPhase(int64_t tenant_id, const std::string& session_id, std::string_view phase,
                                      const SpooledDocument& doc, int64_t now_ms, bool* ran = nullptr) const;

 private:
  std::shared_ptr<db::Database> db_;
};

}  // namespace norla::service::migration
