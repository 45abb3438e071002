#pragma once

// A database at the current schema for one test, on the engine the run is for, removed or recycled
// when the fixture ends.
//
//   norla::testing::TempDb tdb;
//   auto repos = norla::repo::NewRepos(tdb.driver(), tdb.db());
//
// The engine: NORLA_TEST_DRIVER ("sqlite", the default, or "mysql"). ctest registers the repository,
// service and API suites once per engine (tests/CMakeLists.txt), so one set of test sources runs on
// both.
//
// SQLite: a fresh file in a temporary folder, migrated by the real embedded migrations.
//
// MySQL (the server named by NORLA_TEST_MYSQL_DSN, which scripts/mariadb-test-server.sh starts): the
// embedded migrations run once into a template database named after a hash of the migration texts.
// Each test then takes a slot database (a named server lock held on a connection of its own for the
// life of the process), created from the template's tables the first time and reset to the template's
// rows (the seeds) each time it is taken. Creating tables costs tens of milliseconds each on InnoDB,
// truncating the few that a test wrote to a few, so the many short test processes stay fast. Without
// a DSN the MySQL run skips every test with a message (engine_env.cc), and the fixtures GoogleTest
// still builds for them get SQLite databases.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/migrate.h"

namespace norla::testing {

// The engine of this run.
inline std::string TestDriver() {
  const char* d = std::getenv("NORLA_TEST_DRIVER");
  return (d && std::string(d) == "mysql") ? "mysql" : "sqlite";
}

// The MySQL server of this run, or "" when none was started.
inline std::string TestMysqlDsn() {
  const char* d = std::getenv("NORLA_TEST_MYSQL_DSN");
  return d ? d : "";
}

// A run for MySQL that names no server: each of its tests is skipped before it starts (engine_env.cc).
inline bool MysqlRunWithoutServer() { return TestDriver() == "mysql" && TestMysqlDsn().empty(); }

namespace detail {

// The DSN with its database name replaced.
inline std::string WithDatabase(const std::string& dsn, const std::string& name) {
  size_t slash = dsn.rfind('/');
  if (slash == std::string::npos) return dsn + "/" + name;
  size_t q = dsn.find('?', slash);
  return dsn.substr(0, slash + 1) + name + (q == std::string::npos ? "" : dsn.substr(q));
}

inline std::unique_ptr<db::Database> OpenMysql(const std::string& dsn, int max_open = 50,
                                               int lifetime = 300) {
  db::DbSettings s;
  s.driver = "mysql";
  s.mysql_dsn = dsn;
  s.mysql_max_open = max_open;
  s.mysql_max_idle = max_open < 10 ? max_open : 10;
  s.mysql_max_lifetime = lifetime;
  auto opened = db::Database::Open(s);
  if (!opened.ok()) throw std::runtime_error("open test mysql: " + opened.error().Text());
  return std::move(opened).value();
}

inline void Must(const core::Status& s, const std::string& what) {
  if (!s.ok()) throw std::runtime_error(what + ": " + s.error().Text());
}

// The template and slot databases of this process; the slot is kept for the whole process and reset
// for each fixture.
class MysqlSlots {
 public:
  static MysqlSlots& Get() {
    static MysqlSlots slots;
    return slots;
  }

  // A database at the seeded schema, reset; a Database of its own, so a test may close it.
  std::shared_ptr<db::Database> Take() {
    if (slot_.empty()) Acquire();
    if (Shape(slot_) != shape_) Rebuild();  // a test changed the schema (dropped an index, added a table)
    std::shared_ptr<db::Database> db(OpenMysql(detail::WithDatabase(dsn_, slot_)).release());
    Reset(*db);
    return db;
  }

  const std::string& slot_name() const { return slot_; }

