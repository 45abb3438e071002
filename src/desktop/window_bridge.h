#pragma once

#include <memory>

#include "http/context.h"
#include "http/router.h"

namespace norla::desktop {

// Refuses (10003, HTTP 403) a request that a browser sent from another page: an Origin other than this
// run's own, or a Sec-Fetch-Site other than same-origin / none. The loopback Host guard already stops
// other host names; this stops a foreign page that posts to 127.0.0.1 directly.
http::HandlerFunc LocalPageOnly(std::shared_ptr<http::LocalEndpoint> local);

// GET and POST /api/v1/_desktop/window on the router's root (global chain only, no token): the page's
// way to drive the window through the shell in WindowSlot(). Registered by the desktop program only.
void RegisterWindowBridge(http::Router& router);

// GET and PUT /api/v1/desktop/prefs: the minimise-to-tray preference, read by the window's close hook.
void RegisterDesktopPrefsRoutes(http::Router& router);

}  // namespace norla::desktop
