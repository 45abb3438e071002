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

// One "program": its own clock, its generator on that clock and its lease over the shared database.
// The program's time moves only when the test moves its clock, so how long the machine takes for a step
// decides nothing; the database's clock runs on.
struct Program {
  explicit Program(core::TimePoint now = core::SystemClock().Now())
      : clock(now), gen(std::move(core::IdGenerator::New(0, clock).value())) {}
  core::FakeClock clock;
  std::unique_ptr<core::IdGenerator> gen;
  std::unique_ptr<NodeLease> lease;
};

// The node of the program's next identifier; a refused identifier is a failed expectation (and -1).
int64_t NextNode(Program& p) {
  auto id = p.gen->NextID();
  EXPECT_TRUE(id.ok()) << id.error().Text();
  return id.ok() ? NodeOf(*id) : -1;
}

class MysqlNodeLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::TestMysqlDsn().empty()) GTEST_SKIP() << "no MariaDB/MySQL server (NORLA_TEST_MYSQL_DSN)";
    tdb_ = std::make_unique<testing::TempDb>("mysql");
  }

  // The program's own term; a node handed back is free at once.
  static NodeLease::Timing Long() {
    NodeLease::Timing t;
    t.reuse_after = 0s;
    return t;
  }
  // A short term, so that the test can watch a lease run out on the database's clock.
  static NodeLease::Timing Short() {
    NodeLease::Timing t;
    t.term = 1s;
    t.renew_every = 100ms;
    t.margin = 500ms;
    t.reuse_after = 0s;
    return t;
  }

  void Claim(Program& p, NodeLease::Timing timing = Long()) {
    auto l = NodeLease::Claim(tdb_->db(), *p.gen, timing);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    p.lease = std::move(l).value();
  }

  void Exec(const std::string& sql) {
    auto r = tdb_->db()->Exec(sql);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  // Waits until the term of `node` has ended on the database's clock.
  void AwaitTermEnd(int64_t node) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto ended = tdb_->db()->Get<int64_t>("SELECT COUNT(*) FROM sys_id_node WHERE node = :n AND expires_at < NOW(3)",
                                            {{"n", node}});
      ASSERT_TRUE(ended.ok()) << ended.error().Text();
      if (*ended == 1) return;
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the term of node " << node << " never ended";
      std::this_thread::sleep_for(50ms);
    }
  }

  std::unique_ptr<testing::TempDb> tdb_;
};

TEST_F(MysqlNodeLeaseTest, ProgramsHoldDistinctNodesAndNeverIssueFromALostOne) {
  Program a, b, c;
  Claim(a, Short());
  NodeLease::Timing renewing = Long();
  renewing.renew_every = 100ms;
  Claim(b, renewing);
  ASSERT_EQ(a.lease->node(), 1);
  ASSERT_EQ(b.lease->node(), 2);
  EXPECT_EQ(NextNode(a), 1);
  EXPECT_EQ(NextNode(b), 2);
  b.lease->Start();  // b keeps renewing; a is hung from here on

  // Every other node is held (far into the future), so a node changes hands only when its term ends.
  Exec(
      "INSERT INTO sys_id_node (node, holder, expires_at) VALUES (4095, 'elsewhere', NOW(3) + INTERVAL 1 "
      "DAY)");
  // a issues until its term less the margin has passed since it sent the claim, which is before the
  // term that the database counts from receiving it ends; then it stops.
  a.clock.Advance(Short().term - Short().margin - 1ms);
  EXPECT_EQ(NextNode(a), 1);
  a.clock.Advance(1ms);
  auto stale = a.gen->NextID();
  ASSERT_FALSE(stale.ok());
  EXPECT_NE(stale.error().Text().find("lease of node 1 has run out"), std::string::npos) << stale.error().Text();

  // Only then may another program take a's node.
  AwaitTermEnd(1);
  Claim(c);
  EXPECT_EQ(c.lease->node(), 1);
  EXPECT_EQ(NextNode(c), 1);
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
  EXPECT_EQ(NextNode(a), 4095);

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
  Program a(now), b(now - std::chrono::seconds(60));
  const NodeLease::Timing timing = Long();
  Claim(a, timing);
  ASSERT_EQ(a.lease->node(), 1);
  std::set<int64_t> issued;
  for (int i = 0; i < 20; ++i) {
    auto id = a.gen->NextID();
    ASSERT_TRUE(id.ok()) << id.error().Text();
    issued.insert(*id);
    a.clock.Advance(1ms);
  }
  ASSERT_TRUE(a.lease->Renew().ok());
  // The wall clock jumps past what the lease recorded: nothing is issued until a renewal records it.
  a.clock.Set(a.clock.Now() + timing.term + 1s);
  auto jumped = a.gen->NextID();
  ASSERT_FALSE(jumped.ok());
  EXPECT_TRUE(jumped.error().IsUnavailable());
  EXPECT_NE(jumped.error().Text().find("records no later millisecond"), std::string::npos) << jumped.error().Text();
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
    b.clock.Advance(1s);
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
