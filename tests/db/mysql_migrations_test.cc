// The MySQL migrations mirror the SQLite ones: the same files, and the same seed rows after a run.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "db/columns.h"
#include "db/db.h"
#include "db/migrate.h"
#include "support/temp_db.h"

namespace norla::db {
namespace {

// Works on the embedded lists alone and opens no database, so it runs without a MySQL server.
// Names are compared as sets with their directories cut off, then each MySQL text is searched for
// SQLite syntax.
TEST(MysqlMigrationsTest, EveryFileHasItsMysqlForm) {
  std::set<std::string> sqlite, mysql;
  // Keeps what follows the last slash, so "mysql/000001_init.up.sql" becomes "000001_init.up.sql".
  // With no slash, rfind gives npos, npos + 1 wraps to 0 and the whole name stays.
  for (const auto& f : EmbeddedSqliteMigrations()) sqlite.insert(std::string(f.name.substr(f.name.rfind('/') + 1)));
  for (const auto& f : EmbeddedMysqlMigrations()) mysql.insert(std::string(f.name.substr(f.name.rfind('/') + 1)));
  // Set equality works both ways: a migration added to or removed from one side only fails here.
  EXPECT_EQ(mysql, sqlite);
  for (const auto& f : EmbeddedMysqlMigrations()) {
    std::string text(f.data);
    // The search is plain and case-sensitive over the whole text, so even a mention inside an SQL
    // comment of a migration fails.
    for (const char* sqlite_only : {"datetime(", "INSERT OR ", "AUTOINCREMENT", "printf("}) {
      EXPECT_EQ(text.find(sqlite_only), std::string::npos) << f.name << " holds " << sqlite_only;
    }
  }
}

TEST(MysqlMigrationsTest, SeedsMatchSqliteAndRerunChangesNothing) {
  // GTEST_SKIP returns from the test body, so nothing below runs without a server.
  if (testing::TestMysqlDsn().empty()) GTEST_SKIP() << "no MariaDB/MySQL server (NORLA_TEST_MYSQL_DSN)";
  testing::TempDb lite("sqlite");
  testing::TempDb my("mysql");
  // Row counts and key columns of every seeded table.
  const char* probes[] = {
      "SELECT COUNT(*) FROM sys_permission",
      "SELECT COUNT(*) FROM sys_role",
      "SELECT COUNT(*) FROM sys_role_permission",
      "SELECT COUNT(*) FROM sys_user",
      "SELECT COUNT(*) FROM sys_user_role",
      "SELECT COUNT(*) FROM sys_tenant",
      "SELECT COUNT(*) FROM md_unit",
      "SELECT COUNT(*) FROM md_warehouse",
      "SELECT COUNT(*) FROM md_payment_method",
      "SELECT COUNT(*) FROM mbr_level",
      "SELECT SUM(id) FROM sys_permission",
      "SELECT tenant_code FROM sys_tenant WHERE id=1",
      "SELECT username FROM sys_user WHERE id=2",
  };
  // Each probe yields one value, read as a string so that counts, sums and names go through the
  // same comparison. SUM(id) tells apart seeds that agree in number but not in their ids.
  for (const char* q : probes) {
    auto a = lite->Get<std::string>(q);
    auto b = my->Get<std::string>(q);
    // Both results must be asserted before they are dereferenced below.
    ASSERT_TRUE(a.ok()) << q << ": " << a.error().Text();
    ASSERT_TRUE(b.ok()) << q << ": " << b.error().Text();
    EXPECT_EQ(*b, *a) << q;
  }
  // The seeded passwords come from the settings, hashed, never the plain text.
  auto hash = my->Get<std::string>("SELECT password FROM sys_user WHERE id=1");
  ASSERT_TRUE(hash.ok());
  // rfind with position 0 can match only at the start, so this tests the prefix, here that of a
  // bcrypt hash.
  EXPECT_EQ(hash->rfind("$2", 0), 0u);

  // A second run (a second server starting on the same database) records nothing new and adds no rows.
  auto before = my->Get<int64_t>("SELECT COUNT(*) FROM sys_user");
  auto report = RunMigrationFiles(*my, EmbeddedMysqlMigrations());
  ASSERT_TRUE(report.ok()) << report.error().Text();
  // Nothing applied and all files skipped together mean that the first run recorded each
  // migration.
  EXPECT_TRUE(report->applied.empty());
  EXPECT_EQ(report->skipped.size(), EmbeddedMysqlMigrations().size());
  // The two fallbacks differ, so two failed queries cannot pass as equal counts.
  EXPECT_EQ(my->Get<int64_t>("SELECT COUNT(*) FROM sys_user").value_or(-1), before.value_or(-2));
}

// The text limits held before a write are read from the MySQL migrations, as their statements leave them.
TEST(MysqlMigrationsTest, TextColumnsAsTheStatementsLeaveThem) {
  // The later migration is listed first on purpose: the expected columns come out only if 000001
  // is applied before 000002. In list order the CREATE would come last and leave note as
  // VARCHAR(20) and gone still present.
  const std::vector<core::EmbeddedFile> files = {
      {"mysql/000002_more.up.sql",
       "ALTER TABLE t ADD COLUMN code VARCHAR(32) NOT NULL DEFAULT '';\n"
       "ALTER TABLE t MODIFY note TEXT;\n"
       "ALTER TABLE t DROP COLUMN gone;\n"
       "ALTER TABLE t ADD COLUMN IF NOT EXISTS `flag` TINYINT DEFAULT 0;\n"
       "ALTER TABLE t MODIFY COLUMN kind BIGINT;\n"},
      {"mysql/000001_init.up.sql",
       "-- the first table\n"
       "CREATE TABLE IF NOT EXISTS t (\n"
       "    id    BIGINT NOT NULL PRIMARY KEY,\n"
       "    `name` VARCHAR(191) NOT NULL,\n"
       "    note  VARCHAR(20),\n"
       "    gone  VARCHAR(10),\n"
       "    kind  VARCHAR(8),\n"
       "    price DECIMAL(12, 2),\n"
       "    qty   INT UNSIGNED DEFAULT 0,\n"
       "    n     SMALLINT,\n"
       "    big   LONGTEXT,\n"
       "    UNIQUE KEY uk_t_name (tenant_id, name)\n"
       ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;\n"},
  };
  TextColumns cols = ParseTextColumns(files);
  // Asserted before the lookup, because operator[] would quietly add an empty entry for a missing
  // t.
  ASSERT_EQ(cols.size(), 1u);
  const auto& t = cols["t"];
  std::map<std::string, std::pair<size_t, bool>> got;
  for (const auto& [name, limit] : t) got[name] = {limit.max, limit.bytes};
  // The flag is true where the limit counts bytes and false where it counts characters. note goes
  // from 20 characters to the 65535 bytes of TEXT; kind leaves the map on becoming BIGINT, and the
  // UNIQUE KEY line must not be read as a column.
  const std::map<std::string, std::pair<size_t, bool>> want = {
      {"name", {191, false}}, {"note", {65535, true}}, {"big", {4294967295u, true}}, {"code", {32, false}}};
  EXPECT_EQ(got, want);

  // The integer columns with the values their types hold: kind became one, gone was dropped.
  std::map<std::string, std::pair<int64_t, int64_t>> ranges;
  IntegerColumns ints = ParseIntegerColumns(files);
  for (const auto& [name, r] : ints["t"]) ranges[name] = {r.min, r.max};
  // price is absent because DECIMAL is not an integer type. UNSIGNED moves qty to 0 through 2^32 -
  // 1, while the signed types keep their negative half.
  const std::map<std::string, std::pair<int64_t, int64_t>> want_ranges = {{"id", {INT64_MIN, INT64_MAX}},
                                                                          {"kind", {INT64_MIN, INT64_MAX}},
                                                                          {"qty", {0, 4294967295}},
                                                                          {"n", {-32768, 32767}},
                                                                          {"flag", {-128, 127}}};
  EXPECT_EQ(ranges, want_ranges);
}

// The limits the program holds texts to are the ones the server enforces, column by column.
TEST(MysqlMigrationsTest, TextLimitsMatchTheMigratedSchema) {
  if (testing::TestMysqlDsn().empty()) GTEST_SKIP() << "no MariaDB/MySQL server (NORLA_TEST_MYSQL_DSN)";
  testing::TempDb my("mysql");
  struct Column {
    std::string table_name, column_name, data_type;
    int64_t chars = 0, bytes = 0;
  };
  auto rows = my->Query(
      "SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, CHARACTER_OCTET_LENGTH "
      "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND CHARACTER_MAXIMUM_LENGTH IS NOT NULL "
      "AND TABLE_NAME <> 'schema_migrations'");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  size_t seen = 0;
  // Collects "table.column" for the reverse check at the end, which catches parsed columns that
  // the server does not have.
  std::set<std::string> server;
  while (rows->Next()) {
    const auto& r = rows->row();
    const std::string table = r.Get<std::string>(0), column = r.Get<std::string>(1), type = r.Get<std::string>(2);
    server.insert(table + "." + column);
    auto limit = TextColumnLimit(table, column);
    ASSERT_TRUE(limit.has_value()) << table << "." << column << " " << type;
    // The server reports both lengths; for these types the one in characters (index 3) is the
    // limit, for the others the one in octets (index 4).
    if (type == "varchar" || type == "char") {
      EXPECT_FALSE(limit->bytes) << table << "." << column;
      EXPECT_EQ(static_cast<int64_t>(limit->max), r.Get<int64_t>(3)) << table << "." << column;
    } else {
      EXPECT_TRUE(limit->bytes) << table << "." << column;
      // A MEDIUMTEXT holds more than any text the program keeps.
      EXPECT_EQ(static_cast<int64_t>(limit->max), std::min<int64_t>(r.Get<int64_t>(4), kMaxTextBytes))
          << table << "." << column;
    }
    ++seen;
  }
  // Tells a result read to its end from one that an error cut short.
  ASSERT_TRUE(rows->status().ok());
  // A floor, so that a query matching few or no rows cannot pass with the loop having checked next
  // to nothing.
  EXPECT_GT(seen, 150u);
  // Every integer column of the server is known with its type's range.
  auto ints = my->Query(
      "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
      "DATABASE() AND DATA_TYPE IN ('tinyint', 'smallint', 'mediumint', 'int', 'bigint') AND TABLE_NAME NOT IN "
      "('schema_migrations', 'norla_ready')");  // norla_ready: the test databases' own mark
  ASSERT_TRUE(ints.ok()) << ints.error().Text();
  size_t int_columns = 0;
  while (ints->Next()) {
    const auto& r = ints->row();
    const std::string table = r.Get<std::string>(0), column = r.Get<std::string>(1),
                      type = r.Get<std::string>(2);
    auto range = IntegerColumnRange(table, column);
    ASSERT_TRUE(range.has_value()) << table << "." << column << " " << type;
    // Compares two booleans: the minimum is 0 exactly when the type is unsigned. This needs
    // COLUMN_TYPE, since DATA_TYPE leaves out "unsigned".
    EXPECT_EQ(range->min == 0, type.find("unsigned") != std::string::npos)
        << table << "." << column << " " << type;
    // Matched by prefix because COLUMN_TYPE may carry a width or "unsigned" after the name. 255 is
    // the unsigned maximum, so it bounds both forms.
    if (type.starts_with("tinyint")) {
      EXPECT_LE(range->max, 255) << table << "." << column;
    }
    // An unsigned BIGINT reaches past int64_t, so its maximum too is expected to stop at
    // INT64_MAX.
    if (type.starts_with("bigint")) {
      EXPECT_EQ(range->max, INT64_MAX) << table << "." << column;
    }
    ++int_columns;
  }
  ASSERT_TRUE(ints->status().ok());
  EXPECT_GT(int_columns, 100u);
  // And no column the parse found is missing from the server.
  for (const auto& [table, columns] : ParseTextColumns(EmbeddedMysqlMigrations()))
    for (const auto& [column, limit] : columns) EXPECT_TRUE(server.contains(table + "." + column)) << table << "." << column;
}

}  // namespace
}  // namespace norla::db
