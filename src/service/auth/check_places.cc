#include "service/auth/check_places.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/password.h"

namespace norla::service::auth {

namespace {

class DirectChecks final : public PasswordChecks {
 public:
  core::Result<bool> Verify(std::string_view plain, std::string_view hash) override {
    return core::VerifyPassword(plain, hash);
  }
};

int64_t SecondsOf(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

PasswordChecks& PasswordChecks::Direct() {
  static DirectChecks direct;
  return direct;
}

CheckPlaces::CheckPlaces(const Limits& limits, const core::Clock& clock)
    : limits_([&] {
        Limits l = limits;
        l.places = std::max<size_t>(l.places, 1);
        l.per_key = std::clamp<size_t>(l.per_key, 1, l.places);
        return l;
      }()),
      clock_(clock),
      check_ms_(static_cast<double>(std::max<int64_t>(limits.first_estimate.count(), 1))) {}

CheckPlaces::Place::Place(CheckPlaces* owner, std::string key, bool decoy)
    : owner_(owner), key_(std::move(key)), decoy_(decoy), since_(owner->clock_.Steady()) {
  owner_->under_way_.insert(since_);  // made under the owner's lock
}

CheckPlaces::Place::Place(Place&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)), decoy_(o.decoy_), since_(o.since_) {}

CheckPlaces::Place::~Place() {
  if (owner_ != nullptr) owner_->Release(key_, decoy_, since_);
}

size_t CheckPlaces::InLine() const {
  std::lock_guard lock(mu_);
  return line_.size();
}

size_t CheckPlaces::HeldBy(std::string_view key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? 0 : it->second;
}

void CheckPlaces::Grant() {
  for (auto it = line_.begin(); it != line_.end() && used_ < limits_.places;) {
    Waiter* w = *it;
    if (HeldBy(w->key) >= limits_.per_key) {
      ++it;
      continue;
    }
    ++used_;
    ++by_key_[w->key];
    w->granted = true;
    it = line_.erase(it);
    w->cv.notify_one();
  }
}

double CheckPlaces::CheckMs() const {
  if (under_way_.empty()) return check_ms_;
  const double oldest =
      std::chrono::duration<double, std::milli>(clock_.Steady() - *under_way_.begin()).count();
  return std::max(check_ms_, oldest);
}

bool CheckPlaces::Full(size_t in_line) const {
  if (in_line > limits_.waiting) return true;
  // Its turn comes once those ahead of it, and itself, have been through the places.
  const double turn_ms = static_cast<double>(in_line) * CheckMs() / static_cast<double>(limits_.places);
  return turn_ms > static_cast<double>(limits_.longest_wait.count());
}

int CheckPlaces::Return(bool book) {
  const int64_t now = SecondsOf(clock_.Steady());
  returns_.erase(returns_.begin(), returns_.upper_bound(now));
  // The sign-ins the line can hold at once, and how many the places get through in a second, taken
  // as twice slower than lately: a crowd's own load, and the machine's, slow the checks that follow.
  // Until a check has been timed lately (a crowd's first moment), they are taken to check one at a
  // time: how far checks at once share the machine is not known yet.
  const double room = static_cast<double>(limits_.places + limits_.waiting);
  const bool timed = clock_.Steady() - last_done_ < kTimedLately;
  const double per_second =
      timed ? 1000.0 * static_cast<double>(limits_.places) / (2 * CheckMs()) : 1000.0 / CheckMs();
  // Kept free in each second for those that come back a little late, into the next one, or anew.
  const double slack = limits_.places + limits_.waiting > 1 ? std::max(1.0, std::floor(room / 5)) : 0;
  // Those here now, then those told to come back in each second, go through the places as they can:
  // a second takes as many as the line will have room for when they come.
  double left = static_cast<double>(used_ + line_.size());
  for (int s = 1; s < kLatestReturn; ++s) {
    auto it = returns_.find(now + s);
    const size_t booked = it == returns_.end() ? 0 : it->second;
    left = std::max(0.0, left - per_second);
    if (static_cast<double>(booked) + 1 <= room - left - slack) {
      if (book) ++returns_[now + s];
      return s;
    }
    left += static_cast<double>(booked);
  }
  return kLatestReturn;
}

std::optional<CheckPlaces::Place> CheckPlaces::Take(std::string_view key, int& retry_after) {
  std::unique_lock lock(mu_);
  Waiter me;
  me.key = std::string(key);
  line_.push_back(&me);
  Grant();
  if (!me.granted && !Full(line_.size())) {
    const auto until = std::chrono::steady_clock::now() + limits_.longest_wait;
    while (!me.granted && me.cv.wait_until(lock, until) != std::cv_status::timeout) {
    }
  }
  if (me.granted) return Place(this, me.key, false);
  line_.remove(&me);
  retry_after = Return(true);
  return std::nullopt;
}

std::optional<CheckPlaces::Place> CheckPlaces::TakeDecoy() {
  std::lock_guard lock(mu_);
  if (decoys_used_ >= limits_.decoys) return std::nullopt;
  ++decoys_used_;
  return Place(this, std::string(), true);
}

std::optional<int> CheckPlaces::WouldRefuse() {
  std::lock_guard lock(mu_);
  if (used_ < limits_.places && line_.empty()) return std::nullopt;
  if (!Full(line_.size() + 1)) return std::nullopt;
  return Return(false);
}

void CheckPlaces::Release(const std::string& key, bool decoy, std::chrono::steady_clock::time_point since) {
  std::lock_guard lock(mu_);
  under_way_.erase(under_way_.find(since));
  // What checks take lately, decoys' too, for the turns and returns above: the machine's load changes it.
  last_done_ = clock_.Steady();
  const double ms = std::chrono::duration<double, std::milli>(last_done_ - since).count();
  check_ms_ = std::max(1.0, 0.8 * check_ms_ + 0.2 * ms);
  if (decoy) {
    --decoys_used_;
    return;
  }
  --used_;
  if (auto it = by_key_.find(key); it != by_key_.end() && --it->second == 0) by_key_.erase(it);
  Grant();
}

}  // namespace norla::service::auth
