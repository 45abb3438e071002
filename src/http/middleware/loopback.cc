#include "http/middleware/loopback.h"

#include "core/text.h"

namespace norla::http {

namespace {

// Whether `text` in lower case is `want`.
bool LowerEquals(std::string_view text, std::string_view want) {
  if (text.size() != want.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != want[i]) return false;
  }
  return true;
}

// The Host values the endpoint answers to, kept per thread until the endpoint changes: every request
// asks, and the endpoint's host is behind a lock.
struct AcceptedHosts {
  uint64_t stamp = 0;
  int port = 0;
  std::string bound, localhost;
};

const AcceptedHosts& HostsOf(const LocalEndpoint& local) {
  thread_local AcceptedHosts hosts;
  const uint64_t stamp = local.stamp();
  if (hosts.stamp != stamp) {
    hosts.port = local.port();
    const std::string suffix = ":" + std::to_string(hosts.port);
    hosts.bound = local.host() + suffix;
    hosts.localhost = "localhost" + suffix;
    hosts.stamp = stamp;
  }
  return hosts;
}

}  // namespace

HandlerFunc LoopbackHostGuard(std::shared_ptr<LocalEndpoint> local) {
  return [local = std::move(local)](Context& c) {
    const AcceptedHosts& hosts = HostsOf(*local);
    const std::string host = c.Header("Host");
    const bool ok = hosts.port != 0 && (LowerEquals(host, hosts.bound) || LowerEquals(host, hosts.localhost));
    if (!ok) {
      c.AbortWithError(errcode::ErrForbidden);
      return;
    }
    c.Next();
  };
}

HandlerFunc SameOriginWrites(std::shared_ptr<LocalEndpoint> local, std::vector<std::string> extra_origins) {
  return [local = std::move(local), extra = std::move(extra_origins)](Context& c) {
    const std::string& m = c.Method();
    if (m == "GET" || m == "HEAD" || m == "OPTIONS" || !c.HasHeader("Origin")) return c.Next();
    const std::string origin = c.Header("Origin");
    const int port = local->port();
    const std::string suffix = ":" + std::to_string(port);
    bool ok = port != 0 && (origin == local->Origin() || origin == "http://localhost" + suffix);
    for (const auto& o : extra) ok = ok || (o != "*" && o == origin);
    if (!ok) return c.AbortWithError(errcode::ErrForbidden);
    c.Next();
  };
}

}  // namespace norla::http
