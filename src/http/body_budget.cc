#include "http/body_budget.h"

#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <tuple>

#include "http/body.h"

namespace norla::http {

size_t BodyShareBytes(size_t size, size_t route_limit, bool multipart) {
  if (size <= kSmallBodyLimit) return 0;
  if (route_limit > kDefaultBodyLimit) return kBodyBudgetBytes;
  if (multipart) return std::min(size, kBodyBudgetBytes);
  return size > kBodyBudgetBytes / kParsedBodyFactor ? kBodyBudgetBytes : size * kParsedBodyFactor;
}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    if (budget_) budget_->Give(bytes_, keys_);
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    keys_ = std::move(o.keys_);
    o.budget_ = nullptr;
  }
  return *this;
}

BodyBudget::Share::~Share() {
  if (budget_) budget_->Give(bytes_, keys_);
}

BodyBudget& BodyBudget::Files() {
  static BodyBudget budget;
  return budget;
}

BodyBudget& BodyBudget::Documents() {
  static BodyBudget budget;
  return budget;
}

BodyBudget& BodyBudget::For(size_t route_limit) {
  return route_limit > kDefaultBodyLimit ? Files() : Documents();
}

namespace {

// The keys an owner is counted under: its tenant and its address, each when known.
std::vector<std::string> KeysOf(const BodyBudget::Owner& owner) {
  std::vector<std::string> keys;
  if (!owner.tenant.empty()) keys.push_back("t:" + owner.tenant);
  if (!owner.address.empty()) keys.push_back("a:" + owner.address);
  return keys;
}

template <class N>
N Count(const std::map<std::string, N>& by, const std::vector<std::string>& keys) {
  N most = 0;
  for (const auto& k : keys) {
    auto it = by.find(k);
    if (it != by.end()) most = std::max(most, it->second);
  }
  return most;
}

void Add(std::map<std::string, size_t>& by, const std::vector<std::string>& keys, size_t n) {
  for (const auto& k : keys) by[k] += n;
}

void Sub(std::map<std::string, size_t>& by, const std::vector<std::string>& keys, size_t n) {
  for (const auto& k : keys) {
    auto it = by.find(k);
    if (it == by.end()) continue;
    it->second -= std::min(n, it->second);
    if (it->second == 0) by.erase(it);
  }
}

}  // namespace

size_t BodyBudget::Weight(const std::vector<std::string>& keys) const { return Count(held_by_, keys); }

size_t BodyBudget::Places(const std::vector<std::string>& keys) const { return Count(places_by_, keys); }

uint64_t BodyBudget::LastServed(const std::vector<std::string>& keys) const { return Count(served_at_, keys); }

bool BodyBudget::First(const std::vector<std::string>& keys, uint64_t ticket) const {
  // Whose owners hold the least goes first; of equals, whose owners were served longest ago; then
  // whoever came first.
  auto rank = [&](const std::vector<std::string>& k, uint64_t t) {
    return std::tuple(Weight(k), LastServed(k), t);
  };
  const auto mine = rank(keys, ticket);
  for (const Waiter* w : queue_) {
    if (w->ticket != ticket && rank(w->keys, w->ticket) < mine) return false;
  }
  return true;
}

void BodyBudget::Forget(const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    if (!held_by_.contains(k) && !places_by_.contains(k)) served_at_.erase(k);
  }
}

std::optional<BodyBudget::Share> BodyBudget::Take(size_t bytes, const Owner& owner) {
  std::vector<std::string> keys = KeysOf(owner);
  std::unique_lock lock(mu_);
  bytes = std::min(bytes, s_.bytes);
  auto fits = [&] { return used_ + bytes <= s_.bytes; };
  auto grant = [&] {
    used_ += bytes;
    Add(held_by_, keys, bytes);
    ++served_;
    for (const auto& k : keys) served_at_[k] = served_;
    return Share(this, bytes, keys);
  };
  if (fits() && First(keys, next_ticket_)) return grant();
  if (s_.wait.count() <= 0) return std::nullopt;
  // A fair part of the places: an owner that holds half of them already waits in no more.
  const size_t fair = std::max<size_t>(1, s_.max_waiting / 2);
  const size_t mine = Places(keys);
  if (!keys.empty() && mine >= fair) return std::nullopt;
  if (queue_.size() >= s_.max_waiting) {
    // Every place is taken: the newest place of the owner waiting in the most (of equals, the one
    // holding the most) goes to this body when that owner holds more places than this one would.
    Waiter* newest = nullptr;
    std::tuple<size_t, size_t, uint64_t> most{0, 0, 0};
    for (Waiter* w : queue_) {
      const auto rank = std::tuple(Places(w->keys), Weight(w->keys), w->ticket);
      if (!w->keys.empty() && rank > most) {
        most = rank;
        newest = w;
      }
    }
    if (newest == nullptr || keys.empty() || std::get<0>(most) <= mine + 1) return std::nullopt;
    newest->refused = true;
    Sub(places_by_, newest->keys, 1);
    Forget(newest->keys);
    queue_.erase(std::find(queue_.begin(), queue_.end(), newest));
    cv_.notify_all();
  }
  Waiter me{next_ticket_++, keys, false};
  queue_.push_back(&me);
  Add(places_by_, keys, 1);
  const auto until = std::chrono::steady_clock::now() + s_.wait;
  const bool turn =
      cv_.wait_until(lock, until, [&] { return me.refused || (fits() && First(keys, me.ticket)); });
  if (me.refused) return std::nullopt;  // its place went to another owner's body, which took it off
  queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
  Sub(places_by_, keys, 1);
  Forget(keys);
  // The next in line is first now, and may fit beside this one.
  cv_.notify_all();
  if (!turn) return std::nullopt;
  return grant();
}

void BodyBudget::Give(size_t bytes, const std::vector<std::string>& keys) {
  {
    std::lock_guard lock(mu_);
    used_ -= std::min(bytes, used_);
    Sub(held_by_, keys, bytes);
    Forget(keys);
  }
  cv_.notify_all();
  // What the body left freed in its worker's arena goes back to the system now: the next large body
  // may be parsed by another worker, in another arena, which could not use it (and a busy server is
  // seldom quiet long enough for its idle trims).
  ::malloc_trim(0);
}

BodyBudget::Settings BodyBudget::Configure(Settings s) {
  Settings before;
  {
    std::lock_guard lock(mu_);
    before = s_;
    s_ = s;
  }
  cv_.notify_all();
  return before;
}

size_t BodyBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

size_t BodyBudget::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void LimitHeapRetention() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The allocator's own starting values, kept: set by hand, they no longer rise.
    constexpr int kThreshold = 128 << 10;
    (void)::mallopt(M_MMAP_THRESHOLD, kThreshold);
    (void)::mallopt(M_TRIM_THRESHOLD, kThreshold);
  });
}

}  // namespace norla::http
