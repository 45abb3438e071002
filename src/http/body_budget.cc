#include "http/body_budget.h"

#include <malloc.h>

#include <algorithm>
#include <mutex>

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
    if (budget_) budget_->Give(bytes_);
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    o.budget_ = nullptr;
  }
  return *this;
}

BodyBudget::Share::~Share() {
  if (budget_) budget_->Give(bytes_);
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

std::optional<BodyBudget::Share> BodyBudget::Take(size_t bytes) {
  std::unique_lock lock(mu_);
  auto fits = [&] { return used_ + std::min(bytes, s_.bytes) <= s_.bytes; };
  if (queue_.empty() && fits()) {
    bytes = std::min(bytes, s_.bytes);
    used_ += bytes;
    return Share(this, bytes);
  }
  if (queue_.size() >= s_.max_waiting || s_.wait.count() <= 0) return std::nullopt;
  const uint64_t me = next_ticket_++;
  queue_.push_back(me);
  const auto until = std::chrono::steady_clock::now() + s_.wait;
  const bool turn = cv_.wait_until(lock, until, [&] { return queue_.front() == me && fits(); });
  queue_.erase(std::find(queue_.begin(), queue_.end(), me));
  if (turn) {
    bytes = std::min(bytes, s_.bytes);
    used_ += bytes;
  }
  // The next in line is first now, and may fit beside this one.
  cv_.notify_all();
  if (!turn) return std::nullopt;
  return Share(this, bytes);
}

void BodyBudget::Give(size_t bytes) {
  {
    std::lock_guard lock(mu_);
    used_ -= std::min(bytes, used_);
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
