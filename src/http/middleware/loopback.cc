/*
 * Two guards for the loopback listener that refuse a request before the later handlers run, one by
 * its Host and one by its Origin, both asking the shared LocalEndpoint on each request.
 */
#include "http/middleware/loopback.h"

namespace norla::http {

HandlerFunc LoopbackHostGuard(std::shared_ptr<LocalEndpoint> local) {
  return [local = std::move(local)](Context& c) {
    if (!local->IsLoopbackHost(c.Header("Host"))) {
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
    bool ok = local->IsLoopbackOrigin(origin);
    // A configured "*" is skipped, so a wildcard never opens writes.
    for (const auto& o : extra) ok = ok || (o != "*" && o == origin);
    if (!ok) return c.AbortWithError(errcode::ErrForbidden);
    c.Next();
  };
}

}  // namespace norla::http
