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

std::string BodyOwner(int64_t tenant, std::string_view address) {
  if (tenant != 0) return "t:" + std::to_string(tenant);
  if (!address.empty()) return "a:" + std::string(address);
  return {};
}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    if (budget_) budget_->Give(bytes_, owner_);
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    owner_ = std::move(o.owner_);
    o.budget_ = nullptr;
  }
  return *this;
}

BodyBudget::Share::~Share() {
  if (budget_) budget_->Give(bytes_, owner_);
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

template <class N>
N Count(const std::map<std::string, N>& by, const std::string& owner) {
  auto it = by.find(owner);
  return it == by.end() ? N{0} : it->second;
}

void Sub(std::map<std::string, size_t>& by, const std::string& owner, size_t n) {
  auto it = by.find(owner);
  if (it == by.end()) return;
  it->second -= std::min(n, it->second);
  if (it->second == 0) by.erase(it);
}

}  // namespace

size_t BodyBudget::Held(const std::string& owner) const { return Count(held_by_, owner); }

size_t BodyBudget::Places(const std::string& owner) const { return Count(places_by_, owner); }

void BodyBudget::Forget(const std::string& owner) {
  if (!held_by_.contains(owner) && !places_by_.contains(owner)) served_at_.erase(owner);
}

bool BodyBudget::Grantable(const std::string& owner, size_t bytes, uint64_t ticket) const {
  // Room in all, and within the owner's part: the budget holds two parts, so whatever one owner holds,
  // another's largest body finds room beside it.
  if (used_ + bytes > 2 * s_.bytes || Held(owner) + bytes > s_.bytes) return false;
  // Whose owner holds the least goes first; of equals, whose owner was served longest ago; then
  // whoever came first.
  auto rank = [&](const std::string& o, uint64_t t) { return std::tuple(Held(o), Count(served_at_, o), t); };
  const auto mine = rank(owner, ticket);
  for (const Waiter* w : queue_) {
    if (w->ticket == ticket) continue;
    // A body its own owner's part holds back waits for that owner's bodies to end, not for room: it
    // goes before none of another owner's.
    if (w->owner != owner && Held(w->owner) + w->bytes > s_.bytes) continue;
    if (rank(w->owner, w->ticket) < mine) return false;
  }
  return true;
}

std::optional<BodyBudget::Share> BodyBudget::Take(size_t bytes, const std::string& owner) {
  std::unique_lock lock(mu_);
  bytes = std::min(bytes, s_.bytes);
  auto grant = [&] {
    used_ += bytes;
    held_by_[owner] += bytes;
    served_at_[owner] = ++served_;
    return Share(this, bytes, owner);
  };
  if (Grantable(owner, bytes, next_ticket_)) return grant();
  if (s_.wait.count() <= 0) return std::nullopt;
  // A fair part of the places: an owner that holds half of them already waits in no more.
  const size_t fair = std::max<size_t>(1, s_.max_waiting / 2);
  const size_t mine = Places(owner);
  if (mine >= fair) return std::nullopt;
  if (queue_.size() >= s_.max_waiting) {
    // Every place is taken: the newest place of the owner waiting in the most (of equals, the one
    // holding the most) goes to this body when that owner holds more places than this one would.
    Waiter* newest = nullptr;
    std::tuple<size_t, size_t, uint64_t> most{0, 0, 0};
    for (Waiter* w : queue_) {
      const auto rank = std::tuple(Places(w->owner), Held(w->owner), w->ticket);
      if (rank > most) {
        most = rank;
        newest = w;
      }
    }
    if (newest == nullptr || std::get<0>(most) <= mine + 1) return std::nullopt;
    newest->refused = true;
    Sub(places_by_, newest->owner, 1);
    Forget(newest->owner);
    queue_.erase(std::find(queue_.begin(), queue_.end(), newest));
    cv_.notify_all();
  }
  Waiter me{next_ticket_++, owner, bytes, false};
  queue_.push_back(&me);
  ++places_by_[owner];
  const auto until = std::chrono::steady_clock::now() + s_.wait;
  const bool turn =
      cv_.wait_until(lock, until, [&] { return me.refused || Grantable(owner, bytes, me.ticket); });
  if (me.refused) return std::nullopt;  // its place went to another owner's body, which took it off
  queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
  Sub(places_by_, owner, 1);
  Forget(owner);
  // The next in line is first now, and may fit beside this one.
  cv_.notify_all();
  if (!turn) return std::nullopt;
  return grant();
}

void BodyBudget::Give(size_t bytes, const std::string& owner) {
  {
    std::lock_guard lock(mu_);
    used_ -= std::min(bytes, used_);
    Sub(held_by_, owner, bytes);
    Forget(owner);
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
