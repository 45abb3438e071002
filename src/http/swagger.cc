#include "http/swagger.h"

#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "http/static_files.h"

namespace norla::http {
namespace {

using core::Json;

constexpr std::string_view kBasePath = "/api/v1";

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

// "/api/v1/a/:id/*rest" -> "/a/{id}/{rest}", relative to the base path.
std::string SwaggerPath(const std::string& pattern, std::vector<std::string>& params) {
  std::string rel;
  std::string_view p = pattern;
  if (p.substr(0, kBasePath.size()) == kBasePath &&
      (p.size() == kBasePath.size() || p[kBasePath.size()] == '/')) {
    p.remove_prefix(kBasePath.size());
  } else {
    rel = "/../..";
  }
  size_t i = 0;
  while (i < p.size()) {
    size_t end = p.find('/', i + 1);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(i + 1, end - i - 1);
    rel += '/';
    if (!seg.empty() && (seg.front() == ':' || seg.front() == '*')) {
      params.emplace_back(seg.substr(1));
      rel += "{" + std::string(seg.substr(1)) + "}";
    } else {
      rel += seg;
    }
    i = end;
  }
  return rel.empty() ? "/" : rel;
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

// The shapes file: {"shapes": {"METHOD pattern": answer data schema}, "requests": {...: body schema}}.
const Json& ShapesFile() {
  static const Json file = [] {
    for (const auto& f : EmbeddedApiShapes()) {
      if (f.name != "api_shapes.json") continue;
      // A broken file must not read as "no shapes": every check would pass unnoticed.
      Json all = Json::parse(f.data, nullptr, false);
      if (!all.is_object() || !all.contains("shapes") || !all["shapes"].is_object())
        throw std::logic_error("api_shapes.json is not a shapes file");
      if (!all.contains("requests")) all["requests"] = Json::object();
      return all;
    }
    throw std::logic_error("api_shapes.json is not in the program");
  }();
  return file;
}

const Json* Lookup(const char* part, const std::string& method, const std::string& pattern) {
  const Json& shapes = ShapesFile()[part];
  auto it = shapes.find(method + " " + pattern);
  return it == shapes.end() ? nullptr : &*it;
}

const char* TypeName(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

bool HasType(const std::string& type, const Json& v) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "integer") return v.is_number_integer();
  if (type == "number") return v.is_number();
  return true;
}

// The common envelope of the API's answers: {"code","message"[,"data"][,"request_id"]}.
Json EnvelopeSchema(Json data) {
  Json props = {{"code", {{"type", "integer"}}},
                {"message", {{"type", "string"}}},
                {"request_id", {{"type", "string"}}}};
  props["data"] = std::move(data);
  // A few public answers (/app/info, /offline/status) carry no message.
  return {{"type", "object"}, {"required", Json::array({"code"})}, {"properties", std::move(props)}};
}

}  // namespace

const Json* AnswerShape(const std::string& method, const std::string& pattern) {
  return Lookup("shapes", method, pattern);
}

const Json* RequestShape(const std::string& method, const std::string& pattern) {
  return Lookup("requests", method, pattern);
}

std::string ShapeMismatch(const Json& schema, const Json& value, const std::string& where) {
  if (!schema.is_object() || !schema.contains("type")) return "";
  const std::string type = schema["type"].get<std::string>();
  if (value.is_null()) {
    return schema.value("x-nullable", false) ? "" : where + ": " + type + " expected, got null";
  }
  if (!HasType(type, value)) return where + ": " + type + " expected, got " + TypeName(value);
  if (type == "array" && schema.contains("items")) {
    for (size_t i = 0; i < value.size(); ++i) {
      std::string m = ShapeMismatch(schema["items"], value[i], where + "[" + std::to_string(i) + "]");
      if (!m.empty()) return m;
    }
  }
  if (type != "object") return "";
  if (schema.contains("required")) {
    for (const auto& key : schema["required"])
      if (!value.contains(key.get<std::string>())) return where + "." + key.get<std::string>() + ": missing";
  }
  static const Json kNone = Json::object();
  const Json& props = schema.contains("properties") ? schema["properties"] : kNone;
  const Json* extra = schema.contains("additionalProperties") ? &schema["additionalProperties"] : nullptr;
  for (const auto& [key, item] : value.items()) {
    std::string m;
    if (auto p = props.find(key); p != props.end()) {
      m = ShapeMismatch(*p, item, where + "." + key);
    } else if (extra && extra->is_boolean() && !extra->get<bool>()) {
      m = where + "." + key + ": not in the stated shape";
    } else if (extra && extra->is_object()) {
      m = ShapeMismatch(*extra, item, where + "." + key);
    }
    if (!m.empty()) return m;
  }
  return "";
}

std::string SwaggerTag(const std::string& pattern) {
  std::string_view p = pattern;
  if (p.substr(0, 8) == "/open/v1") return "Open API";
  if (p.substr(0, kBasePath.size() + 1) != std::string(kBasePath) + "/") return "系统";
  p.remove_prefix(kBasePath.size() + 1);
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
      {"basePath", std::string(kBasePath)},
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
  Json definitions = {{"Envelope", EnvelopeSchema(Json::object())}};
  std::vector<std::string> tags_used;
  for (const auto& r : router.Table()) {
    std::vector<std::string> params;
    const std::string path = SwaggerPath(r.pattern, params);
    const std::string tag = SwaggerTag(r.pattern);
    bool seen = false;
    for (const auto& t : tags_used) seen = seen || t == tag;
    if (!seen) tags_used.push_back(tag);

    Json op = {
        {"summary", r.method + " " + r.pattern},
        {"operationId", OperationId(r.method, r.pattern)},
        {"tags", Json::array({tag})},
        {"produces", Json::array({"application/json"})},
        {"responses",
         {{"200", {{"description", "success"}, {"schema", {{"$ref", "#/definitions/Envelope"}}}}},
          {"400", {{"description", "bad request"}, {"schema", {{"$ref", "#/definitions/Envelope"}}}}}}},
    };
    // The routes outside the API (health, metrics, this page, uploaded files) answer no envelope.
    if (r.group == "root") op["responses"]["200"].erase("schema");
    if (const Json* shape = AnswerShape(r.method, r.pattern)) {
      const std::string name = OperationId(r.method, r.pattern) + "_data";
      definitions[name] = *shape;
      op["responses"]["200"]["schema"] = EnvelopeSchema({{"$ref", "#/definitions/" + name}});
    }
    if (!r.group.empty()) op["x-group"] = r.group;
    if (!r.permission.empty()) op["x-permission"] = r.permission;
    if (r.group == "tenant" || r.group == "platform" || r.group == "supplier portal") {
      op["security"] = Json::array({{{"BearerAuth", Json::array()}}});
    } else if (r.group == "open API") {
      op["security"] = Json::array({{{"OpenAPIKey", Json::array()}}});
    } else {
      op["security"] = Json::array();  // open to anyone: said, not left to a default
    }
    if (!op["security"].empty())
      op["responses"]["401"] = {{"description", "not signed in"},
                                {"schema", {{"$ref", "#/definitions/Envelope"}}}};
    if (!r.permission.empty())
      op["responses"]["403"] = {{"description", "permission denied"},
                                {"schema", {{"$ref", "#/definitions/Envelope"}}}};
    Json parameters = Json::array();
    for (const auto& name : params)
      parameters.push_back({{"name", name}, {"in", "path"}, {"required", true}, {"type", "string"}});
    if (const Json* body = RequestShape(r.method, r.pattern)) {
      const std::string name = OperationId(r.method, r.pattern) + "_request";
      definitions[name] = *body;
      parameters.push_back({{"name", "body"},
                            {"in", "body"},
                            {"required", true},
                            {"schema", {{"$ref", "#/definitions/" + name}}}});
      op["consumes"] = Json::array({"application/json"});
    }
    if (!parameters.empty()) op["parameters"] = std::move(parameters);
    paths[path][Lower(r.method)] = std::move(op);
  }
  doc["paths"] = std::move(paths);
  doc["definitions"] = std::move(definitions);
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
