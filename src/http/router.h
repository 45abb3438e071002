#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/context.h"

// The resolver header the HTTP library includes defines DELETE as a macro (RouteGroup::DELETE).
#undef DELETE

namespace norla::http {

class Router;

// One answer as a Router made it, for an observer of the answers a Server sends.
struct AnswerRecord {
  std::string_view method;
  std::string_view path;     // as requested, decoded, without the query
  std::string_view pattern;  // the matched route's pattern; "" when no route took the path
  int status = 0;
  std::string_view content_type;
  std::string_view body;          // empty for answers streamed from a file
  std::string_view request_body;  // the request body as the route read it; empty when it read none
  // The schemas of the request records the route bound the body into (http/request_schema.h).
  const std::vector<core::Json>* bound = nullptr;
};
using AnswerObserver = void (*)(const AnswerRecord&);

// Makes the permission gate of a route from its permission code. The identity area supplies it;
// until one is installed, a route that names a code refuses every request (a gate must never be
// silently open).
using PermissionGateFactory = std::function<HandlerFunc(std::string_view code)>;

// The address this process serves on, known once the listener is bound. The loopback guard and the
// standalone CORS policy compare requests against it.
class LocalEndpoint {
 public:
  void Set(std::string host, int port);
  // 0 until the listener is bound.
  int port() const { return port_.load(std::memory_order_acquire); }
  std::string host() const;
  // "http://127.0.0.1:<port>".
  std::string Origin() const;
  // Whether a Host header names this run's port on the loopback interface: "127.0.0.1:<port>",
  // "localhost:<port>" or "[::1]:<port>", the name in any letter case, whatever address the listener
  // was bound to. False until the listener is bound.
  bool IsLoopbackHost(std::string_view host) const;
  // Whether an Origin header is this run's own page reached through one of those loopback names
  // ("http://" + a loopback Host above).
  bool IsLoopbackOrigin(std::string_view origin) const;
  // Changes with every Set and differs between endpoints, so a reader can keep texts made from this
  // endpoint until it changes.
  uint64_t stamp() const { return stamp_.load(std::memory_order_acquire); }

 private:
  static uint64_t NextStamp();

  mutable std::mutex mu_;
  std::string host_ = "127.0.0.1";
  std::atomic<int> port_{0};
  std::atomic<uint64_t> stamp_{NextStamp()};
};

// A prefix with its own chain. Routes registered through it run the global chain, the group's chain,
// the permission gate (when the route names a code), the route's own stages, then the handler.
class RouteGroup {
 public:
  RouteGroup(Router* router, std::string prefix, HandlerChain chain)
      : router_(router), prefix_(std::move(prefix)), chain_(std::move(chain)) {}

  // Names the group in the route table (Router::Table); sub-groups keep the name.
  RouteGroup& Named(std::string name) {
    name_ = std::move(name);
    return *this;
  }
  const std::string& name() const { return name_; }

  // A sub-group: this group's prefix and chain, then its own.
  RouteGroup Group(std::string_view relative, HandlerChain stages = {}) const;
  // Adds a stage for the routes registered after this call.
  RouteGroup& Use(HandlerFunc stage);
  // The body limit of the routes registered after this call that state none of their own (routes
  // anyone may call take small bodies only).
  RouteGroup& Bodies(BodyLimit limit) {
    body_ = std::move(limit);
    return *this;
  }

  void GET(std::string_view path, HandlerFunc handler, std::string_view perm = {});
  void POST(std::string_view path, HandlerFunc handler, std::string_view perm = {});
  void PUT(std::string_view path, HandlerFunc handler, std::string_view perm = {});
  void DELETE(std::string_view path, HandlerFunc handler, std::string_view perm = {});
  void PATCH(std::string_view path, HandlerFunc handler, std::string_view perm = {});
  void HEAD(std::string_view path, HandlerFunc handler, std::string_view perm = {});
  void OPTIONS(std::string_view path, HandlerFunc handler, std::string_view perm = {});
  // The general form: extra stages of this route only, in front of the handler. `body` is the route's
  // own body limit: a smaller one holds for every caller (sign-in), a larger one (file and whole-tenant
  // routes) is granted, after the route's header checks, only to a caller a stage has verified. Every
  // other request body is read under kDefaultBodyLimit.
  void Handle(std::string_view method, std::string_view path, HandlerChain route_stages, HandlerFunc handler,
              std::string_view perm = {}, BodyLimit body = {});

  const std::string& prefix() const { return prefix_; }

