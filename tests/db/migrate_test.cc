/*
 * Tests the schema migrations on real SQLite files: what a first run builds and seeds, what a
 * repeated or failing run does, and which files are embedded. Fixture tests start from a new
 * temporary folder with a database opened in it, then make runs that report files as applied,
 * warned or skipped. What one run leaves for the next is kept in the database, in
 * schema_migrations, so several tests run, alter the data or that record, and run again. The open
 * tests use folders of their own because they spoil the file or its permissions, and the remaining
 * tests look only at text, with no database.
 */
#include "db/migrate.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/password.h"
#include "db/db.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace norla::db {
namespace {

namespace fs = std::filesystem;

// Every table the schema is expected to hold after all migrations.
const std::vector<std::string> kTables = {
    "app_versions",
    "biz_doc_header",
    "biz_doc_line",
    "biz_doc_sequence",
    "chain_store",
    "chain_store_price",
    "chain_store_user",
    "event_outbox",
    "fin_cashflow",
    "fin_event_fail_log",
    "fin_event_reduction",
    "fin_expense",
    "fin_payable",
    "fin_payment",
    "fin_payment_line",
    "fin_receipt",
    "fin_receipt_line",
    "fin_receivable",
    "fin_settlement",
    "inv_count_header",
    "inv_count_line",
    "inv_price_change",
    "inv_stock",
    "inv_stock_log",
    "mbr_consume_log",
    "mbr_level",
    "mbr_member",
    "mbr_points_log",
    "mbr_recharge_log",
    "md_barcode",
    "md_brand",
    "md_category",
    "md_partner",
    "md_partner_address",
    "md_partner_category",
    "md_partner_contact",
    "md_payment_method",
    "md_product",
    "md_product_image",
    "md_unit",
    "md_warehouse",
    "mig_import_session",
    "mig_import_session_map",
    "platform_admin",
    "pos_payment",
    "pos_pending_order",
    "pos_shift",
    "pos_transaction",
    "pos_transaction_line",
    "schema_migrations",
    "supplier_token",
    "sync_changelog",
    "sync_conflict_log",
    "sync_device",
    "sys_api_key",
    "sys_audit_log",
    "sys_config",
    "sys_employee",
    "sys_login_attempt",
    "sys_login_check",
    "sys_notification",
    "sys_perm_version",
    "sys_permission",
    "sys_role",
    "sys_role_permission",
    "sys_tenant",
    "sys_token_blacklist",
    "sys_user",
    "sys_user_role",
    "sys_webhook",
    "sys_webhook_log",
    "telemetry_blocklist",
    "telemetry_crashes",
    "telemetry_heartbeats",
};

using norla::testing::TempDir;

// Gives each test its own folder and an opened but still empty database. No migration runs here,
// because some tests need the state before the first run or apply only part of the files, so a
// test calls Run itself when it wants the full schema.
class MigrateTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies may use db_ without
  // checking it for null.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    db_ = OpenDb();
    ASSERT_NE(db_, nullptr);
  }

  // The setting takes the folder, and the database file norla.db is created inside it. A failed
  // open is recorded and returned as null, since a fatal assertion cannot be used in a function
  // that returns a value; callers check for null.
  std::unique_ptr<Database> OpenDb() {
    DbSettings s;
    s.sqlite_path = dir_.path();
    auto db = Database::Open(s);
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().Text());
    return db.ok() ? std::move(db).value() : nullptr;
  }

  // Returns -1 when the query fails. No COUNT(*) can give that value, so the caller's comparison
  // fails too, and the message above it shows the SQL that was at fault.
  int64_t Count(const std::string& sql) {
    auto n = db_->Get<int64_t>(sql);
    EXPECT_TRUE(n.ok()) << sql << ": " << (n.ok() ? "" : n.error().Text());
    return n.ok() ? *n : -1;
  }

  // Snapshot for comparing the data before and after a run. It needs the whole schema in place, as
  // a missing table is recorded as a failure and counted as -1. The name is joined into the SQL
  // because a table name cannot be bound as a parameter.
  std::map<std::string, int64_t> RowCounts() {
    std::map<std::string, int64_t> out;
    for (const auto& t : kTables) out[t] = Count("SELECT COUNT(*) FROM " + t);
    return out;
  }

  // Runs the full embedded set on the current db_. A failed run is recorded and gives an empty
  // report, so the checks on the number of applied or skipped files fail as well. Without an
  // argument the default seed passwords are used.
  MigrationReport Run(const SeedSecrets& seeds = {}) {
    auto r = RunMigrationFiles(*db_, EmbeddedSqliteMigrations(), seeds);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
    return r.ok() ? *r : MigrationReport{};
  }

  // Reads the stored hash and not a password: compare it with VerifyPassword, or with an earlier
  // copy of itself to see whether the row was rewritten.
  std::string UserHash(int64_t id) {
    auto h = db_->Get<std::string>("SELECT password FROM sys_user WHERE id=:id", {{"id", id}});
    EXPECT_TRUE(h.ok());
    return h.ok() ? *h : "";
  }

  // Declared before db_ so that it is destroyed after it: members go in reverse order, and the
  // database has to be closed while its folder still exists.
  TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(MigrateTest, FirstRunCreatesSchemaAndSeedsTenantOne) {
  MigrationReport rep = Run();
  EXPECT_EQ(rep.applied.size(), EmbeddedSqliteMigrations().size());
  EXPECT_TRUE(rep.warned.empty());
  EXPECT_TRUE(rep.skipped.empty());
  EXPECT_TRUE(fs::exists(fs::path(dir_.path()) / "norla.db"));

  // The name sqlite_sequence is left out because SQLite makes that table itself for AUTOINCREMENT
  // keys. The result is compared element by element, so kTables must stay in byte order, where an
  // underscore comes before lower-case letters: sys_perm_version stands before sys_permission.
  auto tables = db_->Select<std::string>(
      "SELECT name FROM sqlite_master WHERE type='table' AND name<>'sqlite_sequence' ORDER BY name");
  ASSERT_TRUE(tables.ok());
  EXPECT_EQ(*tables, kTables);

  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_tenant WHERE id=1 AND tenant_code='100001' AND status=1 "
                  "AND is_opened=0 AND tenant_name='默认租户'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_role WHERE tenant_id=1 AND is_system=1"), 4);
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM sys_role WHERE id=1 AND role_code='super_admin' AND data_scope='ALL'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_permission"), 52);
  // Together with the total of 52 above, the same count under a condition shows that no row breaks
  // it: each permission has its id as sort order and a module that is not empty.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_permission WHERE id=sort_order AND module<>''"), 52);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_permission WHERE id=51 AND perm_code='WebhookManage'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_permission WHERE id=52 AND perm_code='SyncManage'"), 1);
  // The first role holds all 52 permissions, and the next check shows that no other role starts
  // with one. A migration that adds a permission has to grant it to role 1 too, or these two
  // totals drift apart.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_role_permission WHERE role_id=1"), 52);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_role_permission WHERE role_id<>1"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_user WHERE tenant_id=1 AND status=1"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_user WHERE id=1 AND username='admin'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_user WHERE id=2 AND username='1234' AND real_name='默认用户'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_user_role WHERE role_id=1 AND user_id IN (1,2)"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_unit WHERE tenant_id=1 AND id=sort_order"), 15);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_warehouse WHERE id=1 AND warehouse_code='WH001' AND is_default=1"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_payment_method WHERE tenant_id=1 AND is_active=1"), 6);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mbr_level WHERE tenant_id=1"), 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mbr_level WHERE id=3 AND discount_rate=950 AND points_rate=2.0"), 1);

  // The seeded passwords are bcrypt hashes of the default settings, never the plain text.
  std::string admin = UserHash(1), pin = UserHash(2);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(admin.rfind("$2", 0), 0u);
  EXPECT_TRUE(core::VerifyPassword("admin123", admin));
  EXPECT_TRUE(core::VerifyPassword("1234", pin));
  // Guards the two checks above: a verifier that accepted every password would pass them but fail
  // here.
  EXPECT_FALSE(core::VerifyPassword("1234", admin));
}

