/*
 * Checks how TenantAdminService reads a tenant, edits it and opens its books, against a temporary
 * database seeded with tenant 70. Reads replace the stored user and product counts with live ones,
 * and edits leave the opening state alone. Opening may succeed once, which is tried by a repeated
 * call, by a caller holding an outdated read and by eight threads at the same time. In those cases
 * a later caller must get ErrBooksAlreadyOpened rather than success or some other error.
 */
#include "service/admin/tenant_admin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "repo/identity_repo.h"
#include "repo/repos.h"
#include "support/temp_db.h"

namespace norla::service::admin {
namespace {

using model::Tenant;

// The real tenant store, except that GetByID answers the row as it was when the wrapper was made: the
// view of a caller whose read happened before another caller's opening.
class StaleReadTenants final : public repo::TenantRepo {
 public:
  // The snapshot is held by value, so later changes to the stored row do not reach it.
  StaleReadTenants(std::shared_ptr<repo::TenantRepo> real, Tenant snapshot)
      : real_(std::move(real)), snapshot_(std::move(snapshot)) {}
  core::Status Create(const Tenant& t) override { return real_->Create(t); }
  core::Status Create(db::Executor& ex, const Tenant& t) override { return real_->Create(ex, t); }
  core::Status EnsureCodes() override { return real_->EnsureCodes(); }
  core::Status EnsureCodes(db::Executor& ex) override { return real_->EnsureCodes(ex); }
  core::Result<std::string> NextCode(db::Executor& ex) override { return real_->NextCode(ex); }
  core::Result<Tenant> GetByCode(std::string_view code) override { return real_->GetByCode(code); }
  // Ignores the id and answers the snapshot for whatever tenant is asked.
  core::Result<Tenant> GetByID(int64_t) override { return snapshot_; }
  core::Status SetOpened(int64_t id) override { return real_->SetOpened(id); }
  // Forwarded like the other writes, so it meets the row as it now stands and not the snapshot.
  core::Result<bool> OpenIfClosed(int64_t id) override { return real_->OpenIfClosed(id); }
  core::Status Update(const Tenant& t) override { return real_->Update(t); }

 private:
  std::shared_ptr<repo::TenantRepo> real_;
  Tenant snapshot_;
};

class TenantAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repos_ = *repo::NewRepos(tdb_.db()->driver(), tdb_.db());
    svc_ = std::make_unique<TenantAdminService>(repos_.tenant, tdb_.db());
    Tenant t;
    t.id = 70;
    t.tenant_name = "shop";
    t.tenant_code = "100070";
    // Stored through the repository, since the service is what is being tested. is_opened is left
    // at its default, so the books start closed.
    ASSERT_TRUE(repos_.tenant->Create(t).ok());
  }

  void Exec(const std::string& sql) {
    auto r = tdb_->Exec(sql);
    ASSERT_TRUE(r.ok()) << r.error().Text() << " in " << sql;
  }

  // Declared first and therefore destroyed last, after the service and repositories that use its
  // database.
  testing::TempDb tdb_;
  repo::Repos repos_;
  std::unique_ptr<TenantAdminService> svc_;
};

TEST_F(TenantAdminTest, ReadCountsLiveRowsOnly) {
  // Tenant 70: two active users and a disabled one; one live product, one inactive, one deleted.
  // Tenant 71's rows must not count.
  Exec(
      "INSERT INTO sys_user (id, tenant_id, username, password, status) VALUES "
      "(701, 70, 'a', 'x', 1), (702, 70, 'b', 'x', 1), (703, 70, 'c', 'x', 0), (711, 71, 'a', 'x', 1)");
  // Product 803 is still active and 802 is not deleted, so each is excluded by one condition
  // alone; dropping either condition would give 2 instead of 1.
  Exec(
      "INSERT INTO md_product (id, tenant_id, product_code, product_name, is_active, deleted_at) VALUES "
      "(801, 70, 'P1', 'live', 1, NULL), (802, 70, 'P2', 'inactive', 0, NULL), "
      "(803, 70, 'P3', 'deleted', 1, '2026-01-01 00:00:00'), (811, 71, 'P1', 'other', 1, NULL)");
  // Stored figures are set far from the live ones: a read that passed the columns through would
  // answer 40 and 50, not 2 and 1.
  Exec("UPDATE sys_tenant SET user_count = 40, product_count = 50 WHERE id = 70");

  auto t = svc_->GetByID(70);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(t->user_count, 2);
  EXPECT_EQ(t->product_count, 1);
  EXPECT_EQ(t->tenant_name, "shop");
  // The live figures are never written back.
  EXPECT_EQ(*tdb_->Get<int64_t>("SELECT user_count FROM sys_tenant WHERE id = 70"), 40);

  EXPECT_TRUE(svc_->GetByID(4242).error().IsNoRows());
}

