#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/context.h"
#include "http/router.h"

namespace norla::http {

// The allow-list of the CORS stage. `local_only` admits just the origin of this run's own loopback
// listener (the desktop's posture for an empty list); otherwise `origins` is compared in order, an
// empty list or a first entry of "*" meaning any origin.
struct CorsPolicy {
  bool local_only = false;
  std::vector<std::string> origins;
};

// The policy for the configured list: the list itself when not empty; when empty, the local origin in
// standalone mode and "*" (with a warning) in saas mode.
CorsPolicy ResolveCORSOrigins(const std::vector<std::string>& allowed_origins, bool standalone);

// Sets the cross-origin headers for an allowed origin and answers preflights: 204 when allowed, 403
// when not. Other requests from an origin that is not allowed go on without the headers.
HandlerFunc CORS(CorsPolicy policy, std::shared_ptr<LocalEndpoint> local);

}  // namespace norla::http
