// The MySQL migrations mirror the SQLite ones: the same files, and the same seed rows after a run.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "db/db.h"
#include "db/migrate.h"
#include "support/temp_db.h"

namespace norla::db {
namespace {

TEST(MysqlMigrationsTest, EveryFileHasItsMysqlForm) {
  std::set<std::string> sqlite, mysql;
  for (const auto& f : EmbeddedSqliteMigrations()) sqlite.insert(std::string(f.name.substr(f.name.rfind('/') + 1)));
  for (const auto& f : EmbeddedMysqlMigrations()) mysql.insert(std::string(f.name.substr(f.name.rfind('/') + 1)));
  EXPECT_EQ(mysql, sqlite);
  for (const auto& f : EmbeddedMysqlMigrations()) {
    std::string text(f.data);
    for (const char* sqlite_only : {"datetime(", "INSERT OR ", "AUTOINCREMENT", "printf("}) {
      EXPECT_EQ(text.find(sqlite_only), std::string::npos) << f.name << " holds " << sqlite_only;
    }
  }
}

TEST(MysqlMigrationsTest, SeedsMatchSqliteAndRerunChangesNothing) {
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
  for (const char* q : probes) {
    auto a = lite->Get<std::string>(q);
    auto b = my->Get<std::string>(q);
    ASSERT_TRUE(a.ok()) << q << ": " << a.error().Text();
    ASSERT_TRUE(b.ok()) << q << ": " << b.error().Text();
    EXPECT_EQ(*b, *a) << q;
  }
  // The seeded passwords come from the settings, hashed, never the plain text.
  auto hash = my->Get<std::string>("SELECT password FROM sys_user WHERE id=1");
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(hash->rfind("$2", 0), 0u);

  // A second run (a second server starting on the same database) records nothing new and adds no rows.
  auto before = my->Get<int64_t>("SELECT COUNT(*) FROM sys_user");
  auto report = RunMigrationFiles(*my, EmbeddedMysqlMigrations());
  ASSERT_TRUE(report.ok()) << report.error().Text();
  EXPECT_TRUE(report->applied.empty());
  EXPECT_EQ(report->skipped.size(), EmbeddedMysqlMigrations().size());
  EXPECT_EQ(my->Get<int64_t>("SELECT COUNT(*) FROM sys_user").value_or(-1), before.value_or(-2));
}

}  // namespace
}  // namespace norla::db
