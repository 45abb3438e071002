#pragma once

// A SQLite database in a fresh temporary folder, brought to the current schema by the real embedded
// migrations, removed with its folder when the fixture ends.
//
//   norla::testing::TempDb tdb;
//   auto repos = norla::repo::NewRepos("sqlite", tdb.db());

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/embedded.h"
#include "db/db.h"

namespace norla::db {
// Generated from migrations/sqlite/*.up.sql by the build.
const std::vector<core::EmbeddedFile>& EmbeddedSqliteMigrations();
}  // namespace norla::db

namespace norla::testing {

class TempDb {
 public:
  TempDb() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "norla-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    db::DbSettings settings;
    settings.sqlite_path = dir_.string();
    auto opened = db::Database::Open(settings);
    if (!opened.ok()) throw std::runtime_error("open test database: " + opened.error().Text());
    db_ = std::shared_ptr<db::Database>(std::move(opened).value().release());
    Migrate();
  }

  ~TempDb() {
    if (db_) db_->Close();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  TempDb(const TempDb&) = delete;
  TempDb& operator=(const TempDb&) = delete;

  const std::shared_ptr<db::Database>& db() const { return db_; }
  db::Database& operator*() const { return *db_; }
  db::Database* operator->() const { return db_.get(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  // Runs every embedded migration file in name order, one statement at a time.
  void Migrate() {
    std::vector<core::EmbeddedFile> files = db::EmbeddedSqliteMigrations();
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& f : files) {
      if (!f.name.ends_with(".up.sql")) continue;
      for (const auto& stmt : Split(f.data)) {
        auto r = db_->Exec(stmt, {{"admin_password_hash", "x"}, {"desktop_pin", "1234"}, {"desktop_pin_hash", "x"}});
        if (!r.ok()) {
          throw std::runtime_error("migration " + std::string(f.name) + ": " + r.error().Text() + "\n" + stmt);
        }
      }
    }
  }

  static std::vector<std::string> Split(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      pos = end + 1;
      size_t first = line.find_first_not_of(" \t\r");
      if (first == std::string_view::npos || line.substr(first).starts_with("--")) continue;
      cur.append(line).append("\n");
    }
    size_t start = 0;
    while (start < cur.size()) {
      size_t semi = cur.find(';', start);
      if (semi == std::string::npos) semi = cur.size();
      std::string stmt = cur.substr(start, semi - start);
      if (stmt.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(stmt);
      start = semi + 1;
    }
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<db::Database> db_;
};

}  // namespace norla::testing