TEST_F(TenantAdminTest, UpdateWritesNameAndContactsButNotTheBooks) {
  Tenant t = *svc_->GetByID(70);
  t.tenant_name = "renamed";
  t.contact_name = core::NullString("Li");
  // Set along with the editable fields to show that Update drops it without an error; the flag
  // must still read 0 afterwards.
  t.is_opened = 1;
  ASSERT_TRUE(svc_->Update(t).ok());
  Tenant got = *svc_->GetByID(70);
  EXPECT_EQ(got.tenant_name, "renamed");
  EXPECT_EQ(got.contact_name.str(), "Li");
  EXPECT_EQ(got.is_opened, 0);
}

TEST_F(TenantAdminTest, BooksOpenOnce) {
  ASSERT_TRUE(svc_->OpenBooks(70).ok());
  // Plants a recognisable time, so a second opening that stamped its own would be noticed below.
  Exec("UPDATE sys_tenant SET opened_at = '2026-01-02 03:04:05' WHERE id = 70");
  auto again = svc_->OpenBooks(70);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrBooksAlreadyOpened));
  // The error must still be recognised after a caller has wrapped it with context.
  EXPECT_TRUE(again.error().Wrap("outer").Is(ErrBooksAlreadyOpened));
  Tenant got = *svc_->GetByID(70);
  EXPECT_EQ(got.is_opened, 1);
  EXPECT_EQ(got.opened_at.str(), "2026-01-02 03:04:05");

  // An unknown tenant is reported as no rows, distinct from books that are already open.
  auto unknown = svc_->OpenBooks(4242);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().IsNoRows());
}

// A caller that read the tenant before another one opened the books still sees closed books; its write
// must not succeed a second time nor move the first opening's time.
TEST_F(TenantAdminTest, OpeningAfterAStaleReadIsRefused) {
  // Must be read before OpenBooks, or the snapshot would show open books and the late caller would
  // be refused by its read alone.
  Tenant before = *repos_.tenant->GetByID(70);
  ASSERT_EQ(before.is_opened, 0);
  ASSERT_TRUE(svc_->OpenBooks(70).ok());
  Exec("UPDATE sys_tenant SET opened_at = '2026-01-02 03:04:05' WHERE id = 70");

  // Shares the store and database with svc_; only its GetByID answer is out of date.
  TenantAdminService late(std::make_shared<StaleReadTenants>(repos_.tenant, before), tdb_.db());
  auto st = late.OpenBooks(70);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrBooksAlreadyOpened));
  // Read through the real repository, because the wrapper would answer the old snapshot.
  EXPECT_EQ(repos_.tenant->GetByID(70)->opened_at.str(), "2026-01-02 03:04:05");
}

TEST_F(TenantAdminTest, ConcurrentOpeningsHaveOneWinner) {
  constexpr int kCallers = 8;
  // Threads only count their outcomes, and the assertions run after the join. The counters are
  // atomic because the threads share them.
  std::atomic<int> opened{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    // Captures by reference, so the threads must be joined before the counters go out of scope.
    threads.emplace_back([&] {
      auto st = svc_->OpenBooks(70);
      if (st.ok()) {
        ++opened;
      } else if (st.error().Is(ErrBooksAlreadyOpened)) {
        ++refused;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 1);
  // With eight callers and one winner, seven must be refused.
  EXPECT_EQ(refused.load(), kCallers - 1);
  // Catches a caller that lost for another reason, such as a database error raised by the
  // contention.
  EXPECT_EQ(other.load(), 0);
}

}  // namespace
}  // namespace norla::service::admin
