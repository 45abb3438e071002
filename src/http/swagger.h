#pragma once

#include <string>

#include "http/router.h"

namespace norla::http {

// The Swagger 2.0 description of every route the router holds, built from its route table so that it
// cannot fall behind the code: each route's method, path, group, permission code and security. Routes
// outside the base path /api/v1 (/health, the open API, uploads) are written relative to it with "..".
std::string SwaggerDocument(const Router& router);

// GET /swagger/*any: the description as doc.json and the page that shows it (index.html, also for
// /swagger/). The document is built at each request, so routes added after assembly (the window
// bridge) are in it too. Any other name goes to `fallback`, which answers /swagger/ paths with 404.
void RegisterSwaggerRoutes(RouteGroup& root, const Router& router, HandlerFunc fallback);

// The tag of a route: the API area its path belongs to.
std::string SwaggerTag(const std::string& pattern);

}  // namespace norla::http
