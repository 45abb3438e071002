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

double CheckPlaces::PerSecond() const {
  // Taken as twice slower than lately: a crowd's own load, and the machine's, slow the checks that
  // follow. Until a check has been timed lately (a crowd's first moment), they are taken to check one at
  // a time: how far checks at once share the machine is not known yet.
  const bool timed = clock_.Steady() - last_done_ < kTimedLately;
  return timed ? 1000.0 * static_cast<double>(limits_.places) / (2 * CheckMs()) : 1000.0 / CheckMs();
}

double CheckPlaces::Room() const { return static_cast<double>(limits_.places + limits_.waiting); }

double CheckPlaces::Slack() const {
  return limits_.places + limits_.waiting > 1 ? std::max(1.0, std::floor(Room() / 5)) : 0;
}

double CheckPlaces::Part() const {
  // A few seconds of returns, as many to a second as the line takes in.
  return std::max(1.0, std::min(Room() - Slack(), PerSecond())) * kTenantReturnSeconds;
}

size_t CheckPlaces::LargestPart() const {
  return static_cast<size_t>(std::max(1.0, Room() - Slack())) * kTenantReturnSeconds;
}

namespace {

// The tenant of a login key: what comes before its colon (a tenant's number, or "platform").
std::string_view TenantOf(std::string_view key) { return key.substr(0, key.find(':')); }

}  // namespace

int CheckPlaces::NextReturn(int64_t now, std::string_view tenant) {
  const double room = Room();
  const double per_second = PerSecond();
  const double slack = Slack();
  // Those here now, then those told to come back in each second, go through the places as they can:
  // a second takes as many as the line will have room for when they come. Another tenant's returns past
  // its part go in line after this one's, and count for nothing here.
  double left = static_cast<double>(used_ + line_.size());
  for (int s = 1; s < kLatestReturn; ++s) {
    size_t booked = 0;
    if (auto it = returns_.find(now + s); it != returns_.end()) {
      for (const std::string& key : it->second) {
        const Booking& b = booked_.find(key)->second;
        if (!b.past_part || b.tenant == tenant) ++booked;
      }
    }
    left = std::max(0.0, left - per_second);
    if (static_cast<double>(booked) + 1 <= room - left - slack) return s;
    left += static_cast<double>(booked);
  }
  return kLatestReturn;
}

int CheckPlaces::Refuse(const std::string& key, int64_t now) {
  if (auto it = booked_.find(key); it != booked_.end())
    return static_cast<int>(std::max<int64_t>(1, it->second.second - now));
  const std::string tenant(TenantOf(key));
  TenantReturns& of_tenant = tenants_[tenant];
  const bool past_part = static_cast<double>(of_tenant.within_part) >= Part();
  const int s = NextReturn(now, tenant);
  returns_[now + s].insert(key);
  booked_[key] = Booking{now + s, tenant, past_part};
  ++of_tenant.booked;
  if (!past_part) ++of_tenant.within_part;
  return s;
}

void CheckPlaces::Forget(const Booking& b) {
  auto t = tenants_.find(b.tenant);
  if (t == tenants_.end()) return;
  if (!b.past_part) --t->second.within_part;
  if (--t->second.booked == 0) tenants_.erase(t);
}

void CheckPlaces::Unbook(const std::string& key) {
  auto it = booked_.find(key);
  if (it == booked_.end()) return;
  if (auto at = returns_.find(it->second.second); at != returns_.end()) {
    at->second.erase(key);
    if (at->second.empty()) returns_.erase(at);
  }
  Forget(it->second);
  booked_.erase(it);
}

void CheckPlaces::Expire(int64_t now) {
  while (!returns_.empty() && returns_.begin()->first + kReturnGrace < now) {
    const std::set<std::string, std::less<>> keys = std::move(returns_.begin()->second);
    returns_.erase(returns_.begin());
    for (const std::string& key : keys) {
      auto it = booked_.find(key);
      if (it == booked_.end()) continue;
      Forget(it->second);
      booked_.erase(it);
    }
  }
  while (!address_seconds_.empty() && address_seconds_.begin()->first + kReturnGrace < now) {
    auto it = address_returns_.find(address_seconds_.begin()->second);
    if (it != address_returns_.end() && it->second == address_seconds_.begin()->first)
      address_returns_.erase(it);
    address_seconds_.erase(address_seconds_.begin());
  }
}

