/*
 * Decides once from the configuration which origins may call across sites, then applies that
 * policy to each request. ResolveCORSOrigins builds the policy; the handler made by CORS picks the
 * one origin value to answer with, sets the headers and ends preflights itself. The rest of the
 * chain runs for non-preflight requests only.
 */
#include "http/middleware/cors.h"

#include "core/logger.h"

namespace norla::http {

CorsPolicy ResolveCORSOrigins(const std::vector<std::string>& allowed_origins, bool standalone) {
  CorsPolicy p;
  if (!allowed_origins.empty()) {
    p.origins = allowed_origins;
    return p;
  }
  if (standalone) {
    // Other web pages open in a browser on this machine must not drive the local API.
    p.local_only = true;
    return p;
  }
  log::Warn(
      "CORS: app.allowed_origins is empty in saas mode; falling back to wildcard '*'. Configure a strict "
      "allow-list of the front-end origins for production.");
  p.origins = {"*"};
  return p;
}

HandlerFunc CORS(CorsPolicy policy, std::shared_ptr<LocalEndpoint> local) {
  return [policy = std::move(policy), local = std::move(local)](Context& c) {
    const std::string origin = c.Header("Origin");
    std::string_view allowed;
    if (policy.local_only) {
      if (local && local->IsLoopbackOrigin(origin)) allowed = origin;
    } else if (policy.origins.empty() || policy.origins.front() == "*") {
      allowed = "*";
    } else if (c.HasHeader("Origin")) {
      for (const auto& o : policy.origins) {
        if (o == origin) {
          allowed = origin;
          break;
        }
      }
    }
    const bool preflight = c.Method() == "OPTIONS";
    // Without the allow header the browser keeps the response from the calling page, yet the
    // request itself still runs below.
    if (allowed.empty()) {
      if (preflight) {
        c.AbortWithStatus(403);
        return;
      }
      c.Next();
      return;
    }
    c.SetHeader("Access-Control-Allow-Origin", std::string(allowed));
    c.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS, PATCH");
    c.SetHeader("Access-Control-Allow-Headers",
                "Origin, Content-Type, Authorization, X-Requested-With, X-Api-Key, X-Timestamp, X-Signature");
    c.SetHeader("Access-Control-Expose-Headers", "Content-Length, Content-Type, Content-Disposition");
    c.SetHeader("Access-Control-Max-Age", "86400");
    if (preflight) {
      c.AbortWithStatus(204);
      return;
    }
    c.Next();
  };
}

}  // namespace norla::http
