#pragma once

// The database suites' fixture: a temporary folder and a SQLite database in it with one table of items.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "db/db.h"

namespace norla::db::dbtest {

namespace fs = std::filesystem;

// A temporary folder removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "norla-db-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline DbSettings Settings(std::string path, std::string driver = "sqlite") {
  DbSettings s;
  s.driver = std::move(driver);
  s.sqlite_path = std::move(path);
  return s;
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DbSettings s;
    s.sqlite_path = dir_.path() + "/data";
    auto r = Database::Open(s);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    db_ = std::move(r).value();
    ASSERT_TRUE(db_->Exec("CREATE TABLE item (id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE, note TEXT, "
                          "parent_id INTEGER, weight REAL, price REAL NOT NULL DEFAULT 0, qty INTEGER NOT NULL "
                          "DEFAULT 0, active INTEGER NOT NULL DEFAULT 0, big INTEGER NOT NULL DEFAULT 0, "
                          "created_at TEXT NOT NULL DEFAULT (datetime('now')))")
                    .ok());
  }

  void Insert(int64_t id, std::string code, core::NullString note = {}) {
    auto r = db_->Exec("INSERT INTO item (id, code, note) VALUES (:id, :code, :note)",
                       {{"id", id}, {"code", std::move(code)}, {"note", note}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  TempDir dir_;
  std::unique_ptr<Database> db_;
};

}  // namespace norla::db::dbtest
