/*
 * Counts requests per route and renders the totals as Prometheus text. Metrics wraps the rest of
 * the chain, times it and passes a "METHOD pattern" key to Record, which finds the entry through
 * Get and updates its atomics. Get tries the thread's remembered entry, then a shared lock, then
 * an exclusive lock to insert. MetricsHandler serves what Render builds, so both handlers must be
 * given the same MetricsStore.
 */
#include "http/middleware/metrics.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace norla::http {

namespace {

// Escapes the three characters that the Prometheus text format reserves inside a quoted label
// value; a raw quote or newline would break the line.
std::string EscapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char ch : v) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

namespace {

uint64_t NextStoreID() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The entry a thread used last. Entries live as long as their store, and store ids are never reused,
// so a remembered entry of the same store and key is still the right one. Every request counts, and
// the shared lock is one cache line that all request threads would otherwise take turns at.
struct LastEntry {
  // Ids start at 1, so 0 matches no store and metric is not read before Get has filled it.
  uint64_t store = 0;
  std::string key;
  RouteMetric* metric = nullptr;
};
thread_local LastEntry t_last;

}  // namespace

MetricsStore::MetricsStore() : id_(NextStoreID()), started_(std::chrono::steady_clock::now()) {}

RouteMetric& MetricsStore::Get(const std::string& key) {
  if (t_last.store == id_ && t_last.key == key) return *t_last.metric;
  RouteMetric* found = nullptr;
  {
    std::shared_lock lock(mu_);
    auto it = routes_.find(key);
    if (it != routes_.end()) found = it->second.get();
  }
  if (found == nullptr) {
    // Another thread may have inserted the key between the two locks, so the slot is looked up
    // again and filled only if still empty. The unique_ptr keeps the RouteMetric's address fixed
    // while the map grows.
    std::unique_lock lock(mu_);
    auto& slot = routes_[key];
    if (!slot) slot = std::make_unique<RouteMetric>();
    found = slot.get();
  }
  t_last.store = id_;
  t_last.key = key;
  t_last.metric = found;
  return *found;
}

void MetricsStore::Record(const std::string& key, int64_t elapsed_ms, int status) {
  RouteMetric& m = Get(key);
  m.requests.fetch_add(1, std::memory_order_relaxed);
  m.total_ms.fetch_add(elapsed_ms, std::memory_order_relaxed);
  int64_t seen = m.max_ms.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this value is stored or another thread's
  // maximum is at least as large: with 40 stored, 55 replaces it and 30 leaves it.
  while (seen < elapsed_ms && !m.max_ms.compare_exchange_weak(seen, elapsed_ms, std::memory_order_relaxed)) {
  }
  if (status >= 500) m.errors.fetch_add(1, std::memory_order_relaxed);
}

std::string MetricsStore::Render() const {
  std::string out =
      "# HELP http_requests_total Total HTTP requests\n"
      "# TYPE http_requests_total counter\n"
      "# HELP http_errors_total Total HTTP 5xx errors\n"
      "# TYPE http_errors_total counter\n"
      "# HELP http_request_duration_ms_avg Average request duration in ms\n"
      "# TYPE http_request_duration_ms_avg gauge\n"
      "# HELP http_request_duration_ms_max Max request duration in ms\n"
      "# TYPE http_request_duration_ms_max gauge\n";
  {
    // The lock holds off insertions, not Record, so the figures of one route may be a request
    // apart.
    std::shared_lock lock(mu_);
    for (const auto& [key, m] : routes_) {
      // A key without a blank becomes all method with an empty path.
      size_t blank = key.find(' ');
      std::string_view k = key;
      std::string labels = "method=\"" + EscapeLabel(k.substr(0, blank)) + "\",path=\"" +
                           EscapeLabel(blank == std::string::npos ? std::string_view() : k.substr(blank + 1)) +
                           "\"";
      const int64_t requests = m->requests.load(std::memory_order_relaxed);
      const int64_t errors = m->errors.load(std::memory_order_relaxed);
      const int64_t total = m->total_ms.load(std::memory_order_relaxed);
      const int64_t max = m->max_ms.load(std::memory_order_relaxed);
      out += "http_requests_total{" + labels + "} " + std::to_string(requests) + "\n";
      out += "http_errors_total{" + labels + "} " + std::to_string(errors) + "\n";
      // Integer division drops the fraction: 10 ms over 4 requests prints 2.
      out += "http_request_duration_ms_avg{" + labels + "} " + std::to_string(requests > 0 ? total / requests : 0) +
             "\n";
      out += "http_request_duration_ms_max{" + labels + "} " + std::to_string(max) + "\n";
    }
  }
  const double uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  out += "\n# HELP process_uptime_seconds Server uptime\n# TYPE process_uptime_seconds gauge\nprocess_uptime_seconds " +
         std::to_string(static_cast<int64_t>(std::llround(uptime))) + "\n";
  return out;
}

HandlerFunc Metrics(std::shared_ptr<MetricsStore> store) {
  return [store = std::move(store)](Context& c) {
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const std::string& pattern = c.RoutePattern();
    store->Record(c.Method() + " " + (pattern.empty() ? std::string(MetricsStore::kUnmatched) : pattern), ms,
                  c.StatusCode());
  };
}

HandlerFunc MetricsHandler(std::shared_ptr<MetricsStore> store) {
  return [store = std::move(store)](Context& c) { c.Data(200, "text/plain; charset=utf-8", store->Render()); };
}

}  // namespace norla::http