 private:
  MysqlSlots() {
    dsn_ = TestMysqlDsn();
    if (dsn_.empty()) throw std::runtime_error("NORLA_TEST_MYSQL_DSN is not set");
    size_t h = 0;
    for (const auto& f : db::EmbeddedMysqlMigrations()) {
      h = h * 1000003u ^ std::hash<std::string_view>()(f.name);
      h = h * 1000003u ^ std::hash<std::string_view>()(f.data);
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016zx", h);
    hash_ = std::string(hex).substr(0, 12);
    template_ = "norla_tpl_" + hash_;
    // One connection held for the life of the process: its named locks guard the template and the slot.
    locks_ = OpenMysql(dsn_, 1, 0);
  }

  void Acquire() {
    auto got = locks_->Get<int64_t>("SELECT GET_LOCK(:n, 300)", {{"n", "norla_tpl_" + hash_}});
    if (!got.ok() || *got != 1) throw std::runtime_error("lock the template database");
    auto exists = locks_->Get<int64_t>(
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=:s AND table_name='norla_ready'",
        {{"s", template_}});
    Must(exists.ok() ? core::Ok() : exists.error(), "look for the template");
    if (*exists == 0) {
      Must(Ok(locks_->Exec("DROP DATABASE IF EXISTS " + template_)), "drop the template");
      Must(Ok(locks_->Exec("CREATE DATABASE " + template_ +
                           " CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin")),
           "create the template");
      auto tpl = OpenMysql(detail::WithDatabase(dsn_, template_), 4);
      Must(db::RunMigrations(*tpl), "migrate the template");
      Must(Ok(tpl->Exec("CREATE TABLE norla_ready (x INT)")), "mark the template");
      tpl->Close();
    }
    auto tables = locks_->Select<std::string>(
        "SELECT table_name FROM information_schema.tables WHERE table_schema=:s AND "
        "table_name<>'norla_ready' "
        "ORDER BY table_name",
        {{"s", template_}});
    Must(tables.ok() ? core::Ok() : tables.error(), "list the template's tables");
    tables_ = std::move(tables).value();
    // The names of the tables that hold a row, in one statement.
    for (const auto& t : tables_) {
      holding_sql_ += (holding_sql_.empty() ? "" : " UNION ALL ") +
                      ("SELECT '" + t + "' FROM (SELECT 1 FROM " + t + " LIMIT 1) " + t);
    }
    for (const auto& t : tables_) {
      auto any =
          locks_->Get<int64_t>("SELECT COUNT(*) FROM (SELECT 1 FROM " + template_ + "." + t + " LIMIT 1) x");
      Must(any.ok() ? core::Ok() : any.error(), "look into " + t);
      if (*any > 0) seeded_.push_back(t);
    }
    (void)locks_->Get<int64_t>("SELECT RELEASE_LOCK(:n)", {{"n", "norla_tpl_" + hash_}});

    for (int k = 0; k < 1000; ++k) {
      std::string lock = "norla_slot_" + hash_ + "_" + std::to_string(k);
      auto r = locks_->Get<int64_t>("SELECT GET_LOCK(:n, 0)", {{"n", lock}});
      if (!r.ok() || *r != 1) continue;
      slot_ = "norla_s" + std::to_string(k) + "_" + hash_;
      break;
    }
    if (slot_.empty()) throw std::runtime_error("no free test database slot");
    auto ready = locks_->Get<int64_t>(
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=:s AND table_name='norla_ready'",
        {{"s", slot_}});
    Must(ready.ok() ? core::Ok() : ready.error(), "look for the slot");
    shape_ = Shape(template_);
    if (*ready == 0) Rebuild();
  }

  // Tables, columns and indexes of a database, as one text.
  std::string Shape(const std::string& schema) {
    auto r = locks_->Get<std::string>(
        "SELECT CONCAT((SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=:s AND "
        "table_name<>'norla_ready'), '/', (SELECT COUNT(*) FROM information_schema.columns WHERE "
        "table_schema=:s), '/', (SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema=:s))",
        {{"s", schema}});
    Must(r.ok() ? core::Ok() : r.error(), "read the shape of " + schema);
    return *r;
  }

  void Rebuild() {
    Must(Ok(locks_->Exec("DROP DATABASE IF EXISTS " + slot_)), "drop the slot");
    Must(Ok(locks_->Exec("CREATE DATABASE " + slot_ + " CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin")),
         "create the slot");
    for (const auto& t : tables_) {
      Must(Ok(locks_->Exec("CREATE TABLE " + slot_ + "." + t + " LIKE " + template_ + "." + t)), "copy " + t);
    }
    Must(Ok(locks_->Exec("CREATE TABLE " + slot_ + ".norla_ready (x INT)")), "mark the slot");
  }

  // Emptied by TRUNCATE, which leaves nothing behind: rows removed by DELETE stay in InnoDB's indexes,
  // marked, until its purge thread gets to them, and a marked row with the key that a statement looks
  // for makes InnoDB lock on past it into the neighbouring keys (another tenant's). Whether a test then
  // waits on a lock would depend on how far purge had got since the previous test in this slot.
  // Truncating costs milliseconds per table, so only tables holding rows are truncated.
  void Reset(db::Database& db) {
    auto used = db.Select<std::string>(holding_sql_);
    Must(used.ok() ? core::Ok() : used.error(), "find the tables holding rows");
    for (const auto& t : *used) Must(Ok(db.Exec("TRUNCATE TABLE " + t)), "empty " + t);
    for (const auto& t : seeded_) {
      Must(Ok(db.Exec("INSERT INTO " + t + " SELECT * FROM " + template_ + "." + t)), "seed " + t);
    }
  }

  template <class R>
  static core::Status Ok(const R& r) {
    if (!r.ok()) return r.error();
    return core::Ok();
  }

  std::string dsn_, hash_, template_, slot_, shape_;
  std::string holding_sql_;  // lists the tables that hold rows (Reset)
  std::vector<std::string> tables_;
  std::vector<std::string> seeded_;  // the tables the migrations put rows in
  std::unique_ptr<db::Database> locks_;
};

}  // namespace detail

class TempDb {
 public:
  TempDb() : TempDb(TestDriver()) {}

