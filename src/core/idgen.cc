#include "core/idgen.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "core/logger.h"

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

Status IdGenerator::Lease(int64_t node, std::chrono::steady_clock::time_point valid_until,
                          int64_t last_millis) {
  if (node < 0 || node > kMaxNode) return NodeRangeError(node);
  const int64_t end = std::clamp<int64_t>(SteadyMillis(valid_until), 0, kNoLeaseEnd - 1);
  // The last millisecond first: a call that sees the new node and end sees it too. Within one node it
  // only grows; a new node starts out stopped (an end in the past) until this call.
  last_millis_.store(last_millis, std::memory_order_release);
  lease_.store((node << kLeaseEndBits) | end, std::memory_order_release);
  if (SteadyMillis(clock_.Steady()) < end && Millis() <= last_millis &&
      refusing_.exchange(false)) {
    log::Info("identifier node lease: identifiers are issued again", {{"node", node}});
  }
  return Ok();
}

int64_t IdGenerator::node() const { return lease_.load(std::memory_order_acquire) >> kLeaseEndBits; }

int64_t IdGenerator::NowMillis() const {
  auto since_unix = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch());
  return since_unix.count() - kEpochMillis + skew_millis_.load(std::memory_order_acquire);
}

int64_t IdGenerator::Millis() const { return NowMillis(); }

void IdGenerator::StartAfter(int64_t millis) {
  const int64_t behind = millis + 1 - NowMillis();
  if (behind <= 0) return;
  skew_millis_.fetch_add(behind, std::memory_order_acq_rel);
  log::Warn(
      "identifier generator: this program's clock is behind the node's last identifier; its "
      "identifiers carry a later time",
      {{"behind_ms", behind}});
}

Result<int64_t> IdGenerator::Refuse(std::string text) {
  if (!refusing_.exchange(true)) {
    log::Error(
        "identifier node lease: no identifier is issued (writes are refused) until the lease is "
        "renewed or another node is held",
        {log::Err(text)});
  }
  return Error::Unavailable(std::move(text));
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
      if (end != kNoLeaseEnd && SteadyMillis(clock_.Steady()) >= end) {
        return Refuse(fmt::format("identifier node lease of node {} has run out", node));
      }
      // Past what the lease recorded as its last millisecond (the clock jumped ahead since the last
      // renewal): the next holder could issue it too.
      if ((next >> 10) > last_millis_.load(std::memory_order_acquire)) {
        return Refuse(fmt::format("identifier node lease of node {} records no later millisecond", node));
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
  if (!id.ok()) {
    if (id.error().IsUnavailable()) throw IdsUnavailable(id.error().Text());
    throw std::runtime_error(id.error().Text());
  }
  return *id;
}

}  // namespace norla::core