// The PIN is used twice, as the login name of user 2 and as the source of its hash, so both must
// follow the setting. The old default must also stop working for the administrator.
TEST_F(MigrateTest, SeedPasswordsComeFromSettings) {
  SeedSecrets seeds;
  seeds.admin_password = "Str0ng-admin";
  seeds.desktop_pin = "8642";
  Run(seeds);
  EXPECT_TRUE(core::VerifyPassword("Str0ng-admin", UserHash(1)));
  EXPECT_FALSE(core::VerifyPassword("admin123", UserHash(1)));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_user WHERE id=2 AND username='8642'"), 1);
  EXPECT_TRUE(core::VerifyPassword("8642", UserHash(2)));
}

// Equal row counts alone would miss a seed row written again in place. The hash covers that:
// bcrypt salts each hash, so hashing the same password again would give a different text.
TEST_F(MigrateTest, SecondRunSkipsEveryFileAndChangesNothing) {
  Run();
  auto before = RowCounts();
  std::string admin_hash = UserHash(1);

  // Closes the first handle before the second opens. With the assignment alone, OpenDb would run
  // while the old database was still open, which is not what a restart looks like.
  db_.reset();
  db_ = OpenDb();  // a new start on the same file
  ASSERT_NE(db_, nullptr);
  MigrationReport rep = Run();
  EXPECT_TRUE(rep.applied.empty());
  EXPECT_TRUE(rep.warned.empty());
  EXPECT_EQ(rep.skipped.size(), EmbeddedSqliteMigrations().size());
  // The snapshot includes schema_migrations, so this also shows that no file was recorded a second
  // time.
  EXPECT_EQ(RowCounts(), before);
  EXPECT_EQ(UserHash(1), admin_hash);
}

