#pragma once

// A migrated SQLite database in a temporary folder with the repository set over it, removed again when
// the benchmark ends. `db` is null when opening or migrating failed.

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "db/db.h"
#include "db/migrate.h"
#include "repo/repos.h"

namespace norla::bench {

struct BenchDb {
  std::string dir;
  std::shared_ptr<db::Database> db;
  repo::Repos repos;

  BenchDb() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "norla-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    db::DbSettings s;
    s.sqlite_path = dir;
    auto opened = db::Database::Open(s);
    if (!opened.ok()) return;
    db = std::shared_ptr<db::Database>(std::move(opened).value().release());
    if (!db::RunMigrations(*db).ok()) db.reset();
    if (db) repos = std::move(repo::NewRepos("sqlite", db)).value();
  }
  ~BenchDb() {
    repos = {};
    if (db) db->Close();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  BenchDb(const BenchDb&) = delete;
  BenchDb& operator=(const BenchDb&) = delete;
};

// Warehouse 1 of tenant 1 and its empty stock rows for products first_product .. first_product + n - 1,
// so the bare-sqlite3 floors update rows that exist, as the services do.
inline void SeedStockRows(sqlite3* h, int64_t first_product, int n) {
  sqlite3_exec(h,
               "INSERT OR IGNORE INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) "
               "VALUES (1, 1, 'W1', 'main')",
               nullptr, nullptr, nullptr);
  for (int i = 0; i < n; ++i) {
    std::string sql =
        "INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty, cost_amount, avg_cost) "
        "VALUES (" +
        std::to_string(i + 1) + ", 1, 1, " + std::to_string(first_product + i) + ", 0, 0, 0)";
    sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
  }
}

}  // namespace norla::bench
