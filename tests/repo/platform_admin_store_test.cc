/*
 * Checks the store of platform administrators: paging, username search, counts and the separate
 * update calls, each of which writes its own part of the record. Most tests create rows through
 * the store and read them back. One reads created_at with plain SQL to check which clock the
 * stamps follow.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <string>

#include "db/db.h"
#include "repo/identity_repo.h"
#include "repo/repos.h"
#include "support/temp_db.h"

namespace norla::repo {
namespace {

using model::PlatformAdmin;

class PlatformAdminStoreTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
  // store_.
  void SetUp() override {
    auto r = NewRepos("sqlite", tdb_.db());
    ASSERT_TRUE(r.ok()) << r.error().Text();
    repos_ = std::move(r).value();
    store_ = repos_.platform_admin;
    ASSERT_NE(store_, nullptr);
  }

  // A given creation stamp is written by SQL after the create, which lets a test choose the order
  // in time instead of depending on how fast the rows are inserted.
  void Add(int64_t id, const std::string& name, int status = 1, const std::string& created = "") {
    PlatformAdmin a;
    a.id = id;
    a.username = name;
    a.password = "hash";
    a.status = status;
    ASSERT_TRUE(store_->Create(a).ok());
    if (!created.empty()) {
      ASSERT_TRUE(
          tdb_->Exec("UPDATE platform_admin SET created_at = :c WHERE id = :id", {{"c", created}, {"id", id}})
              .ok());
    }
  }

  testing::TempDb tdb_;
  Repos repos_;
  std::shared_ptr<PlatformAdminRepo> store_;
};

TEST_F(PlatformAdminStoreTest, ListClampsThePageSizeAndOrdersNewestFirst) {
  // Each id doubles as the seconds of its stamp, so newest first means highest id first.
  for (int i = 1; i <= 25; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-01-01 00:00:%02d", i);
    Add(i, "admin" + std::to_string(i), 1, stamp);
  }
  // A size of 0 or 201 falls back to 20 and is not cut to the nearest limit, while 200 is accepted
  // and returns all 25 rows. Page -3 is read as page 1. Page 2 of size 20 skips ids 25 to 6 and
  // starts at 5.
  struct Case {
    int page, size;
    size_t rows;
    int64_t first_id;
  } cases[] = {
      {1, 0, 20, 25}, {1, 201, 20, 25}, {1, 200, 25, 25}, {-3, 20, 20, 25}, {2, 20, 5, 5}, {1, 5, 5, 25},
  };
  for (const auto& c : cases) {
    auto list = store_->List("", c.page, c.size);
    ASSERT_TRUE(list.ok()) << list.error().Text();
    EXPECT_EQ(list->total, 25);
    ASSERT_EQ(list->items.size(), c.rows) << c.page << "/" << c.size;
    EXPECT_EQ(list->items.front().id, c.first_id) << c.page << "/" << c.size;
  }
  auto found = store_->List("admin2", 1, 20);  // admin2, admin20..admin25
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->total, 7);
  auto none = store_->List("nobody", 1, 20);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->items.empty());
}

TEST_F(PlatformAdminStoreTest, ReadsWritesAndCounts) {
  Add(1, "one");
  Add(2, "two", 0);
  EXPECT_EQ(*store_->Count(), 2);
  EXPECT_EQ(*store_->CountActive(), 1);

  auto missing = store_->GetByUsername("three");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNoRows());
  PlatformAdmin dup;
  dup.id = 3;
  dup.username = "one";
  dup.password = "x";
  // Id 3 is free, so the create fails on the username.
  EXPECT_FALSE(store_->Create(dup).ok());

  PlatformAdmin p = *store_->GetByID(1);
  EXPECT_FALSE(p.last_login_at.valid);
  p.mobile = core::NullString("139");
  p.status = 0;  // not written by a profile update
  ASSERT_TRUE(store_->UpdateProfile(p).ok());
  ASSERT_TRUE(store_->UpdatePassword(1, "new-hash").ok());
  ASSERT_TRUE(store_->UpdateLastLogin(1).ok());
  // Makes administrator 2 active. The final count of 2 therefore also shows that the profile
  // update did not switch administrator 1 off.
  ASSERT_TRUE(store_->UpdateStatus(2, 1).ok());
  PlatformAdmin got = *store_->GetByUsername("one");
  EXPECT_EQ(got.mobile.value, "139");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.password, "new-hash");
  EXPECT_TRUE(got.last_login_at.valid);
  EXPECT_EQ(*store_->CountActive(), 2);
}

// The administrators' stamps are local time, unlike the tenants' UTC stamps (tests run 8 hours ahead):
// read back as a local wall-clock time, the stamp lies within a minute of now.
TEST_F(PlatformAdminStoreTest, StampsAreLocalTime) {
  Add(1, "one");
  auto stamp = tdb_->Get<std::string>("SELECT created_at FROM platform_admin WHERE id = 1");
  ASSERT_TRUE(stamp.ok()) << stamp.error().Text();
  std::tm tm{};
  std::istringstream in(*stamp);
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  ASSERT_FALSE(in.fail()) << *stamp;
  // Lets mktime work out whether daylight saving applies to that date.
  tm.tm_isdst = -1;
  // A stamp in UTC would be 8 hours, or 28800 seconds, away in the time zone of the tests, far
  // beyond the 60 allowed.
  const double off = std::difftime(std::mktime(&tm), std::time(nullptr));
  EXPECT_LT(std::abs(off), 60.0) << *stamp;
}

}  // namespace
}  // namespace norla::repo