// A recorded file is skipped by its name, without looking at whether its rows are still there.
// Running the seed inserts again would bring back users, units and grants that were removed on
// purpose.
TEST_F(MigrateTest, DeletedSeedRowsStayDeleted) {
  Run();
  ASSERT_TRUE(db_->Exec("DELETE FROM sys_user WHERE id=2").ok());
  ASSERT_TRUE(db_->Exec("DELETE FROM sys_user_role WHERE user_id=2").ok());
  ASSERT_TRUE(db_->Exec("DELETE FROM md_unit WHERE id=15").ok());
  ASSERT_TRUE(db_->Exec("DELETE FROM sys_role_permission WHERE perm_id=51").ok());
  Run();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_user WHERE id=2"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_user_role WHERE user_id=2"), 0);
  // One of the 15 seeded units was deleted, and the second run must leave it at 14.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_unit"), 14);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_role_permission WHERE perm_id=51"), 0);
}

TEST_F(MigrateTest, DatabaseWithoutRecordRunsEveryFileWithWarnings) {
  Run();
  auto before = RowCounts();
  // The record is dropped next and then filled again by the run, so it is checked on its own and
  // kept out of the comparison of the data.
  before.erase("schema_migrations");
  ASSERT_TRUE(db_->Exec("DROP TABLE schema_migrations").ok());

  MigrationReport rep = Run();
  // The plain seed inserts and the added columns exist already: tolerated, recorded, no duplicates.
  EXPECT_EQ(rep.warned, (std::vector<std::string>{
                            "000001_init_system.up.sql", "000011_account_opening.up.sql",
                            "000013_tenant_code.up.sql", "000021_app_versions_package_name.up.sql",
                            "000030_user_session_version.up.sql", "001001_finance_event_sources.up.sql",
                            "001060_finance_corrections.up.sql", "001085_shift_opening_float.up.sql",
                            "001105_event_retry_waits.up.sql", "001130_outbox_tenant_hold.up.sql",
                            "001140_stock_log_amount.up.sql", "001210_stock_last_move.up.sql",
                            "001220_device_log_place.up.sql"}));
  // A file counts as warned when a statement in it met something already present, and as applied
  // when all of it could be repeated without complaint. Each file lands in exactly one of the two
  // lists. A new migration with a plain insert or added column belongs in the list above.
  EXPECT_EQ(rep.applied.size() + rep.warned.size(), EmbeddedSqliteMigrations().size());
  auto after = RowCounts();
  // Warned files are recorded like applied ones; otherwise they would run again, with the same
  // warnings, at each start.
  EXPECT_EQ(after["schema_migrations"], static_cast<int64_t>(EmbeddedSqliteMigrations().size()));
  after.erase("schema_migrations");
  EXPECT_EQ(after, before);

  rep = Run();
  EXPECT_EQ(rep.skipped.size(), EmbeddedSqliteMigrations().size());
}

