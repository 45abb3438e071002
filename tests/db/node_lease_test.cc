// Identifier nodes held as leases by server programs sharing one MySQL database.

#include "db/node_lease.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/idgen.h"
#include "db/db.h"
#include "support/temp_db.h"

namespace norla::db {
namespace {

using namespace std::chrono_literals;

int64_t NodeOf(int64_t id) { return (id >> 10) & core::IdGenerator::kMaxNode; }

// One "program": its own generator (on its own clock) and lease over the shared database.
struct Program {
  explicit Program(const core::Clock& clock = core::SystemClock())
      : gen(std::move(core::IdGenerator::New(0, clock).value())) {}
  std::unique_ptr<core::IdGenerator> gen;
  std::unique_ptr<NodeLease> lease;
};

class MysqlNodeLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::TestMysqlDsn().empty()) GTEST_SKIP() << "no MariaDB/MySQL server (NORLA_TEST_MYSQL_DSN)";
    tdb_ = std::make_unique<testing::TempDb>("mysql");
  }

  // A short term, so that the test can watch leases run out.
  static NodeLease::Timing Short() {
    NodeLease::Timing t;
    t.term = 1s;
    t.renew_every = 100ms;
    t.margin = 500ms;
    t.reuse_after = 0s;
    return t;
  }

  void Claim(Program& p, NodeLease::Timing timing = Short()) {
    auto l = NodeLease::Claim(tdb_->db(), *p.gen, timing);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    p.lease = std::move(l).value();
  }

  void Exec(const std::string& sql) {
    auto r = tdb_->db()->Exec(sql);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  std::unique_ptr<testing::TempDb> tdb_;
};

TEST_F(MysqlNodeLeaseTest, ProgramsHoldDistinctNodesAndNeverIssueFromALostOne) {
  Program a, b, c;
  Claim(a);
  Claim(b);
  ASSERT_EQ(a.lease->node(), 1);
  ASSERT_EQ(b.lease->node(), 2);
  EXPECT_EQ(NodeOf(*a.gen->NextID()), 1);
  EXPECT_EQ(NodeOf(*b.gen->NextID()), 2);
  b.lease->Start();  // b keeps renewing; a is hung from here on

  // Every other node is held (far into the future), so a node changes hands only when its term ends.
  Exec(
      "INSERT INTO sys_id_node (node, holder, expires_at) VALUES (4095, 'elsewhere', NOW(3) + INTERVAL 1 "
      "DAY)");
  std::this_thread::sleep_for(1200ms);  // past a's term on the database's clock

  // a stopped issuing before anyone could take its node.
  auto stale = a.gen->NextID();
  ASSERT_FALSE(stale.ok());
  EXPECT_NE(stale.error().Text().find("lease of node 1"), std::string::npos) << stale.error().Text();
  Claim(c);
  EXPECT_EQ(c.lease->node(), 1);
  EXPECT_EQ(NodeOf(*c.gen->NextID()), 1);
  EXPECT_EQ(b.lease->node(), 2);  // renewed all along

  // a comes back: its renewal finds node 1 taken and looks for another, of which there is none yet; it
  // still issues nothing.
  EXPECT_FALSE(a.lease->Renew().ok());
  EXPECT_FALSE(a.gen->NextID().ok());
  EXPECT_EQ(a.lease->node(), -1);
  // Once a node is free, the next renewal takes it.
  Exec("UPDATE sys_id_node SET expires_at = NOW(3) - INTERVAL 1 SECOND WHERE node = 4095");
  ASSERT_TRUE(a.lease->Renew().ok());
  EXPECT_EQ(a.lease->node(), 4095);
  EXPECT_EQ(NodeOf(*a.gen->NextID()), 4095);

  // A stopped program issues nothing and hands its node back.
  c.lease->Stop();
  EXPECT_FALSE(c.gen->NextID().ok());
  EXPECT_EQ(
      *tdb_->db()->Get<int64_t>("SELECT COUNT(*) FROM sys_id_node WHERE node = 1 AND expires_at <= NOW(3)"),
      1);
}

// A node passes to a program whose clock is a minute behind its last holder's: the new holder issues
// after everything the last one may have issued, also once its clock shows the time the last one had.
TEST_F(MysqlNodeLeaseTest, NextHolderWithAClockBehindRepeatsNoIdentifier) {
  const core::TimePoint now = core::SystemClock().Now();
  core::FakeClock ahead(now), behind(now - std::chrono::seconds(60));
  Program a(ahead), b(behind);
  NodeLease::Timing timing;  // the real term; a stopped holder's node is free at once
  timing.reuse_after = 0s;
  Claim(a, timing);
  ASSERT_EQ(a.lease->node(), 1);
  std::set<int64_t> issued;
  for (int i = 0; i < 20; ++i) {
    issued.insert(*a.gen->NextID());
    ahead.Advance(1ms);
  }
  ASSERT_TRUE(a.lease->Renew().ok());
  // The clock jumps past what the lease recorded: nothing is issued until a renewal records it.
  ahead.Advance(timing.term + 1s);
  auto jumped = a.gen->NextID();
  ASSERT_FALSE(jumped.ok());
  EXPECT_TRUE(jumped.error().IsUnavailable());
  const int64_t a_last = *issued.rbegin();
  EXPECT_GE(*tdb_->db()->Get<int64_t>("SELECT issued_until FROM sys_id_node WHERE node = 1"), a_last >> 22);

  // a stops; every other node is held, so b gets node 1.
  Exec(
      "INSERT INTO sys_id_node (node, holder, expires_at) VALUES (4095, 'elsewhere', NOW(3) + INTERVAL 1 "
      "DAY)");
  a.lease->Stop();
  std::this_thread::sleep_for(5ms);  // past the released term on the database's clock
  Claim(b, timing);
  ASSERT_EQ(b.lease->node(), 1);
  for (int step = 0; step <= 61; ++step) {  // b's clock walks on to a's time and past it
    for (int i = 0; i < 5; ++i) {
      auto id = b.gen->NextID();
      ASSERT_TRUE(id.ok()) << id.error().Text();
      EXPECT_EQ(NodeOf(*id), 1);
      EXPECT_GT(*id, a_last);
      EXPECT_TRUE(issued.insert(*id).second) << "repeated " << *id;
    }
    behind.Advance(1s);
    ASSERT_TRUE(b.lease->Renew().ok());
  }
}

TEST_F(MysqlNodeLeaseTest, RenewalOutlivesTheConnectionsItRanOn) {
  Program a;
  Claim(a);
  // The server closes every connection of the program (wait_timeout, a restart of a proxy, KILL).
  auto killer = testing::detail::OpenMysql(
      testing::detail::WithDatabase(testing::TestMysqlDsn(),
                                    *tdb_->db()->Get<std::string>("SELECT DATABASE()")),
      1, 0);
  auto ids = killer->Select<int64_t>(
      "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID <> CONNECTION_ID()");
  ASSERT_TRUE(ids.ok()) << ids.error().Text();
  ASSERT_FALSE(ids->empty());
  for (int64_t id : *ids) (void)killer->Exec("KILL " + std::to_string(id));
  // A renewal may fail once on a dead connection (the pool then drops the others); the next one, a
  // second later in the program, holds the node again.
  if (!a.lease->Renew().ok()) {
    ASSERT_TRUE(a.lease->Renew().ok());
  }
  EXPECT_EQ(a.lease->node(), 1);
  EXPECT_TRUE(a.gen->NextID().ok());
  // A second program still finds node 1 held.
  Program b;
  Claim(b);
  EXPECT_EQ(b.lease->node(), 2);
}

}  // namespace
}  // namespace norla::db
