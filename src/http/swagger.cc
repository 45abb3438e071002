#include "http/swagger.h"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "http/static_files.h"
#include "service/migration/export.h"

namespace norla::http {
namespace {

using core::Json;

constexpr std::string_view kApiPrefix = "/api/v1";

// Path prefix below /api/v1 -> tag; the first prefix that matches whole segments wins, so a narrower
// prefix stands before the area it is carved from.
const std::vector<std::pair<std::string_view, std::string_view>>& AreaTags() {
  static const std::vector<std::pair<std::string_view, std::string_view>> kTags = {
      {"platform", "SaaS管理"},
      {"api-keys", "Open API"},
      {"system", "系统管理"},
      {"tenant", "系统管理"},
      {"settings", "系统管理"},
      {"migrate", "系统管理"},
      {"backup", "系统管理"},
      {"auth", "认证"},
      {"products", "商品"},
      {"categories", "商品"},
      {"brands", "商品"},
      {"units", "商品"},
      {"documents", "单据"},
      {"finance", "财务"},
      {"payment-methods", "财务"},
      {"inventory/stocktake", "盘点管理"},
      {"inventory", "库存"},
      {"members", "会员"},
      {"member-levels", "会员"},
      {"notifications", "通知"},
      {"offline", "离线模式"},
      {"partners", "往来单位"},
      {"partner-categories", "往来单位"},
      {"warehouses", "仓库"},
      {"pos", "POS"},
      {"replenish", "智能补货"},
      {"reports", "报表"},
      {"export", "报表"},
      {"scale", "电子秤"},
      {"stores", "连锁门店"},
      {"supplier-portal", "供应商门户-外部"},
      {"supplier", "供应商门户"},
      {"sync", "同步"},
      {"version", "版本管理"},
      {"webhooks", "Webhook"},
  };
  return kTags;
}

// "/api/v1/a/:id/*rest" -> "/api/v1/a/{id}/{rest}", with the names of the parameters.
std::string SwaggerPath(const std::string& pattern, std::vector<std::string>& params) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    size_t end = pattern.find('/', i + 1);
    if (end == std::string::npos) end = pattern.size();
    std::string_view seg = std::string_view(pattern).substr(i + 1, end - i - 1);
    out += '/';
    if (!seg.empty() && (seg.front() == ':' || seg.front() == '*')) {
      params.emplace_back(seg.substr(1));
      out += "{" + std::string(seg.substr(1)) + "}";
    } else {
      out += seg;
    }
    i = end;
  }
  return out.empty() ? "/" : out;
}

std::string Lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return s;
}

// "GET" + "/a/{id}/x-y" -> "get_a_id_x_y": unique per route and safe in a URL fragment.
std::string OperationId(const std::string& method, const std::string& pattern) {
  std::string id = Lower(method);
  bool gap = true;
  for (char ch : pattern) {
    const bool word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (word) {
      if (gap) id += '_';
      id += ch;
    }
    gap = !word;
  }
  return id;
}

// The shapes file (tools/api_shapes.py): {"routes": {"METHOD pattern": {"answers": {status: entry},
// "produces": [...], "request": schema}}}.
const Json& ShapesFile() {
  static const Json file = [] {
    for (const auto& f : EmbeddedApiShapes()) {
      if (f.name != "api_shapes.json") continue;
      // A broken file must not read as "nothing recorded": every answer would be described wrongly.
      Json all = Json::parse(f.data, nullptr, false);
      if (!all.is_object() || !all.contains("routes") || !all["routes"].is_object())
        throw std::logic_error("api_shapes.json is not a shapes file");
      return all;
    }
    throw std::logic_error("api_shapes.json is not in the program");
  }();
  return file;
}

const Json* RecordedRoute(const std::string& method, const std::string& pattern) {
  const Json& routes = ShapesFile()["routes"];
  auto it = routes.find(method + " " + pattern);
  return it == routes.end() ? nullptr : &*it;
}