TEST_F(MigrateTest, TenantCodeFillRunsBeforeUniqueIndex) {
  // Tenants stored before the code column existed each get 100000 + id.
  std::vector<core::EmbeddedFile> files;
  for (const auto& f : EmbeddedSqliteMigrations()) {
    // The names begin with six digits padded with zeros, so comparing texts follows the numbers.
    // This keeps the files up to 000012 and leaves out 000013_tenant_code, which is longer than
    // the bound and therefore sorts after it.
    if (f.name < "000013") files.push_back(f);
  }
  auto first = RunMigrationFiles(*db_, files);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_TRUE(db_->Exec("INSERT INTO sys_tenant (id, tenant_name) VALUES (7, 't7'), (1234567, 'big')").ok());
  // The whole list is passed again: the files of the first call are skipped by their record, and
  // the run goes on at 000013 with the two tenants already stored.
  auto rest = RunMigrationFiles(*db_, EmbeddedSqliteMigrations());
  ASSERT_TRUE(rest.ok()) << rest.error().Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_tenant WHERE id=7 AND tenant_code='100007'"), 1);
  // The sum is made on numbers and not by joining digits: 100000 + 1234567 = 1334567, which
  // happens to stay at seven digits.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_tenant WHERE id=1234567 AND tenant_code='1334567'"), 1);
  // Tenant 7 received 100007 from the fill, so the unique index must refuse the same code for a
  // new tenant.
  EXPECT_FALSE(
      db_->Exec("INSERT INTO sys_tenant (id, tenant_name, tenant_code) VALUES (9, 'dup', '100007')").ok());
}