std::optional<CheckPlaces::Place> CheckPlaces::Take(std::string_view key, int& retry_after) {
  std::unique_lock lock(mu_);
  const int64_t now = SecondsOf(clock_.Steady());
  Expire(now);
  Waiter me;
  me.key = std::string(key);
  if (auto it = booked_.find(key); it != booked_.end() && it->second.second <= now) {
    me.returning = true;
    me.past_part = it->second.past_part;
    me.due = it->second.second;
  }
  // Those that come back go ahead of those that come anew: those within their tenant's part first, then
  // the earlier return.
  auto at = line_.end();
  if (me.returning) {
    at = std::find_if(line_.begin(), line_.end(), [&](const Waiter* w) {
      return !w->returning || w->past_part > me.past_part || (w->past_part == me.past_part && w->due > me.due);
    });
  }
  const auto mine = line_.insert(at, &me);
  size_t ahead = static_cast<size_t>(std::distance(line_.begin(), mine));
  if (me.returning && line_.size() > limits_.waiting) {
    // A full line: the last that came anew makes room, and is told when to come back.
    auto last = std::find_if(line_.rbegin(), line_.rend(), [](const Waiter* w) { return !w->returning; });
    if (last != line_.rend() && *last != &me) {
      Waiter* out = *last;
      line_.erase(std::next(last).base());
      out->put_out = true;
      out->cv.notify_one();
    }
  }
  Grant();
  if (!me.granted && !Full(ahead + 1)) {
    const auto until = std::chrono::steady_clock::now() + limits_.longest_wait;
    while (!me.granted && !me.put_out && me.cv.wait_until(lock, until) != std::cv_status::timeout) {
    }
  }
  if (me.granted) {
    Unbook(me.key);  // the return, if any, is taken
    return Place(this, me.key, false);
  }
  if (!me.put_out) line_.remove(&me);
  retry_after = Refuse(me.key, SecondsOf(clock_.Steady()));
  return std::nullopt;
}

std::optional<CheckPlaces::Place> CheckPlaces::TakeDecoy() {
  std::lock_guard lock(mu_);
  if (decoys_used_ >= limits_.decoys) return std::nullopt;
  ++decoys_used_;
  return Place(this, std::string(), true);
}

std::optional<int> CheckPlaces::WouldRefuse(std::string_view address) {
  std::lock_guard lock(mu_);
  const int64_t now = SecondsOf(clock_.Steady());
  Expire(now);
  if (!address.empty()) {
    if (auto it = address_returns_.find(address); it != address_returns_.end()) {
      if (it->second > now) return static_cast<int>(it->second - now);
      address_returns_.erase(it);  // come back when told: its return is taken
      return std::nullopt;
    }
  }
  if (used_ < limits_.places && line_.empty()) return std::nullopt;
  if (!Full(line_.size() + 1)) return std::nullopt;
  const int s = NextReturn(now, {});
  if (!address.empty()) {
    address_returns_[std::string(address)] = now + s;
    address_seconds_.emplace(now + s, std::string(address));
  }
  return s;
}

size_t CheckPlaces::Booked() const {
  std::lock_guard lock(mu_);
  return booked_.size();
}

size_t CheckPlaces::BookedBy(std::string_view tenant) const {
  std::lock_guard lock(mu_);
  auto it = tenants_.find(tenant);
  return it == tenants_.end() ? 0 : it->second.booked;
}

size_t CheckPlaces::ReturnsAhead(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto mine = booked_.find(key);
  if (mine == booked_.end()) return 0;
  const Booking& own = mine->second;
  size_t ahead = 0;
  for (const auto& [other, b] : booked_) {
    if (other == mine->first || b.second > own.second) continue;
    if (!b.past_part || b.tenant == own.tenant) ++ahead;
  }
  return ahead;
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
