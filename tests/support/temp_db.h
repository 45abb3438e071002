#pragma once

// A SQLite database in a fresh temporary folder, brought to the current schema by the real embedded
// migrations, removed with its folder when the fixture ends.
//
//   norla::testing::TempDb tdb;
//   auto repos = norla::repo::NewRepos("sqlite", tdb.db());

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "db/db.h"
#include "db/migrate.h"

namespace norla::testing {

class TempDb {
 public:
  TempDb() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "norla-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    try {
      db::DbSettings settings;
      settings.sqlite_path = dir_.string();
      auto opened = db::Database::Open(settings);
      if (!opened.ok()) throw std::runtime_error("open test database: " + opened.error().Text());
      db_ = std::shared_ptr<db::Database>(std::move(opened).value().release());
      auto st = db::RunMigrations(*db_);
      if (!st.ok()) throw std::runtime_error("migrate test database: " + st.error().Text());
    } catch (...) {
      Cleanup();  // the destructor does not run for a constructor that throws
      throw;
    }
  }

  ~TempDb() { Cleanup(); }

  TempDb(const TempDb&) = delete;
  TempDb& operator=(const TempDb&) = delete;

  const std::shared_ptr<db::Database>& db() const { return db_; }
  db::Database& operator*() const { return *db_; }
  db::Database* operator->() const { return db_.get(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  void Cleanup() {
    if (db_) db_->Close();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  std::shared_ptr<db::Database> db_;
};

}  // namespace norla::testing
