#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "core/clock.h"
#include "core/result.h"

namespace norla::core {

// Issues the 63-bit row identifiers: milliseconds since 2025-01-01 00:00:00 UTC in bits 62..22, the node
// number in bits 21..10 and a per-millisecond sequence in bits 9..0. Identifiers from one generator are
// unique and strictly increasing in call order, so sorting by identifier sorts by creation time.
class IdGenerator {
 public:
  static constexpr int64_t kEpochMillis = 1735689600000;  // 2025-01-01 00:00:00 UTC
  static constexpr int64_t kMaxNode = 4095;
  static constexpr int64_t kMaxSequence = 1023;

  // Fails for a node outside 0..4095. The clock must outlive the generator.
  static Result<std::unique_ptr<IdGenerator>> New(int64_t node, const Clock& clock = SystemClock());

  // The next identifier. When the 1024 identifiers of a millisecond are used up the call spins until
  // the clock shows a later millisecond; a clock behind the last identifier's millisecond is an error
  // ("clock moved backwards: ...") and changes nothing. Lock-free: callers on many threads race on one
  // atomic word (millisecond and sequence) and the loser of a race simply draws again. Under a lease
  // (below) a call at or after the lease's end, or one whose millisecond lies past the lease's last, is
  // refused instead: an Unavailable error ("identifier node lease ..."), logged once when the refusals
  // begin and once when identifiers are issued again.
  Result<int64_t> NextID();

  // Binds the generator to a node held as a lease that runs out at `valid_until` (clock().Steady()): identifiers carry
  // `node`, and are refused from `valid_until` on until a later call extends the lease (or moves to
  // another node). The node and its end change together, so no identifier carries a node past its
  // lease. `last_millis` is the last millisecond (Millis()) an identifier may carry under this lease,
  // as the lease's holder recorded it where the next holder reads it. Fails only for a node outside
  // 0..4095.
  Status Lease(int64_t node, std::chrono::steady_clock::time_point valid_until,
               int64_t last_millis = INT64_MAX);
  // The node identifiers carry now.
  int64_t node() const;
  // The clock identifiers take their time from; its Steady() time is the one lease ends are measured in.
  const Clock& clock() const { return clock_; }

  // The millisecond (since the epoch above) a new identifier would carry at the earliest: the clock's,
  // moved forward by StartAfter.
  int64_t Millis() const;
  // From now on identifiers carry milliseconds after `millis`, the last one a previous holder of the
  // node may have issued: when the clock shows an earlier time, the generator's time is moved forward by
  // the difference, for good (it never moves back, so identifiers stay increasing).
  void StartAfter(int64_t millis);

  IdGenerator(const IdGenerator&) = delete;
  IdGenerator& operator=(const IdGenerator&) = delete;

 private:
  IdGenerator(int64_t node, const Clock& clock);
  int64_t NowMillis() const;

  Result<int64_t> Refuse(std::string text);

  const Clock& clock_;
  // The last identifier's millisecond since the epoch (upper bits) and sequence (lower 10 bits).
  std::atomic<int64_t> state_{0};
  // The node (upper 12 bits) and the lease's end in milliseconds of the steady clock (lower 51 bits;
  // all ones: no lease, no end).
  std::atomic<int64_t> lease_{0};
  std::atomic<int64_t> last_millis_{INT64_MAX};  // of the lease
  std::atomic<int64_t> skew_millis_{0};          // added to the clock; never lowered
  std::atomic<bool> refusing_{false};            // the last call was refused for the lease
};

// What MustNextID throws while the generator refuses for its lease: an expected state of a server
// program that lost its identifier node (the request edge answers 503 with 10005), not a crash.
class IdsUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The process-wide generator (system clock), created on first use; its node is 0 unless the
// environment names another (NORLA_ID_NODE, 0..4095) or a lease binds it.
IdGenerator& ProcessIdGenerator();
Result<int64_t> NextID();

// For callers that cannot go on without an identifier: a clock that went backwards throws
// std::runtime_error with the error's text, which the request edge answers with HTTP 500 like any other
// unexpected failure; a refusal for the lease throws IdsUnavailable. Code that can report an error
// value should prefer NextID().
int64_t MustNextID();

}  // namespace norla::core
