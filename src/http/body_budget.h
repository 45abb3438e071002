#pragma once

// The memory the request bodies being acted on may take together. Turning a body into records costs
// many times its size (a JSON document of 4 MiB about 140 MiB), and a restore or import costs up to its
// own bound whatever its size; any worker may take any body, so without a common bound the workers'
// bodies at once, not one body, would decide what the program holds. Each body past the small limit
// takes a share of one budget before its route acts on it and hands it back with the request; a body
// that finds no room waits its turn, or is refused (503 with Retry-After) when many already wait or
// its turn does not come in time. Bodies are told apart by their owners, the tenant and the client
// address: the turn goes first to the body whose owners hold the least of the budget, and no owner
// holds more than a fair part of the waiting places, so one tenant or one address flooding the
// program with large bodies holds the others' bodies back no longer than one body of its own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
    Share(Share&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_), keys_(std::move(o.keys_)) {
      o.budget_ = nullptr;
    }
    Share& operator=(Share&& o) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();

   private:
    friend class BodyBudget;
    Share(BodyBudget* budget, size_t bytes, std::vector<std::string> keys)
        : budget_(budget), bytes_(bytes), keys_(std::move(keys)) {}
    BodyBudget* budget_ = nullptr;
    size_t bytes_ = 0;
    std::vector<std::string> keys_;  // the owners' keys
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

  // Who a body is for: its tenant and its client address, each empty when not known (bodies with no
  // owner are told apart from none).
  struct Owner {
    std::string tenant;
    std::string address;
  };

  // A share of `bytes` (at most the whole budget) once there is room and it is the body's turn:
  // among those waiting, the one whose owners hold the least of the budget goes first, of equals the
  // one whose owners were served longest ago, then the one that came first. Nothing when the wait would be too long, when the waiting places are all
  // taken, or when its owner holds its fair part of them (half) already. A body whose owners wait in
  // fewer places than the owner waiting in the most takes the newest place of that owner when all are
  // taken: that one is refused instead.
  std::optional<Share> Take(size_t bytes, const Owner& owner = {});

  // Replaces the settings (tests); returns the ones before.
  Settings Configure(Settings s);
  size_t in_use() const;
  size_t waiting() const;

 private:
  struct Waiter {
    uint64_t ticket = 0;
    std::vector<std::string> keys;
    bool refused = false;  // its place was taken by another owner's body
  };
  void Give(size_t bytes, const std::vector<std::string>& keys);
  // What the most holding of `keys` holds of the budget; with mu_ held.
  size_t Weight(const std::vector<std::string>& keys) const;
  // The waiting places the most waiting of `keys` holds; with mu_ held.
  size_t Places(const std::vector<std::string>& keys) const;
  // The grant that last served any of `keys` (0: none remembered); with mu_ held.
  uint64_t LastServed(const std::vector<std::string>& keys) const;
  // Drops what is remembered of those of `keys` that hold and wait for nothing now; with mu_ held.
  void Forget(const std::vector<std::string>& keys);
  // Whether the body with `keys` and `ticket` goes before every waiting body; with mu_ held.
  bool First(const std::vector<std::string>& keys, uint64_t ticket) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Settings s_;
  size_t used_ = 0;                          // guarded by mu_
  uint64_t next_ticket_ = 0;                 // guarded by mu_
  std::deque<Waiter*> queue_;                // the waiting bodies in their order; guarded by mu_
  std::map<std::string, size_t> held_by_;    // bytes held per owner key; guarded by mu_
  std::map<std::string, size_t> places_by_;  // waiting places per owner key; guarded by mu_
  uint64_t served_ = 0;                         // shares granted so far; guarded by mu_
  std::map<std::string, uint64_t> served_at_;  // the grant that last served an owner key; mu_
};

// Keeps what freed memory the allocator holds small: large blocks are mapped and unmapped on their own,
// and a free heap top is handed back, instead of letting the allocator raise both thresholds after the
// first large block it frees (then every worker's arena keeps the largest body it parsed). Once per
// process; the server calls it when it is made.
void LimitHeapRetention();

}  // namespace norla::http
