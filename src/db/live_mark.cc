/*
 * Maintains a sign that this program runs: a random holder text and, on MySQL, a named lock
 * watched by a keeper thread. For hands out one shared mark per database. The constructor tries to
 * take the lock and passes it to Keep, which checks it about once a second until Stop wakes and
 * joins the thread.
 */
#include "db/live_mark.h"

#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include "core/logger.h"
#include "core/text.h"
#include "db/db.h"

namespace norla::db {
namespace {

// Must match the 'live:' text in Mysql::LiveHolder, or other programs would look for a different
// lock.
std::string LockName(std::string_view holder) { return "live:" + std::string(holder); }

}  // namespace

std::shared_ptr<LiveMark> LiveMark::For(const std::shared_ptr<Database>& db) {
  static std::mutex mu;
  static std::map<const Database*, std::weak_ptr<LiveMark>> marks;
  std::lock_guard lock(mu);
  // Expired entries go first, since a new Database could reuse a dead one's address.
  for (auto it = marks.begin(); it != marks.end();) it = it->second.expired() ? marks.erase(it) : std::next(it);
  if (auto held = marks[db.get()].lock()) return held;
  std::shared_ptr<LiveMark> mark(new LiveMark(db));
  marks[db.get()] = mark;
  return mark;
}

LiveMark::LiveMark(std::shared_ptr<Database> db) : db_(std::move(db)), holder_(core::RandomHex(16)) {
  if (db_->driver() != "mysql") return;
  // Taken before the first check can carry the holder; the keeper takes it again if this fails.
  std::optional<NamedLock> first;
  if (auto took = db_->LockNameApart(LockName(holder_)); took.ok())
    first.emplace(std::move(took).value());
  keeper_ = std::thread([this, first = std::move(first)]() mutable { Keep(std::move(first)); });
}

LiveMark::~LiveMark() { Stop(); }

void LiveMark::Stop() {
  {
    // Set under mu_ so that the keeper cannot miss it between its test and its sleep. mu_ is
    // released before the join, as the keeper needs it to wake.
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (keeper_.joinable()) keeper_.join();
}

void LiveMark::Keep(std::optional<NamedLock> held) {
  const std::string name = LockName(holder_);
  bool lost = false;
  for (;;) {
    // An exception leaving the thread's function would end the whole process.
    try {
      if (held && !held->StillHeld().ok()) held.reset();  // the connection went: its lock with it
      if (!held) {
        auto took = db_->LockNameApart(name);
        if (took.ok()) {
          held.emplace(std::move(took).value());
          if (lost) log::Info("live mark held again");
          lost = false;
        } else if (!lost) {
          lost = true;
          log::Warn("live mark lost: this program's checks under way count on other programs only "
                    "once it is held again",
                    {log::Err(took.error())});
        }
      }
    } catch (const std::exception& e) {
      log::Error("live mark keeper threw", {{"error", std::string(e.what())}});
    }
    std::unique_lock lock(mu_);
    if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) break;
  }
  held.reset();
}

}  // namespace norla::db