// Success data that no recording holds (answers streamed from a file), described by the code that
// writes them.
struct DescribedData {
  const char* route;  // "METHOD pattern"
  Json (*schema)();
};
const DescribedData kDescribedData[] = {
    {"GET /api/v1/migrate/export", &service::migration::DocumentSchema},
};

Json Ref(const std::string& name) { return {{"$ref", "#/definitions/" + name}}; }

// The envelope of the API's answers, {"code","message"[,"data"][,"request_id"]}: with `data` (a schema)
// it carries data, required unless `data_optional`; a successful one has code 0.
Json EnvelopeSchema(bool success, const Json* data = nullptr, bool data_optional = false) {
  Json code = {{"type", "integer"}};
  if (success) code["enum"] = Json::array({0});
  Json props = {
      {"code", std::move(code)}, {"message", {{"type", "string"}}}, {"request_id", {{"type", "string"}}}};
  Json required = Json::array({"code", "message"});
  if (data) {
    props["data"] = *data;
    if (!data_optional) required.push_back("data");
  }
  return {{"type", "object"},
          {"required", std::move(required)},
          {"properties", std::move(props)},
          {"additionalProperties", false}};
}

// The error answers every route shares, described once under the document's "responses".
struct ErrorStatus {
  int status;
  const char* name;
  const char* description;
};
constexpr ErrorStatus kErrorStatuses[] = {
    {400, "BadRequest",
     "The request is malformed or breaks a rule: 10001 (请求参数错误) or the rule's own message"},
    {401, "Unauthorized",
     "Not signed in, or the token or key is missing, expired or invalid: 10002, 30001, 30002, 30004"},
    {403, "Forbidden",
     "Not allowed: a missing permission, a locked or disabled account, a refused host or origin: 10003, "
     "30003, 30005, 30006"},
    {404, "NotFound",
     "No such record: 10004 (资源不存在); a path under /api/ or /swagger/ that no route takes answers code "
     "404 with the message \"not found\""},
    {408, "RequestTimeout", "The request body stopped arriving: code 408"},
    {413, "PayloadTooLarge", "The request body is over the route's limit: code 413"},
    {429, "TooManyRequests", "Too many requests from this client: 10006 (请求过于频繁)"},
    {500, "InternalError",
     "A server fault (10005, or 500 for a crashed request) or a business code that answers HTTP 500"},
    {503, "ServiceUnavailable",
     "A cloud server that lost its identifier node lease refuses writes until it holds one again, and a "
     "body the server has no room to keep for now is refused with Retry-After: 10005 "
     "(服务暂不可用，请稍后重试)"},
};

const ErrorStatus* FindErrorStatus(int status) {
  for (const auto& e : kErrorStatuses)
    if (e.status == status) return &e;
  return nullptr;
}

bool Secured(const RouteEntry& r) {
  return r.group == "tenant" || r.group == "platform" || r.group == "supplier portal" ||
         r.group == "open API";
}

// The error statuses a route can answer whatever its handler does: the global chain's (a refused host
// or origin, the rate limit, a crash), the body stage's for methods that carry a body, the token check's
// for signed-in groups, a missing record for the API's routes and for routes with path parameters, and
// for writes the refusal of a server without identifiers (any write may draw one, if only for its audit
// row).
std::vector<int> SharedErrorStatuses(const RouteEntry& r, bool has_params) {
  std::vector<int> out = {403, 429, 500};
  const bool api = r.group != "root";
  const bool body = r.method == "POST" || r.method == "PUT" || r.method == "PATCH" || r.method == "DELETE";
  if (api || body) out.push_back(400);
  if (body) {
    out.push_back(408);
    out.push_back(413);
    out.push_back(503);
  }
  if (Secured(r)) out.push_back(401);
  if (api || has_params) out.push_back(404);
  return out;
}