// Document numbers are counted per tenant, so two tenants may both hold AR1 while one tenant may
// not hold it twice.
TEST_F(MigrateTest, NumbersAreUniquePerTenant) {
  Run();
  struct Case {
    const char* table;
    const char* insert;  // :t is the tenant, :id the row
  };
  const Case cases[] = {
      {"fin_receivable",
       "INSERT INTO fin_receivable (id, tenant_id, receivable_no, total_amount) VALUES (:id, :t, 'AR1', 1)"},
      {"fin_payable",
       "INSERT INTO fin_payable (id, tenant_id, payable_no, total_amount) VALUES (:id, :t, 'AP1', 1)"},
      {"fin_receipt",
       "INSERT INTO fin_receipt (id, tenant_id, receipt_no, total_amount) VALUES (:id, :t, 'RC1', 1)"},
      {"fin_payment",
       "INSERT INTO fin_payment (id, tenant_id, payment_no, total_amount) VALUES (:id, :t, 'PM1', 1)"},
      {"fin_cashflow",
       "INSERT INTO fin_cashflow (id, tenant_id, flow_no, flow_type, amount) VALUES (:id, :t, 'CF1', "
       "'income', 1)"},
      {"fin_expense",
       "INSERT INTO fin_expense (id, tenant_id, expense_no, category, amount) VALUES (:id, :t, 'EX1', "
       "'rent', 1)"},
      {"biz_doc_header",
       "INSERT INTO biz_doc_header (id, tenant_id, doc_no, doc_type, doc_date) VALUES (:id, :t, 'CD1', 'CD', "
       "'2024-05-01')"},
      {"pos_transaction", "INSERT INTO pos_transaction (id, tenant_id, txn_no) VALUES (:id, :t, 'POS1')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_TRUE(db_->Exec(c.insert, {{"id", 101}, {"t", 1}}).ok());
    EXPECT_TRUE(db_->Exec(c.insert, {{"id", 102}, {"t", 2}}).ok());  // same number, other tenant
    // The row has a new id, so the conflict can come only from the pair of tenant and number and
    // not from the primary key.
    auto dup = db_->Exec(c.insert, {{"id", 103}, {"t", 1}});
    ASSERT_FALSE(dup.ok());
    EXPECT_TRUE(dup.error().IsConflict()) << dup.error().Text();
  }
}

// Checks that each index exists under its name and on its table. It does not look at the columns
// or at the query plan, so renaming an index means changing this list too.
TEST_F(MigrateTest, ReportAndDashboardQueriesHaveIndexes) {
  Run();
  struct Case {
    const char* table;
    const char* index;
  };
  const Case cases[] = {
      {"pos_payment", "idx_payment_created"},
      {"biz_doc_header", "idx_doc_report"},
      {"biz_doc_line", "idx_line_report"},
      {"fin_receivable", "idx_fin_recv_open"},
      {"fin_payable", "idx_fin_pay_open"},
      {"inv_stock_log", "idx_log_created"},
      {"fin_cashflow", "idx_fin_cf_date"},
      {"pos_transaction", "idx_txn_tenant_created"},
      {"mbr_member", "idx_member_tenant_created"},
      {"mbr_consume_log", "idx_consume_log_tenant_created"},
      {"sys_tenant", "idx_tenant_code"},
      {"app_versions", "idx_app_versions_package_platform_published"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='") +
                    c.table + "' AND name='" + c.index + "'"),
              1)
        << c.index;
  }
}

// Failures that only mean "already done" are warnings; anything else stops the start-up and leaves
// the failing file unrecorded, so it runs again next time.
TEST_F(MigrateTest, OnlyAlreadyAppliedFailuresAreTolerated) {
  // This file is run once here and heads each case's list below, where it is skipped by its
  // record. Its row (1, 'a') is what the repeated seed row and the duplicate under a unique index
  // run into.
  const std::vector<core::EmbeddedFile> base = {
      {"001_t.up.sql",
       "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL);\nINSERT INTO t VALUES (1, 'a');"},
  };
  ASSERT_TRUE(RunMigrationFiles(*db_, base).ok());

  struct Case {
    const char* name;
    const char* sql;
    bool ok;
  };
  // All cases work on the same database, one after the other, so a case sees what earlier ones
  // left. The added column w stays, which is why the inserts into t name their columns. The last
  // case breaks a unique rule just as the repeated seed row does, yet must stop the run: there the
  // data contradicts the new index, and nothing was applied before.
  const Case cases[] = {
      {"table exists", "CREATE TABLE t (id INTEGER)", true},
      {"index exists", "CREATE INDEX ix_t ON t (v);\nCREATE INDEX ix_t ON t (v)", true},
      {"column exists", "ALTER TABLE t ADD COLUMN w TEXT;\nALTER TABLE t ADD COLUMN w TEXT", true},
      {"seed row exists", "INSERT INTO t (id, v) VALUES (1, 'again')", true},
      {"syntax error", "CREATE TABLEX u (id INTEGER)", false},
      {"missing table", "INSERT INTO nowhere VALUES (1)", false},
      {"not null", "INSERT INTO t (id, v) VALUES (2, NULL)", false},
      {"duplicate data under a new unique index",
       "INSERT INTO t (id, v) VALUES (3, 'a');\nCREATE UNIQUE INDEX uk_t ON t (v)", false},
  };
  // Each case takes two numbers, 10 and 11, then 12 and 13, so no name comes back. A repeated name
  // could already be on record and be skipped without running its SQL.
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = std::to_string(n++) + "_case.up.sql";
    std::string after = std::to_string(n++) + "_after.up.sql";
    // The third file shows whether the run went on: it must stay unrecorded when the case before
    // it fails.
    const std::vector<core::EmbeddedFile> files = {
        base[0], {name, c.sql}, {after, "CREATE TABLE IF NOT EXISTS after_marker (id INTEGER)"}};
    auto r = RunMigrationFiles(*db_, files);
    int64_t recorded = Count("SELECT COUNT(*) FROM schema_migrations WHERE name='" + name + "'");
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->warned, std::vector<std::string>{name});
      EXPECT_EQ(recorded, 1);
    } else {
      ASSERT_FALSE(r.ok());
      // The error has to name the file, as that is how someone reading a failed start finds the
      // migration to look at.
      EXPECT_NE(r.error().Text().find(name), std::string::npos) << r.error().Text();
      EXPECT_EQ(recorded, 0);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM schema_migrations WHERE name='" + after + "'"), 0);
    }
  }
  // The tolerated insert of (1, 'again') must not have replaced the row that was there first.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t WHERE id=1 AND v='a'"), 1);
}

