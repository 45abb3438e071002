#include "core/idgen.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace norla::core {

namespace {

constexpr int kLeaseEndBits = 51;
constexpr int64_t kNoLeaseEnd = (int64_t{1} << kLeaseEndBits) - 1;

Error NodeRangeError(int64_t node) {
  return Error::Internal(
      fmt::format("device ID must be between 0 and {}, got {}", IdGenerator::kMaxNode, node));
}

int64_t SteadyMillis(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

IdGenerator::IdGenerator(int64_t node, const Clock& clock)
    : clock_(clock), lease_((node << kLeaseEndBits) | kNoLeaseEnd) {}

Result<std::unique_ptr<IdGenerator>> IdGenerator::New(int64_t node, const Clock& clock) {
  if (node < 0 || node > kMaxNode) return NodeRangeError(node);
  return std::unique_ptr<IdGenerator>(new IdGenerator(node, clock));
}

Status IdGenerator::Lease(int64_t node, std::chrono::steady_clock::time_point valid_until) {
  if (node < 0 || node > kMaxNode) return NodeRangeError(node);
  const int64_t end = std::clamp<int64_t>(SteadyMillis(valid_until), 0, kNoLeaseEnd - 1);
  lease_.store((node << kLeaseEndBits) | end, std::memory_order_release);
  return Ok();
}

int64_t IdGenerator::node() const { return lease_.load(std::memory_order_acquire) >> kLeaseEndBits; }

int64_t IdGenerator::NowMillis() const {
  auto since_unix = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch());
  return since_unix.count() - kEpochMillis;
}

Result<int64_t> IdGenerator::NextID() {
  int64_t prev = state_.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t last_time = prev >> 10;
    const int64_t sequence = prev & kMaxSequence;
    int64_t now = NowMillis();
    if (now < last_time)
      return Error::Internal(fmt::format("clock moved backwards: last={}, now={}", last_time, now));
    int64_t next;
    if (now == last_time) {
      if (sequence == kMaxSequence) {
        // The millisecond is used up. Spinning (not sleeping) keeps the wait to the rest of it.
        while (now <= last_time) now = NowMillis();
        next = now << 10;
      } else {
        next = prev + 1;
      }
    } else {
      next = now << 10;
    }
    // On failure `prev` holds what another caller stored; draw again from there.
    if (state_.compare_exchange_weak(prev, next, std::memory_order_relaxed)) {
      // The lease is judged after the clock was read: the identifier's millisecond lies before the
      // moment the lease was found still running.
      const int64_t lease = lease_.load(std::memory_order_acquire);
      const int64_t end = lease & kNoLeaseEnd;
      const int64_t node = lease >> kLeaseEndBits;
      if (end != kNoLeaseEnd && SteadyMillis(std::chrono::steady_clock::now()) >= end) {
        return Error::Internal(
            fmt::format("identifier node lease of node {} has run out: no identifier is "
                        "issued until it is renewed or another node is held",
                        node));
      }
      return ((next >> 10) << 22) | (node << 10) | (next & kMaxSequence);
    }
  }
}

namespace {
// The node is 0 unless NORLA_ID_NODE names another (0..4095): the cloud server sets it, before its
// first identifier, to a node it holds alone among the server programs sharing its database.
int64_t ProcessNode() {
  const char* v = std::getenv("NORLA_ID_NODE");
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end != '\0' || n < 0 || n > IdGenerator::kMaxNode) return 0;
  return n;
}

}  // namespace

IdGenerator& ProcessIdGenerator() {
  static const std::unique_ptr<IdGenerator> gen = std::move(IdGenerator::New(ProcessNode()).value());
  return *gen;
}

Result<int64_t> NextID() { return ProcessIdGenerator().NextID(); }

int64_t MustNextID() {
  auto id = NextID();
  if (!id.ok()) throw std::runtime_error(id.error().Text());
  return *id;
}

}  // namespace norla::core
