#pragma once

// The statements a piece of work runs on SQLite, with their values in place, and how each read among them
// would run on the engine under test over the same rows: a read that walks a table or a whole index, or
// sorts, costs what the table's history holds rather than what the work needs.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/db.h"
#include "support/temp_db.h"

namespace norla::testing {

// Records the statements the writer of a SQLite database runs between Start and Stop.
class StatementTrace {
 public:
  explicit StatementTrace(db::Database& db) : db_(db) {}
  void Start() { Set(true); }
  void Stop() { Set(false); }
  const std::vector<std::string>& statements() const { return statements_; }

 private:
  void Set(bool on) {
    ASSERT_TRUE(db_.WithNativeWriter([&](sqlite3* h) -> core::Status {
                     sqlite3_trace_v2(
                         h, on ? SQLITE_TRACE_STMT : 0,
                         on ? +[](unsigned, void* out, void* stmt, void*) -> int {
                           if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt))) {
                             static_cast<std::vector<std::string>*>(out)->emplace_back(sql);
                             sqlite3_free(sql);
                           }
                           return 0;
                         }
                            : nullptr,
                         &statements_);
                     return core::Ok();
                   })
                    .ok());
  }

  db::Database& db_;
  std::vector<std::string> statements_;
};

// Explains each read among `statements` on `tdb` (SQLite's query plan; MariaDB's EXPLAIN, run by ANALYZE,
// which also counts the rows each step read): every step that walks a table or a whole index, sorts, or
// reads more than `most_rows` rows (MariaDB) is a failure of the test. Answers how many were explained.
inline int ExpectReadsBounded(TempDb& tdb, const std::vector<std::string>& statements,
                              double most_rows = 10) {
  using core::Json;
  auto names = tdb->Select<std::string>(tdb.driver() == "mysql"
                                            ? "SELECT table_name FROM information_schema.tables WHERE "
                                              "table_schema = DATABASE()"
                                            : "SELECT name FROM sqlite_master WHERE type = 'table'");
  EXPECT_TRUE(names.ok());
  if (!names.ok()) return 0;
  const std::set<std::string> tables(names->begin(), names->end());
  auto text = [](const Json& step, const char* key) {
    return step.contains(key) && step[key].is_string() ? step[key].get<std::string>() : std::string();
  };
  auto steps = [&](const std::string& sql) {
    Json out = Json::array();
    auto rows = tdb->Query(sql);
    EXPECT_TRUE(rows.ok()) << sql;
    if (!rows.ok()) return out;
    while (rows->Next()) {
      Json step = Json::object();
      for (int i = 0; i < rows->row().size(); ++i) {
        const std::string name(rows->row().name(i));
        if (rows->row().Type(i) == db::Value::Kind::kNull) {
          step[name] = nullptr;
        } else if (rows->row().Type(i) == db::Value::Kind::kInt ||
                   rows->row().Type(i) == db::Value::Kind::kReal) {
          step[name] = rows->row().Float64(i);
        } else {
          step[name] = std::string(rows->row().String(i));
        }
      }
      out.push_back(std::move(step));
    }
    return out;
  };
  int explained = 0;
  for (const auto& sql : statements) {
    if (sql.rfind("SELECT", 0) != 0) continue;
    ++explained;
    if (tdb.driver() == "mysql") {
      for (const auto& step : steps("ANALYZE " + sql)) {
        const std::string type = text(step, "type"), extra = text(step, "Extra");
        if (!tables.count(text(step, "table"))) continue;
        EXPECT_TRUE(type != "ALL" && type != "index" && extra.find("filesort") == std::string::npos)
            << step.dump() << " in " << sql;
        const Json& read = step["r_rows"];
        const double rows = read.is_number() ? read.get<double>() : std::atof(text(step, "r_rows").c_str());
        EXPECT_LE(rows, most_rows) << step.dump() << " in " << sql;
      }
    } else {
      // "SCAN <table>" walks a table (or a whole index of it); a scan of a subquery's rows does not, and a
      // temporary tree sorts.
      for (const auto& step : steps("EXPLAIN QUERY PLAN " + sql)) {
        const std::string detail = text(step, "detail");
        const bool scans =
            detail.rfind("SCAN ", 0) == 0 && tables.count(detail.substr(5, detail.find(' ', 5) - 5));
        EXPECT_FALSE(scans || detail.find("TEMP B-TREE") != std::string::npos) << detail << " in " << sql;
      }
    }
  }
  return explained;
}

}  // namespace norla::testing
