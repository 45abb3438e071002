#pragma once

// A migrated SQLite database in a temporary folder with the repository set over it, removed again when
// the benchmark ends. `db` is null when opening or migrating failed.

#include <stdlib.h>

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

}  // namespace norla::bench
