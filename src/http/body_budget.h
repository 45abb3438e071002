#pragma once

// The memory the request bodies being acted on may take together. Turning a body into records costs
// many times its size (a JSON document of 4 MiB about 140 MiB), and a restore or import costs up to its
// own bound whatever its size; any worker may take any body, so without a common bound the workers'
// bodies at once, not one body, would decide what the program holds. Each body past the small limit
// takes a share of one budget before its route acts on it and hands it back with the request; a body
// that finds no room waits its turn, or is refused (503 with Retry-After) when many already wait or
// its turn does not come in time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace norla::http {

// A budget: the bound of one restore or import (their parser's own), so that several large bodies of a
// kind at once hold no more than the largest of them alone. There are two (BodyBudget::For): one for
// the bodies of file and whole-tenant routes, one for the others, so that one tenant's restore or
// import, which may take minutes, does not hold another tenant's documents back meanwhile; the large
// bodies being acted on at once hold at most twice the bound.
inline constexpr size_t kBodyBudgetBytes = size_t{144} << 20;
// What a body that is parsed into records counts per byte of it.
inline constexpr size_t kParsedBodyFactor = 40;

// The share a body of `size` bytes takes, read under a route whose own limit is `route_limit` (0 for
// the default): none up to the small limit, the whole budget under a file or whole-tenant route (a
// restore or import is bounded by its parser, not by its size), kParsedBodyFactor times the size of
// any other body (its size for a multipart form, whose files are not parsed), at most the budget.
size_t BodyShareBytes(size_t size, size_t route_limit, bool multipart);

class BodyBudget {
 public:
  struct Settings {
    size_t bytes = kBodyBudgetBytes;
    // How long a body waits for its turn at most.
    std::chrono::milliseconds wait{30000};
    // How many bodies may wait at once; more are refused at once, so that waiting bodies cannot take
    // every worker from the other requests.
    size_t max_waiting = 8;
  };

  // A share of the budget, handed back when it is destroyed.
  class Share {
   public:
    Share() = default;
    Share(Share&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.budget_ = nullptr; }
    Share& operator=(Share&& o) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();

   private:
    friend class BodyBudget;
    Share(BodyBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
    BodyBudget* budget_ = nullptr;
    size_t bytes_ = 0;
  };

  BodyBudget() = default;
  explicit BodyBudget(Settings s) : s_(s) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The budgets of this process: that of the bodies of file and whole-tenant routes, and that of the
  // others.
  static BodyBudget& Files();
  static BodyBudget& Documents();
  // The budget a body read under a route whose own limit is `route_limit` (0 for the default) draws on.
  static BodyBudget& For(size_t route_limit);

  // A share of `bytes` (at most the whole budget) once there is room and every body that came first
  // has had its share; nothing when the wait would be too long or too many wait already.
  std::optional<Share> Take(size_t bytes);

  // Replaces the settings (tests); returns the ones before.
  Settings Configure(Settings s);
  size_t in_use() const;
  size_t waiting() const;

 private:
  void Give(size_t bytes);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Settings s_;
  size_t used_ = 0;             // guarded by mu_
  uint64_t next_ticket_ = 0;    // guarded by mu_
  std::deque<uint64_t> queue_;  // the waiting bodies' tickets in their order; guarded by mu_
};

// Keeps what freed memory the allocator holds small: large blocks are mapped and unmapped on their own,
// and a free heap top is handed back, instead of letting the allocator raise both thresholds after the
// first large block it frees (then every worker's arena keeps the largest body it parsed). Once per
// process; the server calls it when it is made.
void LimitHeapRetention();

}  // namespace norla::http