// The query_only setting belongs to a connection and not to the file, so the test depends on the
// run writing through the connection that received it.
TEST_F(MigrateTest, ReadOnlyDatabaseFailsTheRun) {
  Run();
  // A fully migrated file that can no longer be written must not pass for a good start either.
  ASSERT_TRUE(db_->Exec("PRAGMA query_only=1").ok());
  // With all files on record no migration statement is left to fail, so the refusal must come from
  // a separate test of whether the database can be written.
  auto again = RunMigrationFiles(*db_, EmbeddedSqliteMigrations());
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().Text().find("not writable"), std::string::npos) << again.error().Text();
  EXPECT_FALSE(RunMigrations(*db_).ok());
}

TEST_F(MigrateTest, ReadOnlyFreshDatabaseFailsBeforeAnyFile) {
  ASSERT_TRUE(db_->Exec("PRAGMA query_only=1").ok());
  auto r = RunMigrationFiles(*db_, EmbeddedSqliteMigrations());
  ASSERT_FALSE(r.ok());
  // Here the text is SQLite's own refusal of a write, unlike the "not writable" message expected
  // for a migrated database.
  EXPECT_NE(r.error().Text().find("readonly"), std::string::npos) << r.error().Text();
}

// SQLite can open a file without reading it and notice only at the first access that it is no
// database. Either moment of failure is accepted, as long as no run succeeds on such a file.
TEST(MigrateOpenTest, UnusableDatabaseFileFailsToOpen) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  {
    // The inner block closes the stream, so all 4096 bytes are in the file before the database
    // opens it.
    std::ofstream garbage(fs::path(dir.path()) / "norla.db", std::ios::binary);
    garbage << std::string(4096, 'x');
  }
  DbSettings s;
  s.sqlite_path = dir.path();
  auto db = Database::Open(s);
  if (db.ok()) {
    // Should the open be lazy, the run must fail instead.
    EXPECT_FALSE(RunMigrations(**db).ok());
  } else {
    EXPECT_FALSE(db.error().Text().empty());
  }
}

