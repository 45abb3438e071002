#include "http/middleware/loopback.h"

#include "core/text.h"

namespace norla::http {

HandlerFunc LoopbackHostGuard(std::shared_ptr<LocalEndpoint> local) {
  return [local = std::move(local)](Context& c) {
    const int port = local->port();
    const std::string host = core::ToLowerASCII(c.Header("Host"));
    const std::string suffix = ":" + std::to_string(port);
    const bool ok = port != 0 && (host == local->host() + suffix || host == "localhost" + suffix);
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
