#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "http/context.h"

namespace norla::http {

struct RouteMetric {
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> errors{0};  // final status 500 or more
  std::atomic<int64_t> total_ms{0};
  std::atomic<int64_t> max_ms{0};
};

// Per-route counters. One entry per "METHOD pattern" of a matched route; every request that no route
// took counts under the one path label "unmatched", so scanning clients cannot grow the table.
class MetricsStore {
 public:
  static constexpr const char* kUnmatched = "unmatched";

  MetricsStore();
  // The entry of a key, created on first use and never removed.
  RouteMetric& Get(const std::string& key);
  void Record(const std::string& key, int64_t elapsed_ms, int status);
  // The Prometheus text exposition of all entries plus the uptime.
  std::string Render() const;

 private:
  const uint64_t id_;  // tells stores apart in the threads' last-entry memory
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<RouteMetric>> routes_;
  const std::chrono::steady_clock::time_point started_;
};

// Counts each request that finished (a crash passing through leaves the counters alone).
HandlerFunc Metrics(std::shared_ptr<MetricsStore> store);
// GET /metrics.
HandlerFunc MetricsHandler(std::shared_ptr<MetricsStore> store);

}  // namespace norla::http
