/*
 * Runs the member service over a temporary database and checks what each call returns, what it
 * leaves in the tables and what it reports to the sync tracker. The fixture builds the
 * repositories, hangs a recording tracker on them and only then builds the service from them, so a
 * test can read rows back past the service and see the reports its writes caused. Members and
 * levels are covered first: defaults, partial updates, duplicates and tenant borders. The recharge
 * tests then follow money through the balance, the recharge log and the event outbox, which must
 * change together or not at all, also when a log write fails or several threads recharge one
 * member.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/db.h"
#include "model/stock.h"
#include "repo/member_repo.h"
#include "repo/repos.h"
#include "service/member/member.h"
#include "support/temp_db.h"

namespace norla::service::member {
namespace {

using model::MbrLevel;
using model::MbrMember;

// The SQL in UpdateIsPartial writes this tenant as a literal 7, so the two must change together.
constexpr int64_t kTenant = 7;

// Builds a request inside an expression: the value is default-constructed, handed to the callable
// by reference and returned. Fields the callable leaves alone keep their defaults, which the
// partial-update tests depend on.
template <class T, class F>
T Make(F set) {
  T t;
  set(t);
  return t;
}

// Holds copies of its own, because the string views and the row pointer handed to Track need not
// outlive that call.
struct Tracked {
  std::string table;
  int64_t id = 0;
  std::string op;
  core::Json row;
};

class RecordingTracker : public repo::SyncTracker {
 public:
  void Track(int64_t, std::string_view table, int64_t row_id, std::string_view op,
             const core::Json* row) override {
    std::lock_guard lock(mu_);  // services report from many threads at once, as real trackers allow
    // A null row pointer is kept as a JSON null, so a report without a row can be told apart by
    // is_null().
    seen.push_back({std::string(table), row_id, std::string(op), row ? *row : core::Json()});
  }
  std::vector<Tracked> seen;  // read once the calls are done

 private:
  std::mutex mu_;
};

// A recharge log that refuses every write, to show that the credit does not survive without its log.
class FailingRechargeLog : public repo::MbrRechargeLogRepo {
 public:
  // Both overloads refuse, so the failure arises whether the caller logs on its own or through the
  // executor of an open transaction.
  core::Status Create(const model::MbrRechargeLog&) override { return core::Error::Internal("disk full"); }
  core::Status Create(db::Executor&, const model::MbrRechargeLog&) override {
    return core::Error::Internal("disk full");
  }
  core::Result<repo::Paged<model::MbrRechargeLog>> List(int64_t, int64_t, core::PageQuery&) override {
    return repo::Paged<model::MbrRechargeLog>{};
  }
};

// Members are destroyed in reverse order of declaration, so the service, the tracker and the
// repositories go before the database they work on. Keep tdb_ first.
class MemberServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repos_ = repo::NewRepos(tdb_.db()->driver(), tdb_.db()).value();
    tracker_ = std::make_shared<RecordingTracker>();
    repos_.SetSyncTracker(tracker_);
    svc_ = std::make_unique<Service>(repos_);
  }

  // Adds a member and hands it back. ASSERT macros need a void function, so a refusal is noted by
  // EXPECT and an empty member is returned; the calling test then runs on with id-less data.
  MbrMember Create(std::string mobile, std::string card = "", int64_t tenant = kTenant) {
    CreateMemberReq req;
    req.member_name = "Ann";
    req.mobile = std::move(mobile);
    req.card_no = std::move(card);
    auto m = svc_->CreateMember(tenant, req, 42);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().Text());
    return m.ok() ? *m : MbrMember{};
  }

  testing::TempDb tdb_;
  repo::Repos repos_;
  std::shared_ptr<RecordingTracker> tracker_;
  std::unique_ptr<Service> svc_;
};

TEST_F(MemberServiceTest, CreateFillsDefaultsAndReportsTheRow) {
  CreateMemberReq req;
  req.member_name = "Ann";
  req.mobile = "13800000001";
  req.gender = 2;
  // Zero stands for no level: it comes back as an invalid (null) level_id, as the empty card
  // number and the operator 0 do in theirs.
  req.level_id = 0;
  auto m = svc_->CreateMember(kTenant, req, 0);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->source, "manual");
  EXPECT_EQ(m->is_active, 1);
  EXPECT_FALSE(m->card_no.valid);
  EXPECT_FALSE(m->level_id.valid);
  EXPECT_FALSE(m->created_by.valid);
  EXPECT_EQ(m->created_at, "");
  EXPECT_EQ(m->stored_balance, 0);

  // The returned member has an empty created_at, so the stored row is read separately to show what
  // really reached the table.
  auto stored = repos_.mbr_member->GetByID(kTenant, m->id);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->gender, 2);
  EXPECT_EQ(stored->source, "manual");
  ASSERT_EQ(tracker_->seen.size(), 1u);
  EXPECT_EQ(tracker_->seen[0].table, "mbr_member");
  EXPECT_EQ(tracker_->seen[0].op, "INSERT");
  EXPECT_EQ(tracker_->seen[0].row["mobile"], "13800000001");
}

// The cases share one database and run in order, each accepted one leaving its row for the next.
// Mobile and card are unique within a tenant, while members without a card do not collide with
// each other.
TEST_F(MemberServiceTest, CreateRefusals) {
  Create("13800000001", "C1");
  struct Case {
    const char* name;
    std::string mobile, card;
    int64_t tenant;
    int code;  // 0: accepted
  } cases[] = {
      {"same mobile same tenant", "13800000001", "", kTenant, 20003},
      {"same mobile other tenant", "13800000001", "", kTenant + 1, 0},
      // The taken card comes back as the unique-key conflict, which the envelope answers as 10001
      // "会员卡号已存在" (code -1 here).
      {"same card same tenant", "13800000002", "C1", kTenant, -1},
      {"no card twice", "13800000003", "", kTenant, 0},
      {"no card again", "13800000004", "", kTenant, 0},
  };
  for (const auto& c : cases) {
    CreateMemberReq req;
    req.member_name = "x";
    req.mobile = c.mobile;
    req.card_no = c.card;
    auto m = svc_->CreateMember(c.tenant, req, 1);
    // Folds three results into one number: 0 for accepted, -1 for a unique-key conflict, otherwise
    // the error's code. The conflict is asked for first, so its own code does not matter here; a
    // taken mobile is no such conflict and shows its 20003.
    EXPECT_EQ(m.ok() ? 0 : (m.error().IsConflict() ? -1 : m.error().code()), c.code) << c.name;
  }
  auto dup = svc_->CreateMember(kTenant, Make<CreateMemberReq>([](auto& r) {
                                  r.member_name = "x";
                                  r.mobile = "13800000001";
                                }),
                                1);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "手机号已存在");
  EXPECT_EQ(core::HTTPStatus(dup.error().code()), 500);
}

TEST_F(MemberServiceTest, UpdateIsPartial) {
  // The level is inserted by SQL to give it the fixed id 30 used below.
  ASSERT_TRUE(tdb_.db()->Exec("INSERT INTO mbr_level (id, tenant_id, level_name) VALUES (30, 7, 'L30')").ok());
  MbrMember m = Create("13800000001", "C1");
  ASSERT_TRUE(svc_->UpdateMember(kTenant, m.id, Make<UpdateMemberReq>([](auto& r) {
                                   r.gender = 1;
                                   r.level_id = 30;
                                 }))
                  .ok());

  // What an update does with a value left out depends on the field: empty texts and level 0 keep
  // what is stored, but gender is written as it stands, so the 1 set above falls back to 0.
  UpdateMemberReq req;  // empty texts, no gender, level 0, is_active 0 given
  req.is_active = 0;
  // A plain 0 could not be told from a flag left out; this marker says that is_active was given.
  req.has_is_active = true;
  ASSERT_TRUE(svc_->UpdateMember(kTenant, m.id, req).ok());
  auto got = repos_.mbr_member->GetByID(kTenant, m.id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->member_name, "Ann");
  EXPECT_EQ(got->card_no.value, "C1");
  EXPECT_EQ(got->gender, 0);
  EXPECT_EQ(got->level_id.value, 30);
  EXPECT_EQ(got->is_active, 0);

  // Without is_active the flag stays.
  ASSERT_TRUE(
      svc_->UpdateMember(kTenant, m.id, Make<UpdateMemberReq>([](auto& r) { r.member_name = "Bo"; })).ok());
  got = repos_.mbr_member->GetByID(kTenant, m.id);
  EXPECT_EQ(got->member_name, "Bo");
  EXPECT_EQ(got->is_active, 0);
}

TEST_F(MemberServiceTest, UpdateFailures) {
  MbrMember a = Create("13800000001");
  Create("13800000002");
  auto taken =
      svc_->UpdateMember(kTenant, a.id, Make<UpdateMemberReq>([](auto& r) { r.mobile = "13800000002"; }));
  ASSERT_FALSE(taken.ok());
  // Unlike on create, where a taken mobile answers 20003, an update reports it as a conflict.
  EXPECT_TRUE(taken.error().IsConflict());  // answered as 10001 "手机号已存在"
  EXPECT_EQ(repos_.mbr_member->GetByID(kTenant, a.id)->mobile, "13800000001");

  // Another tenant's member is out of reach.
  auto foreign =
      svc_->UpdateMember(kTenant + 1, a.id, Make<UpdateMemberReq>([](auto& r) { r.member_name = "x"; }));
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().code(), 10004);
  EXPECT_EQ(svc_->GetMember(kTenant + 1, a.id).error().code(), 10004);
  EXPECT_EQ(svc_->GetByMobile(kTenant + 1, "13800000001").error().code(), 10004);
}

TEST_F(MemberServiceTest, LevelsDefaultOnCreateButNotOnUpdate) {
  // Only the name is given. Create turns the missing rates into 1000 and 1, while the same request
  // sent as an update writes them as 0.
  CreateLevelReq req;
  req.level_name = "Gold";
  auto l = svc_->CreateLevel(kTenant, req);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->discount_rate, 1000);
  EXPECT_EQ(l->points_rate, 1);
  EXPECT_EQ(l->auto_upgrade, 0);
  EXPECT_EQ(repos_.mbr_level->GetByID(kTenant, l->id)->auto_upgrade, 0);

  ASSERT_TRUE(svc_->UpdateLevel(kTenant, l->id, req).ok());
  auto got = repos_.mbr_level->GetByID(kTenant, l->id);
  EXPECT_EQ(got->discount_rate, 0);
  EXPECT_EQ(got->points_rate, 0);

  EXPECT_EQ(svc_->UpdateLevel(kTenant + 1, l->id, req).error().code(), 10004);
  // Deleting reports success even when nothing matches, be it another tenant's level or an unknown
  // id, so the row itself has to be looked up to see whether it went.
  EXPECT_TRUE(svc_->DeleteLevel(kTenant + 1, l->id).ok());
  EXPECT_TRUE(repos_.mbr_level->GetByID(kTenant, l->id).ok()) << "another tenant deleted the level";
  EXPECT_TRUE(svc_->DeleteLevel(kTenant, l->id).ok());
  EXPECT_FALSE(repos_.mbr_level->GetByID(kTenant, l->id).ok());
  EXPECT_TRUE(svc_->DeleteLevel(kTenant, 424242).ok());
  EXPECT_EQ(tracker_->seen.back().op, "DELETE");
  EXPECT_TRUE(tracker_->seen.back().row.is_null());
}

TEST_F(MemberServiceTest, RechargeCreditsAndLogs) {
  MbrMember m = Create("13800000001");
  // Starts the member at 50, so that the logged before-balance differs from zero. The reports so
  // far are then dropped, leaving only those of the recharge to count.
  ASSERT_TRUE(repos_.mbr_member->UpdateBalance(kTenant, m.id, 0, 50, 0, 0).ok());
  tracker_->seen.clear();

  ASSERT_TRUE(svc_->Recharge(kTenant, m.id, RechargeReq{100, 20, "gift"}, 42).ok());
  auto got = repos_.mbr_member->GetByID(kTenant, m.id);
  // 50 stored + 100 paid + 20 bonus = 170. The consume time is set as well, yet the spending
  // totals and points stay at zero, since a recharge is not a purchase.
  EXPECT_DOUBLE_EQ(got->stored_balance, 170);
  EXPECT_TRUE(got->last_consume_at.valid);
  EXPECT_EQ(got->total_amount, 0);
  EXPECT_EQ(got->total_count, 0);
  EXPECT_EQ(got->points_balance, 0);

  core::PageQuery q;
  auto logs = repos_.mbr_recharge_log->List(kTenant, m.id, q);
  ASSERT_TRUE(logs.ok());
  ASSERT_EQ(logs->items.size(), 1u);
  const auto& l = logs->items[0];
  EXPECT_EQ(l.change_type, "recharge");
  EXPECT_DOUBLE_EQ(l.change_amount, 100);
  EXPECT_DOUBLE_EQ(l.bonus_amount, 20);
  EXPECT_DOUBLE_EQ(l.before_balance, 50);
  EXPECT_DOUBLE_EQ(l.after_balance, 170);
  EXPECT_EQ(l.remark.value, "gift");
  EXPECT_EQ(l.operator_id.value, 42);

  // One report only: the member's new balance. The log row written beside it is not reported.
  ASSERT_EQ(tracker_->seen.size(), 1u);
  EXPECT_EQ(tracker_->seen[0].op, "UPDATE");
  EXPECT_EQ(tracker_->seen[0].row["stored_balance"], 170);
}

// A recharge leaves, with its credit, the event that books the money paid in (not the bonus) by the
// method its remark names in brackets at its start, as the member page writes it.
TEST_F(MemberServiceTest, ARechargeLeavesTheEventThatBooksWhatWasPaidIn) {
  MbrMember m = Create("13800000001");
  struct Case {
    const char* remark;
    const char* method;
  };
  // Blanks inside the brackets are trimmed. Brackets further on in the text, left unclosed or
  // empty yield no method, and the recharge still goes through with an empty one.
  const Case cases[] = {
      {"[现金] 活动", "现金"}, {"[ 微信 ]", "微信"}, {"活动 [现金]", ""}, {"[现金", ""}, {"", ""}, {"[]", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RechargeMethod(c.remark), c.method) << c.remark;
    // Emptied each round, so the single event found afterwards belongs to this recharge.
    ASSERT_TRUE(tdb_->Exec("DELETE FROM event_outbox").ok());
    ASSERT_TRUE(svc_->Recharge(kTenant, m.id, RechargeReq{100, 20, c.remark}, 42).ok()) << c.remark;
    auto events = tdb_->Select<model::EventOutbox>("SELECT * FROM event_outbox").value();
    ASSERT_EQ(events.size(), 1u) << c.remark;
    EXPECT_EQ(events[0].tenant_id, kTenant);
    EXPECT_EQ(events[0].event_type, "MemberRecharged");
    const auto e = core::Json::parse(events[0].event_data);
    EXPECT_EQ(e["member_id"], m.id);
    EXPECT_DOUBLE_EQ(e["amount"].get<double>(), 100) << c.remark;
    EXPECT_DOUBLE_EQ(e["bonus_amount"].get<double>(), 20) << c.remark;
    EXPECT_EQ(e["payment_method"], c.method) << c.remark;
    EXPECT_EQ(e["operator_id"], 42);
    EXPECT_EQ(e["member_name"], "Ann");
    EXPECT_EQ(e["mobile"], "13800000001");
    // The event carries the id of its log row, which must therefore exist by the time the event is
    // written.
    auto log = tdb_->Get<int64_t>("SELECT id FROM mbr_recharge_log WHERE id=:id",
                                  {{"id", e["recharge_id"].get<int64_t>()}});
    EXPECT_TRUE(log.ok()) << c.remark;
  }
}

// The amount must be above zero, even when a bonus comes with it, and the bonus must not be
// negative. A member of another tenant answers 10004 just as an unknown one does.
TEST_F(MemberServiceTest, RechargeRefusalsChangeNothing) {
  MbrMember m = Create("13800000001");
  struct Case {
    const char* name;
    int64_t tenant, id;
    RechargeReq req;
    int code;
  } cases[] = {
      {"zero amount", kTenant, m.id, {0, 10, ""}, 10001},
      {"negative amount", kTenant, m.id, {-30, 0, ""}, 10001},
      {"negative bonus", kTenant, m.id, {100, -1, ""}, 10001},
      {"unknown member", kTenant, 999, {100, 0, ""}, 10004},
      {"other tenant's member", kTenant + 1, m.id, {100, 0, ""}, 10004},
  };
  for (const auto& c : cases) {
    auto st = svc_->Recharge(c.tenant, c.id, c.req, 1);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().code(), c.code) << c.name;
  }
  EXPECT_EQ(repos_.mbr_member->GetByID(kTenant, m.id)->stored_balance, 0);
  core::PageQuery q;
  EXPECT_EQ(repos_.mbr_recharge_log->List(kTenant, m.id, q)->total, 0);
  EXPECT_EQ(tdb_->Get<int64_t>("SELECT COUNT(*) FROM event_outbox").value(), 0);
}

TEST_F(MemberServiceTest, RechargeWithoutItsLogKeepsNoCredit) {
  MbrMember m = Create("13800000001");
  // A copy with only the recharge log swapped: both services work on the same database, so the
  // member made through svc_ is visible to this one.
  repo::Repos broken = repos_;
  broken.mbr_recharge_log = std::make_shared<FailingRechargeLog>();
  Service svc(broken);
  auto st = svc.Recharge(kTenant, m.id, RechargeReq{100, 0, ""}, 1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), 10005);
  // The caller gets the general message; the repository's "disk full" does not reach it.
  EXPECT_EQ(st.error().message(), "服务器内部错误");
  EXPECT_EQ(repos_.mbr_member->GetByID(kTenant, m.id)->stored_balance, 0);
  EXPECT_FALSE(repos_.mbr_member->GetByID(kTenant, m.id)->last_consume_at.valid);
  EXPECT_EQ(tdb_->Get<int64_t>("SELECT COUNT(*) FROM event_outbox").value(), 0);
}

// Each recharge reads its "before" inside its own write transaction, so overlapping recharges of one
// member leave a gap-free chain of balances in the log and lose no credit.
TEST_F(MemberServiceTest, ConcurrentRechargesChainTheirLogs) {
  MbrMember m = Create("13800000001");
  // 6 threads with 5 recharges of 10 each make 30 log rows and a final balance of 300.
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(svc_->Recharge(kTenant, m.id, RechargeReq{10, 0, ""}, 1).ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_DOUBLE_EQ(repos_.mbr_member->GetByID(kTenant, m.id)->stored_balance, 10.0 * kThreads * kEach);

  core::PageQuery q;
  // Must be at least the number of recharges, 30 here, or the log would not fit on one page and
  // the size check below would fail.
  q.page_size = 100;
  auto logs = repos_.mbr_recharge_log->List(kTenant, m.id, q);
  ASSERT_TRUE(logs.ok());
  ASSERT_EQ(logs->items.size(), static_cast<size_t>(kThreads * kEach));
  // The balances before must be 0, 10, 20 up to 290, each once. A repeated one means two recharges
  // started from the same balance and one credit was lost. Whole tens are exact as doubles, so
  // comparing them in a set is sound.
  std::set<double> befores;
  for (const auto& l : logs->items) {
    EXPECT_DOUBLE_EQ(l.after_balance, l.before_balance + 10);
    befores.insert(l.before_balance);
  }
  EXPECT_EQ(befores.size(), logs->items.size()) << "two recharges saw the same balance";
}

}  // namespace
}  // namespace norla::service::member
