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

}  // namespace norla::http
