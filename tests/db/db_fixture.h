/*
 * Each test gets a fresh database: SetUp opens it and creates the table before the test body, and
 * a fatal failure there keeps the body from running. Settings serves suites that open databases
 * themselves.
 */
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
#include "support/temp_dir.h"

namespace norla::db::dbtest {

namespace fs = std::filesystem;

using norla::testing::TempDir;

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
    s.sqlite_path = dir_.File("data");
    auto r = Database::Open(s);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    db_ = std::move(r).value();
    ASSERT_TRUE(db_->Exec("CREATE TABLE item (id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE, note TEXT, "
                          "parent_id INTEGER, weight REAL, price REAL NOT NULL DEFAULT 0, qty INTEGER NOT NULL "
                          "DEFAULT 0, active INTEGER NOT NULL DEFAULT 0, big INTEGER NOT NULL DEFAULT 0, "
                          "created_at TEXT NOT NULL DEFAULT (datetime('now')))")
                    .ok());
  }

  // A failed ASSERT here returns only from this helper; the calling test carries on.
  void Insert(int64_t id, std::string code, core::NullString note = {}) {
    auto r = db_->Exec("INSERT INTO item (id, code, note) VALUES (:id, :code, :note)",
                       {{"id", id}, {"code", std::move(code)}, {"note", note}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  // Declared before db_ so that it is destroyed after it: the database object goes first, while
  // its folder object still exists.
  TempDir dir_;
  std::unique_ptr<Database> db_;
};

}  // namespace norla::db::dbtest