// Runs as an ordinary user because root is not held back by permission bits, and the test would
// then find the folder writable.
TEST(MigrateOpenTest, UnwritableFolderFailsToOpenOrRun) {
  testing::AsUnprivilegedUser([] {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    {
      // The first, good run is in its own block so that its handle is closed before the
      // permissions change; a handle opened earlier would keep its write access.
      DbSettings s;
      s.sqlite_path = dir.path();
      auto db = Database::Open(s);
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(RunMigrations(**db).ok());
    }
    fs::permissions(fs::path(dir.path()) / "norla.db", fs::perms::owner_read | fs::perms::group_read);
    // Without write permission on the folder SQLite cannot create a journal beside the database.
    // The execute bit stays, since without it the file could not be reached at all.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    DbSettings s;
    s.sqlite_path = dir.path();
    auto db = Database::Open(s);
    // A file that can only be read may still open, so a refused run counts as well. The order
    // matters: the database is dereferenced only when the open succeeded.
    bool failed = !db.ok() || !RunMigrations(**db).ok();
    // Given back before the check and before dir goes away, because nothing inside a folder can be
    // deleted without write permission on it.
    fs::permissions(dir.path(), fs::perms::owner_all);
    EXPECT_TRUE(failed);
  });
}

TEST(MigrateSplitTest, CutsAtSemicolonsAndDropsCommentLines) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // The pieces come back trimmed and without their semicolon, and empty ones are dropped, so ");;"
  // adds nothing. A last statement needs no semicolon. A comment line goes even when indented or
  // in the middle of a statement, while "--" after code stays. Line breaks inside a statement are
  // kept, as in "SELECT\n  2".
  const Case cases[] = {
      {"", {}},
      {"-- only a comment\n\n", {}},
      {"SELECT 1;", {"SELECT 1"}},
      {"  SELECT 1  ;\n  -- note\nSELECT\n  2\n;\n-- trailing\n", {"SELECT 1", "SELECT\n  2"}},
      {"CREATE TABLE a (\n    -- the key\n    id INTEGER\n);;", {"CREATE TABLE a (\n    id INTEGER\n)"}},
      {"SELECT 3 -- kept: not at line start\n", {"SELECT 3 -- kept: not at line start"}},
      {"INSERT INTO t VALUES (1);\r\nINSERT INTO t VALUES (2);\r\n",
       {"INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (2)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitStatements(c.text), c.want) << c.text;
  }
}

// The runner cuts at every ";", so one inside a literal, a quoted name or a comment would break a
// statement in two.
TEST(MigrateFilesTest, NoSemicolonInsideLiteralsOrComments) {
  // An empty set would let the loop below pass without checking anything.
  ASSERT_FALSE(EmbeddedSqliteMigrations().empty());
  for (const auto& f : EmbeddedSqliteMigrations()) {
    std::string_view s = f.data;
    // A small scanner over the SQL, started afresh for each file. It tells code from quoted text
    // and comments, because a semicolon is allowed only in code; the line number serves the
    // failure message.
    enum { kCode, kSingle, kDouble, kLine, kBlock } state = kCode;
    int line = 1;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      char next = i + 1 < s.size() ? s[i + 1] : '\0';
      if (c == '\n') ++line;
      switch (state) {
        case kCode:
          if (c == '\'')
            state = kSingle;
          else if (c == '"')
            state = kDouble;
          else if (c == '-' && next == '-')
            state = kLine, ++i;
          else if (c == '/' && next == '*')
            state = kBlock, ++i;
          break;
        case kSingle:
        case kDouble:
          if (c == ';') ADD_FAILURE() << f.name << ":" << line << ": ';' inside a quoted text";
          // A doubled quote needs no case of its own: in 'it''s' the first closes the text and the
          // second opens it again, with nothing between them that could be missed.
          if ((state == kSingle && c == '\'') || (state == kDouble && c == '"')) state = kCode;
          break;
        case kLine:
          if (c == ';') ADD_FAILURE() << f.name << ":" << line << ": ';' inside a comment";
          // Only the end of the line leaves this state, so an apostrophe in a comment does not
          // open a quoted text.
          if (c == '\n') state = kCode;
          break;
        case kBlock:
          if (c == ';') ADD_FAILURE() << f.name << ":" << line << ": ';' inside a comment";
          if (c == '*' && next == '/') state = kCode, ++i;
          break;
      }
    }
    // A quote still open at the end means the text after it was read in the wrong state. A comment
    // may run to the end of the file.
    EXPECT_FALSE(state == kSingle || state == kDouble) << f.name << ": unterminated quote";
  }
}

