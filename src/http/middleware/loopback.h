#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/context.h"
#include "http/router.h"

namespace norla::http {

// The desktop's guard against DNS rebinding and other local pages: a request whose Host is not a
// loopback name with this run's port (127.0.0.1:<port>, localhost:<port> or [::1]:<port>) is refused
// with 10003 (HTTP 403). Until the listener is bound every request is refused.
HandlerFunc LoopbackHostGuard(std::shared_ptr<LocalEndpoint> local);

// Standalone mode: a request that changes something (any method but GET, HEAD and OPTIONS) and carries
// an Origin other than this run's own page on a loopback name (or one of `extra_origins`, the
// configured allow-list) is refused with 403. A browser sends Origin with every cross-site POST, so a
// page on another site cannot post to the local API, for instance to lock the local users out with
// failed sign-ins.
HandlerFunc SameOriginWrites(std::shared_ptr<LocalEndpoint> local,
                             std::vector<std::string> extra_origins = {});

}  // namespace norla::http
