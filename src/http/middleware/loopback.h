#pragma once

#include <memory>

#include "http/context.h"
#include "http/router.h"

namespace norla::http {

// The desktop's guard against DNS rebinding and other local pages: a request whose Host is not this
// run's loopback address and port (127.0.0.1:<port> or localhost:<port>) is refused with 10003 (HTTP
// 403). Until the listener is bound every request is refused.
HandlerFunc LoopbackHostGuard(std::shared_ptr<LocalEndpoint> local);

}  // namespace norla::http
