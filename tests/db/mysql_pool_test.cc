// The MySQL connection pool's leases: a handle gives its connection back when it goes, and a
// connection found broken is closed instead of handed out again.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "db/mysql_backend.h"
#include "support/temp_db.h"

namespace norla::db::mysql {
namespace {

// The server's id of the session behind `c`.
int64_t SessionId(Conn* c) {
  bool cached = false;
  auto e = c->Acquire("SELECT CONNECTION_ID()", &cached);
  if (!e.ok()) return -1;
  core::Status fetched;
  int64_t id = -1;
  if (Execute(c, *e, {}, {}).ok() && Fetch(c, *e, &fetched)) id = Int64(*e, 0);
  c->Release(*e, cached);
  return id;
}

TEST(EnginePoolTest, LeasesGiveTheirConnectionBackOrDropItWhenBroken) {
  if (testing::TestDriver() != "mysql" || testing::TestMysqlDsn().empty())
    GTEST_SKIP() << "the pool is MySQL's";
  auto opt = ParseDsn(testing::TestMysqlDsn());
  ASSERT_TRUE(opt.ok()) << opt.error().Text();
  std::atomic<int64_t> prepares{0};
  auto pool = Pool::Open(*opt, Pool::Limits{2, 2, 300}, &prepares);
  ASSERT_TRUE(pool.ok()) << pool.error().Text();

  struct Case {
    const char* name;
    bool break_it;
    bool same_session_after;
  } cases[] = {
      {"given back when the handle goes", false, true},
      {"closed when found broken", true, false},
  };
  for (const Case& c : cases) {
    int64_t first = -1;
    {
      auto lease = (*pool)->Lease();
      ASSERT_TRUE(lease.ok()) << c.name << ": " << lease.error().Text();
      first = SessionId(lease->get());
      ASSERT_GT(first, 0) << c.name;
      if (c.break_it) (*lease)->broken = true;
    }
    auto again = (*pool)->Lease();
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.error().Text();
    EXPECT_EQ(SessionId(again->get()) == first, c.same_session_after) << c.name;
  }
  // A handle may outlive Close: its connection is closed when it comes back.
  auto late = (*pool)->Lease();
  ASSERT_TRUE(late.ok());
  (*pool)->Close();
  late->reset();
  EXPECT_FALSE((*pool)->Lease().ok());
}

}  // namespace
}  // namespace norla::db::mysql
