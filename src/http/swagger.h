#pragma once

#include <string>
#include <vector>

#include "core/embedded.h"
#include "core/json.h"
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

// The swagger-ui page's script and style (from the front-end's packages), compiled into the program by
// the build; empty when the build had no front-end packages.
const std::vector<core::EmbeddedFile>& EmbeddedSwaggerUi();
// The answer shapes file (api_shapes.json) compiled into the program.
const std::vector<core::EmbeddedFile>& EmbeddedApiShapes();

// The stated schema of the `data` of a route's successful answer, recorded from the API suites' real
// answers by tools/api_shapes.py; nullptr when none is stated.
const core::Json* AnswerShape(const std::string& method, const std::string& pattern);

// The shape of a route's JSON request body as the suites send it (loosened: no key required), or nullptr.
const core::Json* RequestShape(const std::string& method, const std::string& pattern);

// "" when `value` fits `schema` (the Swagger 2.0 subset the shapes file uses: type, properties,
// required, additionalProperties, items, x-nullable), else the first difference, e.g.
// "data.items[0].price: number expected, got string".
std::string ShapeMismatch(const core::Json& schema, const core::Json& value,
                          const std::string& where = "data");

// The tag of a route: the API area its path belongs to.
std::string SwaggerTag(const std::string& pattern);

}  // namespace norla::http
