#include "http/swagger.h"

#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace norla::http {
namespace {

using core::Json;

constexpr std::string_view kBasePath = "/api/v1";

// First path segment below /api/v1 -> tag, in the order the tags are listed.
const std::vector<std::pair<std::string_view, std::string_view>>& AreaTags() {
  static const std::vector<std::pair<std::string_view, std::string_view>> kTags = {
      {"platform", "SaaS管理"},
      {"system", "系统管理"},
      {"auth", "认证"},
      {"products", "商品"},
      {"documents", "单据"},
      {"finance", "财务"},
      {"inventory", "库存"},
      {"stocktakes", "盘点管理"},
      {"members", "会员"},
      {"notifications", "通知"},
      {"offline", "离线模式"},
      {"partners", "往来单位"},
      {"warehouses", "仓库"},
      {"pos", "POS"},
      {"replenishment", "智能补货"},
      {"reports", "报表"},
      {"export", "报表"},
      {"scale", "电子秤"},
      {"stores", "连锁门店"},
      {"supplier-portal", "供应商门户-外部"},
      {"suppliers", "供应商门户"},
      {"sync", "同步"},
      {"version", "版本管理"},
      {"webhooks", "Webhook"},
  };
  return kTags;
}

std::string_view FirstSegment(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path.substr(0, path.find('/'));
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

}  // namespace

std::string SwaggerTag(const std::string& pattern) {
  std::string_view p = pattern;
  if (p.substr(0, 8) == "/open/v1") return "Open API";
  if (p.substr(0, kBasePath.size()) != kBasePath) return "系统";
  p.remove_prefix(kBasePath.size());
  const std::string_view first = FirstSegment(p);
  for (const auto& [segment, tag] : AreaTags())
    if (segment == first) return std::string(tag);
  return "其他";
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
        {"responses", {{"200", {{"description", "success"}}}, {"400", {{"description", "bad request"}}}}},
    };
    if (!r.group.empty()) op["x-group"] = r.group;
    if (!r.permission.empty()) op["x-permission"] = r.permission;
    if (r.group == "tenant" || r.group == "platform" || r.group == "supplier portal") {
      op["security"] = Json::array({{{"BearerAuth", Json::array()}}});
    } else if (r.group == "open API") {
      op["security"] = Json::array({{{"OpenAPIKey", Json::array()}}});
    } else {
      op["security"] = Json::array();  // open to anyone: said, not left to a default
    }
    if (!op["security"].empty()) op["responses"]["401"] = {{"description", "not signed in"}};
    if (!r.permission.empty()) op["responses"]["403"] = {{"description", "permission denied"}};
    Json parameters = Json::array();
    for (const auto& name : params)
      parameters.push_back({{"name", name}, {"in", "path"}, {"required", true}, {"type", "string"}});
    if (!parameters.empty()) op["parameters"] = std::move(parameters);
    paths[path][Lower(r.method)] = std::move(op);
  }
  doc["paths"] = std::move(paths);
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
  root.GET("/swagger/*any", [table, fallback](Context& c) {
    const std::string_view name = c.Param("any");
    if (name == "/doc.json") {
      c.Data(200, "application/json; charset=utf-8", SwaggerDocument(*table));
    } else if (name == "/" || name == "/index.html") {
      c.Data(200, "text/html; charset=utf-8", kIndexPage);
    } else {
      fallback(c);
    }
  });
}

}  // namespace norla::http