TEST(MigrateFilesTest, EmbedsTheExpectedFilesInOrder) {
  std::vector<std::string> names;
  for (const auto& f : EmbeddedSqliteMigrations()) names.emplace_back(f.name);
  // Sorting first makes this a check of the set of files, duplicates included, and not of the
  // sequence in which they are returned. Gaps in the numbers are fine, but a new migration must be
  // added to the list below at its sorted place.
  std::sort(names.begin(), names.end());
  const std::vector<std::string> want = {
      "000001_init_system.up.sql",
      "000002_master_data.up.sql",
      "000003_documents_inventory.up.sql",
      "000004_pos_member.up.sql",
      "000005_finance.up.sql",
      "000006_sync.up.sql",
      "000007_saas_openapi.up.sql",
      "000008_seed_m8.up.sql",
      "000009_chain_store.up.sql",
      "000010_supplier_portal.up.sql",
      "000011_account_opening.up.sql",
      "000012_platform_admin.up.sql",
      "000013_tenant_code.up.sql",
      "000014_desktop_default_user.up.sql",
      "000015_seed_unionpay.up.sql",
      "000016_app_versions.up.sql",
      "000018_telemetry_heartbeats.up.sql",
      "000019_telemetry_blocklist.up.sql",
      "000020_telemetry_crashes.up.sql",
      "000021_app_versions_package_name.up.sql",
      "000023_dashboard_indexes.up.sql",
      "000030_user_session_version.up.sql",
      "000040_report_indexes.up.sql",
      "000050_sealed_secrets.up.sql",
      "000065_supplier_token_hash.up.sql",
      "000070_sync_version_unique.up.sql",
      "000071_sync_manage_permission.up.sql",
      "000995_changelog_indexes.up.sql",
      "000996_list_order_indexes.up.sql",
      "001001_finance_event_sources.up.sql",
      "001011_permission_version.up.sql",
      "001012_id_node_lease.up.sql",
      "001021_built_texts.up.sql",
      "001031_changelog_row_index.up.sql",
      "001032_product_name_index.up.sql",
      "001051_reports_at_scale.up.sql",
      "001052_open_balances.up.sql",
      "001053_id_node_issued.up.sql",
      "001060_finance_corrections.up.sql",
      "001065_consume_summary.up.sql",
      "001070_import_sessions.up.sql",
      "001085_shift_opening_float.up.sql",
      "001095_event_texts.up.sql",
      "001105_event_retry_waits.up.sql",
      "001107_login_attempts.up.sql",
      "001130_outbox_tenant_hold.up.sql",
      "001140_stock_log_amount.up.sql",
      "001150_login_checks.up.sql",
      "001160_refund_reads.up.sql",
      "001170_changelog_device_row_index.up.sql",
      "001190_stock_log_in_costs.up.sql",
      "001200_stock_log_free_goods.up.sql",
      "001210_stock_last_move.up.sql",
      "001220_device_log_place.up.sql",
  };
  EXPECT_EQ(names, want);
  for (const auto& f : EmbeddedSqliteMigrations()) {
    // No password literal in the seed data: the runner binds hashes made from the settings.
    std::string_view s = f.data;
    // These are the usual opening marks of a bcrypt hash; one in a file would give every
    // installation the same stored password.
    EXPECT_EQ(s.find("$2a$"), std::string_view::npos) << f.name;
    EXPECT_EQ(s.find("$2b$"), std::string_view::npos) << f.name;
  }
}

}  // namespace
}  // namespace norla::db
