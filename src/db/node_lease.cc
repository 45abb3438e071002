#include "db/node_lease.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/fields.h"
#include "core/idgen.h"
#include "core/logger.h"
#include "core/text.h"
#include "db/db.h"

namespace norla::db {
namespace {

using Steady = std::chrono::steady_clock;

// A node never held before: the one after the highest held so far.
constexpr const char* kNextFresh = "SELECT COALESCE(MAX(node), 0) + 1 FROM sys_id_node";
// Of two programs racing for the same fresh node, one inserts it; the other matches nothing.
constexpr const char* kTakeFresh =
    "INSERT IGNORE INTO sys_id_node (node, holder, expires_at, issued_until) VALUES (:n, :h, NOW(3) + "
    "INTERVAL :term SECOND, :until)";
// Once every node was held: those whose term ended a while ago, the longest ago first, with the last
// millisecond their holders may have issued.
struct Candidate {
  int64_t node = 0;
  int64_t issued_until = 0;
};
NORLA_FIELDS(Candidate, node, issued_until)
constexpr const char* kCandidates =
    "SELECT node, issued_until FROM sys_id_node WHERE expires_at < NOW(3) - INTERVAL :reuse SECOND "
    "ORDER BY expires_at, node LIMIT 16";
// Takes the node only if it is still free: of two programs racing for it, one matches the row.
constexpr const char* kTake =
    "UPDATE sys_id_node SET holder = :h, expires_at = NOW(3) + INTERVAL :term SECOND, issued_until = :until "
    "WHERE node = :n AND expires_at < NOW(3) - INTERVAL :reuse SECOND AND issued_until = :seen";
// Matches only while this claim still holds the node, run out or not: nobody else took it meanwhile.
constexpr const char* kRenew =
    "UPDATE sys_id_node SET expires_at = NOW(3) + INTERVAL :term SECOND, "
    "issued_until = GREATEST(issued_until, :until) WHERE node = :n AND holder = :h";
constexpr const char* kRelease = "UPDATE sys_id_node SET expires_at = NOW(3) WHERE node = :n AND holder = :h";

}  // namespace

NodeLease::NodeLease(std::shared_ptr<Database> db, core::IdGenerator& gen, Timing timing)
    : db_(std::move(db)), gen_(gen), timing_(timing) {}

core::Result<std::unique_ptr<NodeLease>> NodeLease::Claim(std::shared_ptr<Database> db,
                                                          core::IdGenerator& gen, Timing timing) {
  std::unique_ptr<NodeLease> lease(new NodeLease(std::move(db), gen, timing));
  std::lock_guard lock(lease->mu_);
  NORLA_TRY(lease->Take());
  return lease;
}

NodeLease::~NodeLease() { Stop(); }

int64_t NodeLease::node() const {
  std::lock_guard lock(mu_);
  return node_;
}

int64_t NodeLease::IssuedUntil() const {
  return gen_.Millis() + std::chrono::duration_cast<std::chrono::milliseconds>(timing_.term).count();
}

core::Status NodeLease::Take() {
  const std::string holder = core::RandomHex(16);
  auto held = [&](int64_t node, Steady::time_point sent, int64_t until) -> core::Status {
    NORLA_TRY(gen_.Lease(node, sent + timing_.term - timing_.margin, until));
    node_ = node;
    holder_ = holder;
    log::Info("identifier node claimed", {{"node", node}});
    return core::Ok();
  };
  for (int attempt = 0; attempt < 16; ++attempt) {
    NORLA_ASSIGN_OR_RETURN(int64_t fresh, db_->Get<int64_t>(kNextFresh));
    if (fresh > core::IdGenerator::kMaxNode) break;
    const auto sent = gen_.clock().Steady();
    const int64_t until = IssuedUntil();
    NORLA_ASSIGN_OR_RETURN(
        auto taken,
        db_->Exec(kTakeFresh,
                  {{"n", fresh}, {"h", holder}, {"term", timing_.term.count()}, {"until", until}}));
    if (taken.rows_affected == 1) return held(fresh, sent, until);
  }
  NORLA_ASSIGN_OR_RETURN(auto candidates,
                         db_->Select<Candidate>(kCandidates, {{"reuse", timing_.reuse_after.count()}}));
  for (const Candidate& c : candidates) {
    // What the node's last holder may have issued comes before anything issued here, whatever the two
    // programs' clocks say.
    gen_.StartAfter(c.issued_until);
    const auto sent = gen_.clock().Steady();
    const int64_t until = IssuedUntil();
    NORLA_ASSIGN_OR_RETURN(auto taken, db_->Exec(kTake, {{"h", holder},
                                                         {"term", timing_.term.count()},
                                                         {"until", until},
                                                         {"n", c.node},
                                                         {"reuse", timing_.reuse_after.count()},
                                                         {"seen", c.issued_until}}));
    if (taken.rows_affected == 1) return held(c.node, sent, until);  // else another program was quicker
  }
  return core::Error::Internal("claim an identifier node: every node is held by another server program");
}

core::Status NodeLease::Renew() {
  std::lock_guard lock(mu_);
  if (node_ < 0) return Take();
  const auto sent = gen_.clock().Steady();
  const int64_t until = IssuedUntil();
  NORLA_ASSIGN_OR_RETURN(
      auto renewed,
      db_->Exec(kRenew, {{"term", timing_.term.count()}, {"until", until}, {"n", node_}, {"h", holder_}}));
  if (renewed.rows_affected == 1) return gen_.Lease(node_, sent + timing_.term - timing_.margin, until);
  // The term ran out unrenewed and another program holds the node now. The generator's end passed
  // before that could happen; it stays stopped until another node is held.
  log::Error("identifier node lease lost: taking another node", {{"node", node_}});
  NORLA_TRY(gen_.Lease(node_, Steady::time_point{}));
  node_ = -1;
  holder_.clear();
  return Take();
}

void NodeLease::Start() {
  std::lock_guard lock(wake_mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { Loop(); });
}

void NodeLease::Loop() {
  bool failing = false;
  for (;;) {
    {
      std::unique_lock lock(wake_mu_);
      const auto wait = failing ? std::chrono::milliseconds(1000) : timing_.renew_every;
      if (wake_.wait_for(lock, wait, [this] { return stopping_; })) return;
    }
    try {
      auto st = Renew();
      if (!st.ok() && !failing) log::Warn("identifier node lease: renewal failed", {log::Err(st.error())});
      if (st.ok() && failing) log::Info("identifier node lease: renewed again", {{"node", node()}});
      failing = !st.ok();
    } catch (const std::exception& e) {
      log::Error("identifier node lease: renewal threw", {{"error", std::string(e.what())}});
      failing = true;
    }
  }
}

void NodeLease::Stop() {
  {
    std::lock_guard lock(wake_mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  if (node_ < 0) return;
  (void)gen_.Lease(node_, Steady::time_point{});
  if (auto st = db_->Exec(kRelease, {{"n", node_}, {"h", holder_}}); !st.ok()) {
    log::Warn("identifier node lease: release failed (the node frees itself when its term ends)",
              {log::Err(st.error())});
  }
  node_ = -1;
}

}  // namespace norla::db
