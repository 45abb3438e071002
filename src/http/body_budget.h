#pragma once

// The memory the request bodies being acted on may take together. Turning a body into records costs
// many times its size (a JSON document of 4 MiB about 140 MiB), and a restore or import costs up to its
// own bound whatever its size; any worker may take any body, so without a common bound the workers'
// bodies at once, not one body, would decide what the program holds. Each body past the small limit
// takes a share of one budget before its route acts on it and hands it back with the request; a body
// that finds no room waits its turn, or is refused (503 with Retry-After) when many already wait or
// its turn does not come in time. Bodies are counted against their owner (BodyOwner): its tenant, else
// its client address. No owner holds more than half of a budget or waits in more than half of its
// places, and the turn goes first to the owner holding the least, so one tenant flooding the program
// with large bodies leaves room for another's at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace norla::http {

// What one owner may hold of a budget: the bound of one restore or import (their parser's own), so that
// one tenant's large bodies of a kind at once hold no more than the largest of them alone. A budget holds
// two owners' worth, so that beside one owner holding all it may there is room for another's largest
// body. There are two budgets (BodyBudget::For): one for the bodies of file and whole-tenant routes, one
// for the others, so that one tenant's restore or import, which may take minutes, does not hold its own
// or another tenant's documents back meanwhile.
inline constexpr size_t kBodyBudgetBytes = size_t{144} << 20;
// What a body that is parsed into records counts per byte of it.
inline constexpr size_t kParsedBodyFactor = 40;

// The share a body of `size` bytes takes, read under a route whose own limit is `route_limit` (0 for
// the default): none up to the small limit, an owner's whole part under a file or whole-tenant route (a
// restore or import is bounded by its parser, not by its size), kParsedBodyFactor times the size of
// any other body (its size for a multipart form, whose files are not parsed), at most an owner's part.
size_t BodyShareBytes(size_t size, size_t route_limit, bool multipart);

// Who a large body is counted against, in the budgets of memory and of files on disk: its tenant when it
// has one (from its token, which the transport verifies without the store), else its client address.
// Tenants behind one address (a load balancer's, a shop's router) are apart, and one tenant sending
// from many addresses is one. `tenant` 0 and `address` empty: the one owner nobody is told apart from.
std::string BodyOwner(int64_t tenant, std::string_view address);

class BodyBudget {
 public:
  struct Settings {
    // What one owner may hold at once, and the most one body takes; the budget holds twice this.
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
    Share(Share&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_), owner_(std::move(o.owner_)) {
      o.budget_ = nullptr;
    }
    Share& operator=(Share&& o) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();

   private:
    friend class BodyBudget;
    Share(BodyBudget* budget, size_t bytes, std::string owner)
        : budget_(budget), bytes_(bytes), owner_(std::move(owner)) {}
    BodyBudget* budget_ = nullptr;
    size_t bytes_ = 0;
    std::string owner_;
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

  // A share of `bytes` (at most an owner's part) for a body of `owner` (BodyOwner), once there is room,
  // its owner holds no more than its part with it, and it is the body's turn: among the waiting bodies
  // whose owners' parts let them go, the one whose owner holds the least goes first, of equals the one
  // whose owner was served longest ago, then the one that came first (of one owner, its bodies go in the
  // order they came). A body waiting for its own owner's bodies to end holds no other owner's back.
  // Nothing when the wait would be too long, when the waiting places are all taken, or when its owner
  // waits in its fair part of them (half) already. A body whose owner waits in fewer places than the
  // owner waiting in the most takes the newest place of that owner when all are taken: that one is
  // refused instead.
  std::optional<Share> Take(size_t bytes, const std::string& owner = {});
  // Replaces the settings (tests); returns the ones before.
  Settings Configure(Settings s);
  size_t in_use() const;
  size_t waiting() const;

 private:
  struct Waiter {
    uint64_t ticket = 0;
    std::string owner;
    size_t bytes = 0;
    bool refused = false;  // its place was taken by another owner's body
  };
  void Give(size_t bytes, const std::string& owner);
  // What `owner` holds of the budget; with mu_ held.
  size_t Held(const std::string& owner) const;
  // The waiting places `owner` holds; with mu_ held.
  size_t Places(const std::string& owner) const;
  // Drops what is remembered of `owner` when it holds and waits for nothing now; with mu_ held.
  void Forget(const std::string& owner);
  // Whether a body of `bytes` of `owner` in line as `ticket` may have its share now; with mu_ held.
  bool Grantable(const std::string& owner, size_t bytes, uint64_t ticket) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Settings s_;
  size_t used_ = 0;                            // guarded by mu_
  uint64_t next_ticket_ = 0;                   // guarded by mu_
  std::deque<Waiter*> queue_;                  // the waiting bodies in their order; guarded by mu_
  std::map<std::string, size_t> held_by_;      // bytes held per owner; guarded by mu_
  std::map<std::string, size_t> places_by_;    // waiting places per owner; guarded by mu_
  uint64_t served_ = 0;                        // shares granted so far; guarded by mu_
  std::map<std::string, uint64_t> served_at_;  // the grant that last served an owner; guarded by mu_
};

// Keeps what freed memory the allocator holds small: large blocks are mapped and unmapped on their own,
// and a free heap top is handed back, instead of letting the allocator raise both thresholds after the
// first large block it frees (then every worker's arena keeps the largest body it parsed). Once per
// process; the server calls it when it is made.
void LimitHeapRetention();

}  // namespace norla::http
