#include "core/idgen.h"

#include <cstdlib>

#include <fmt/format.h>

#include <stdexcept>

namespace norla::core {

Result<std::unique_ptr<IdGenerator>> IdGenerator::New(int64_t node, const Clock& clock) {
  if (node < 0 || node > kMaxNode)
    return Error::Internal(fmt::format("device ID must be between 0 and {}, got {}", kMaxNode, node));
  return std::unique_ptr<IdGenerator>(new IdGenerator(node, clock));
}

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
      return ((next >> 10) << 22) | (node_ << 10) | (next & kMaxSequence);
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

IdGenerator& ProcessGenerator() {
  static const std::unique_ptr<IdGenerator> gen = std::move(IdGenerator::New(ProcessNode()).value());
  return *gen;
}
}  // namespace

Result<int64_t> NextID() { return ProcessGenerator().NextID(); }

int64_t MustNextID() {
  auto id = NextID();
  if (!id.ok()) throw std::runtime_error(id.error().Text());
  return *id;
}

}  // namespace norla::core
