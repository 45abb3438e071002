#pragma once

#include <string>
#include <vector>

#include "core/embedded.h"
#include "core/json.h"
#include "http/router.h"

namespace norla::http {

// The Swagger 2.0 description of every route the router holds, built from its route table so that it
// cannot fall behind the code: each route's method, full path (base path "/"), group, permission code
// and security, and its answers: per status the schema recorded from the API suites' real answers
// (api_shapes.json, made by tools/api_shapes.py), plus the error envelope for each status the shared
// stages can answer (the rate limit, the token check, the body limit, a missing record, a crash).
std::string SwaggerDocument(const Router& router);

// GET /swagger/*any: the description as doc.json and the page that shows it (index.html, also for
// /swagger/). The document is built at each request, so routes added after assembly (the window
// bridge) are in it too. Any other name goes to `fallback`, which answers /swagger/ paths with 404.
void RegisterSwaggerRoutes(RouteGroup& root, const Router& router, HandlerFunc fallback);

// The swagger-ui page's script and style (from the front-end's packages), compiled into the program by
// the build; empty when the build had no front-end packages.
const std::vector<core::EmbeddedFile>& EmbeddedSwaggerUi();
// The recorded answers file (api_shapes.json) compiled into the program.
const std::vector<core::EmbeddedFile>& EmbeddedApiShapes();

// The tag of a route: the API area its path belongs to.
std::string SwaggerTag(const std::string& pattern);

}  // namespace norla::http