// The response of one recorded status; named schemas go to `definitions` under `prefix`.
Json RecordedResponse(int status, const Json& entry, const std::string& prefix, Json& definitions) {
  const bool success = status < 400;
  const ErrorStatus* shared = FindErrorStatus(status);
  Json response = {{"description", success ? "success" : shared ? shared->description : "error"}};
  if (entry.value("empty", false)) return response;
  if (entry.value("file", false)) {
    response["schema"] = {{"type", "file"}};
  } else if (entry.contains("body")) {
    definitions[prefix] = entry["body"];
    response["schema"] = Ref(prefix);
  } else if (entry.contains("data")) {
    const std::string name = prefix + "_data";
    definitions[name] = entry["data"];
    const Json data = Ref(name);
    response["schema"] = EnvelopeSchema(success, &data, entry.value("data_optional", false));
  } else if (success) {
    response["schema"] = Ref("Envelope");
  } else if (shared) {
    return {{"$ref", std::string("#/responses/") + shared->name}};
  } else {
    response["schema"] = Ref("Error");
  }
  return response;
}

}  // namespace

std::string SwaggerTag(const std::string& pattern) {
  std::string_view p = pattern;
  if (p.substr(0, 8) == "/open/v1") return "Open API";
  if (p.substr(0, kApiPrefix.size() + 1) != std::string(kApiPrefix) + "/") return "系统";
  p.remove_prefix(kApiPrefix.size() + 1);
  for (const auto& [prefix, tag] : AreaTags())
    if (p.substr(0, prefix.size()) == prefix && (p.size() == prefix.size() || p[prefix.size()] == '/'))
      return std::string(tag);
  return "系统";
}