  // In a MySQL run without a server every test is skipped, but GoogleTest builds its fixture first:
  // the fixture is built on SQLite then, so that building it cannot fail.
  explicit TempDb(const std::string& driver)
      : driver_(driver == "mysql" && MysqlRunWithoutServer() ? "sqlite" : driver) {
    if (driver_ == "mysql") {
      db_ = detail::MysqlSlots::Get().Take();
      return;
    }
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

  const std::string& driver() const { return driver_; }
  const std::shared_ptr<db::Database>& db() const { return db_; }
  db::Database& operator*() const { return *db_; }
  db::Database* operator->() const { return db_.get(); }
  // The SQLite folder (empty on MySQL).
  const std::filesystem::path& dir() const { return dir_; }

  // A second handle on the same database, with connections of its own, as a second server program
  // holds one; on MySQL a pool of at most `max_open` connections. Close it before this fixture ends.
  std::shared_ptr<db::Database> OpenAnother(int max_open = 50) const {
    if (driver_ == "mysql") {
      return std::shared_ptr<db::Database>(
          detail::OpenMysql(detail::WithDatabase(TestMysqlDsn(), detail::MysqlSlots::Get().slot_name()),
                            max_open)
              .release());
    }
    db::DbSettings settings;
    settings.sqlite_path = dir_.string();
    auto opened = db::Database::Open(settings);
    if (!opened.ok()) throw std::runtime_error("open test database again: " + opened.error().Text());
    return std::shared_ptr<db::Database>(std::move(opened).value().release());
  }

 private:
  void Cleanup() {
    if (driver_ == "mysql") {
      if (db_) db_->Close();
      db_.reset();  // the slot stays locked for the next fixture of this process
      return;
    }
    if (db_) db_->Close();
    db_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string driver_;
  std::filesystem::path dir_;
  std::shared_ptr<db::Database> db_;
};

}  // namespace norla::testing
