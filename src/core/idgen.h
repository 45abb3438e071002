#pragma once

#include <cstdint>
#include <memory>
#include <atomic>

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
  // (below) a call at or after the lease's end is an error ("identifier node lease ...") instead.
  Result<int64_t> NextID();

  // Binds the generator to a node held as a lease that runs out at `valid_until`: identifiers carry
  // `node`, and are refused from `valid_until` on until a later call extends the lease (or moves to
  // another node). The node and its end change together, so no identifier carries a node past its
  // lease. Fails only for a node outside 0..4095.
  Status Lease(int64_t node, std::chrono::steady_clock::time_point valid_until);
  // The node identifiers carry now.
  int64_t node() const;

  IdGenerator(const IdGenerator&) = delete;
  IdGenerator& operator=(const IdGenerator&) = delete;

 private:
  IdGenerator(int64_t node, const Clock& clock);
  int64_t NowMillis() const;

  const Clock& clock_;
  // The last identifier's millisecond since the epoch (upper bits) and sequence (lower 10 bits).
  std::atomic<int64_t> state_{0};
  // The node (upper 12 bits) and the lease's end in milliseconds of the steady clock (lower 51 bits;
  // all ones: no lease, no end).
  std::atomic<int64_t> lease_{0};
};

// The process-wide generator (system clock), created on first use; its node is 0 unless the
// environment names another (NORLA_ID_NODE, 0..4095) or a lease binds it.
IdGenerator& ProcessIdGenerator();
Result<int64_t> NextID();

// For callers that cannot go on without an identifier: a failure (only a clock that went backwards)
// throws std::runtime_error with the error's text, which the request edge answers with HTTP 500 like
// any other unexpected failure. Code that can report an error value should prefer NextID().
int64_t MustNextID();

}  // namespace norla::core