std::string SwaggerDocument(const Router& router) {
  Json doc = {
      {"swagger", "2.0"},
      {"info",
       {{"title", "墨维店面管理系统 API"},
        {"description", "墨维（Norla）店面管理系统后端 API — 支持 SaaS 多租户与单机离线双形态"},
        {"version", "1.0"},
        {"contact", Json::object()}}},
      {"host", "localhost:8080"},
      // Full paths: the API's routes under /api/v1 and /open/v1 and the root routes (/health, /uploads).
      {"basePath", "/"},
      {"schemes", Json::array()},
      {"securityDefinitions",
       {{"BearerAuth",
         {{"type", "apiKey"},
          {"name", "Authorization"},
          {"in", "header"},
          {"description", "Bearer JWT Token (格式: Bearer xxx)"}}},
        {"OpenAPIKey",
         {{"type", "apiKey"}, {"name", "X-Api-Key"}, {"in", "header"}, {"description", "Open API Key"}}}}},
  };
  Json paths = Json::object();
  Json definitions = {{"Envelope", EnvelopeSchema(true)}, {"Error", EnvelopeSchema(false)}};
  Json responses = Json::object();
  for (const auto& e : kErrorStatuses)
    responses[e.name] = {{"description", e.description}, {"schema", Ref("Error")}};
  std::vector<std::string> tags_used;
  for (const auto& r : router.Table()) {
    std::vector<std::string> params;
    const std::string path = SwaggerPath(r.pattern, params);
    const std::string tag = SwaggerTag(r.pattern);
    const std::string op_id = OperationId(r.method, r.pattern);
    if (std::find(tags_used.begin(), tags_used.end(), tag) == tags_used.end()) tags_used.push_back(tag);

    const Json* recorded = RecordedRoute(r.method, r.pattern);
    std::map<int, Json> by_status;  // written in status order
    if (recorded && recorded->contains("answers")) {
      for (const auto& [status, entry] : (*recorded)["answers"].items()) {
        const int code = std::stoi(status);
        by_status[code] =
            RecordedResponse(code, entry, code == 200 ? op_id : op_id + "_" + status, definitions);
      }
    }
    const std::string route = r.method + " " + r.pattern;
    for (const auto& d : kDescribedData)
      if (route == std::string_view(d.route)) {
        definitions[op_id + "_data"] = d.schema();
        const Json data = Ref(op_id + "_data");
        by_status[200] = {{"description", "success"}, {"schema", EnvelopeSchema(true, &data)}};
      }
    // No success recorded: the envelope with data of any shape, rather than a claim that it has none.
    if (by_status.empty() || by_status.begin()->first >= 400) {
      const Json any = Json::object();
      by_status[200] = {{"description", "success"}, {"schema", EnvelopeSchema(true, &any, true)}};
    }
    for (int status : SharedErrorStatuses(r, !params.empty()))
      if (!by_status.count(status))
        by_status[status] = {{"$ref", std::string("#/responses/") + FindErrorStatus(status)->name}};
    Json answers = Json::object();
    for (auto& [status, response] : by_status) answers[std::to_string(status)] = std::move(response);

    Json produces = Json::array({"application/json"});
    if (recorded && recorded->contains("produces"))
      for (const auto& type : (*recorded)["produces"])
        if (std::find(produces.begin(), produces.end(), type) == produces.end()) produces.push_back(type);

    Json op = {
        {"summary", r.method + " " + r.pattern},
        {"operationId", op_id},
        {"tags", Json::array({tag})},
        {"produces", std::move(produces)},
        {"responses", std::move(answers)},
    };
    if (!r.group.empty()) op["x-group"] = r.group;
    if (!r.permission.empty()) op["x-permission"] = r.permission;
    if (r.group == "open API") {
      op["security"] = Json::array({{{"OpenAPIKey", Json::array()}}});
    } else if (Secured(r)) {
      op["security"] = Json::array({{{"BearerAuth", Json::array()}}});
    } else {
      op["security"] = Json::array();  // open to anyone: said, not left to a default
    }
    Json parameters = Json::array();
    for (const auto& name : params)
      parameters.push_back({{"name", name}, {"in", "path"}, {"required", true}, {"type", "string"}});
    if (recorded && recorded->contains("request")) {
      const std::string name = op_id + "_request";
      definitions[name] = (*recorded)["request"];
      parameters.push_back({{"name", "body"}, {"in", "body"}, {"required", true}, {"schema", Ref(name)}});
      op["consumes"] = Json::array({"application/json"});
    }
    if (!parameters.empty()) op["parameters"] = std::move(parameters);
    paths[path][Lower(r.method)] = std::move(op);
  }
  doc["paths"] = std::move(paths);
  doc["definitions"] = std::move(definitions);
  doc["responses"] = std::move(responses);
  Json tags = Json::array();
  for (const auto& t : tags_used) tags.push_back({{"name", t}, {"description", t}});
  doc["tags"] = std::move(tags);
  return doc.dump();
}

namespace {

// The page loads the interface's script and style from beside itself, never from another host.
constexpr const char* kIndexPage = R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>墨维店面管理系统 API</title>
<link rel="stylesheet" href="swagger-ui.css">
<style>body { margin: 0; }</style>
</head>
<body>
<div id="swagger-ui"></div>
<script src="swagger-ui-bundle.js"></script>
<script>
window.onload = function () {
  window.ui = SwaggerUIBundle({url: "doc.json", dom_id: "#swagger-ui", deepLinking: true});
};
</script>
</body>
</html>
)";

}  // namespace

void RegisterSwaggerRoutes(RouteGroup& root, const Router& router, HandlerFunc fallback) {
  const Router* table = &router;
  auto assets = std::make_shared<const EmbeddedFS>(EmbeddedSwaggerUi());
  root.GET("/swagger/*any", [table, fallback, assets](Context& c) {
    const std::string_view name = c.Param("any");
    if (name == "/doc.json") {
      c.Data(200, "application/json; charset=utf-8", SwaggerDocument(*table));
    } else if (name == "/" || name == "/index.html") {
      c.Data(200, "text/html; charset=utf-8", kIndexPage);
    } else if (const std::string_view* file = assets->Find(name.substr(1))) {
      c.Data(200, ContentTypeFor(name), std::string(*file));
    } else {
      fallback(c);
    }
  });
}

}  // namespace norla::http