 private:
  Router* router_;
  std::string prefix_;
  HandlerChain chain_;
  std::string name_;
  BodyLimit body_;
};

// One registered route as the route table describes it: the conformance test and the API description
// are built from these, so neither can drift from what is served.
struct RouteEntry {
  std::string method;
  std::string pattern;
  std::string group;       // the registering group's name; "" for routes added on the router itself
  std::string permission;  // the gate's permission code; "" when the route has none
};

// Method + path dispatch over one segment tree per method: static segments, ":param" (one non-empty
// segment) and "*wildcard" (the rest of the path, with its leading '/'). A static segment wins over a
// parameter whatever the registration order; when the static branch leads nowhere the parameter is
// tried. A path that matches only in its other trailing-slash form is redirected (301 for GET, 307
// otherwise). Nothing answers 405: a method a path lacks counts as an unmatched path.
class Router {
  friend class RouteGroup;

 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A stage of the global chain, which every request runs first (matched, redirected or not).
  void Use(HandlerFunc stage);
  // What runs (after the global chain) for a request no route takes.
  void NoRoute(HandlerFunc handler);

  RouteGroup Root() { return RouteGroup(this, "", {}); }
  RouteGroup Group(std::string_view prefix, HandlerChain stages = {}) {
    return Root().Group(prefix, std::move(stages));
  }

  // Registers a full chain (stages + handler) for method and pattern. A pattern registered twice for
  // the same method, or a malformed pattern, is a programming error and throws std::logic_error while
  // the routes are assembled.
  void Handle(std::string_view method, std::string_view pattern, HandlerChain chain, size_t body_limit = 0);

  void SetPermissionGate(PermissionGateFactory factory) { perm_gate_ = std::move(factory); }
  // Whether a request's token lets the transport take in a body past the small limit, before the
  // route's chain has run, and whose the body is: the tenant of a token that verifies (0 for one of no
  // tenant), nothing for one that does not. The body's room on disk is counted against that tenant
  // (BodyOwner). Without a gate no such body is taken.
  using LargeBodyGate = std::function<std::optional<int64_t>(std::string_view token)>;
  void SetLargeBodyGate(LargeBodyGate gate) { large_body_gate_ = std::move(gate); }
  std::optional<int64_t> LargeBodyTenant(std::string_view token) const;
  // The gate stage for a code, from the installed factory or the refusing default.
  HandlerFunc MakePermissionGate(std::string_view code) const;

  const std::shared_ptr<LocalEndpoint>& local() const { return local_; }

  struct Match {
    bool found = false;
    std::string pattern;
    std::vector<std::pair<std::string, std::string>> params;
    const HandlerChain* chain = nullptr;
    size_t body_limit = 0;  // the route's own limit, 0 when it keeps the default
  };
  // Finds the route of method and (decoded) path.
  Match Find(std::string_view method, std::string_view path) const;
  // The other trailing-slash form of a path when that form has a route, else "".
  std::string RedirectTarget(std::string_view method, std::string_view path) const;

  // Serves one request: matches, then runs the global chain and the route's (or fallback's) chain.
  // `body` gives the request body on demand; without it the transport's already-read body is used.
  // `observe`, when given, sees the answer made.
  void Serve(const httplib::Request& req, httplib::Response& res, BodySource* body = nullptr,
             AnswerObserver observe = nullptr) const;
  // The most any caller may send to method and path: the route's own limit or the default (a small
  // one for a path no route takes). Bodies declared larger are refused before anything is read.
  size_t MaxBodyLimit(std::string_view method, std::string_view path) const;

  // Patterns registered so far, "METHOD pattern" (diagnostics and tests).
  std::vector<std::string> Routes() const;
  // Every route in registration order, with its group and permission code.
  const std::vector<RouteEntry>& Table() const { return table_; }

 private:
  struct Route;
  struct Node;
  const Route* MatchNode(const Node& node, const std::vector<std::string_view>& segs, size_t i,
                         std::string_view path, const std::vector<size_t>& offsets,
                         std::vector<std::string>& values) const;

  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
  std::vector<std::string> route_list_;
  std::vector<RouteEntry> table_;
  HandlerChain global_;
  HandlerChain fallback_;
  HandlerChain redirect_;
  PermissionGateFactory perm_gate_;
  LargeBodyGate large_body_gate_;
  std::shared_ptr<LocalEndpoint> local_;
};

// The stage in front of every route's handler: grants the route's own body limit to a verified caller,
// then reads the body, answering an oversized body (413, or the route's own code), a stalled one (408)
// or a malformed one (400) without running the handler.
HandlerFunc BodyStage(BodyLimit limit);

// "/a" + "/b" -> "/a/b"; keeps a trailing slash of the relative part.
std::string JoinPaths(std::string_view base, std::string_view relative);

}  // namespace norla::http
