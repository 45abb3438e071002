/*
 * Matches a request's method and path against one segment tree per method and runs the chain found
 * there behind the global stages. Routes registered through RouteGroup get its prefix, its stages,
 * a permission gate and a body stage joined into one chain before Router::Handle stores it. Serve
 * picks the matched chain, a redirect to the other slash form or the fallback, and catches what
 * the chain throws. The trees and lists are read without a lock, so registration has to be
 * finished before requests are served. LocalEndpoint synchronises its own fields and may change
 * meanwhile.
 */
#include "http/router.h"

#include <httplib.h>
// The resolver header the library includes defines DELETE as a macro (RouteGroup::DELETE below).
#undef DELETE

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <stdexcept>
#include <unordered_map>

#include "core/error.h"
#include "core/logger.h"

namespace norla::http {

namespace {

// Points at the list of the request this thread is serving, or is null when nobody observes; Serve
// sets and clears it.
thread_local std::vector<core::Json>* t_bound = nullptr;

// Splits "/a/b/" into {"a","b",""} with the offset of each segment in the path. Returns false for a
// path that does not start with '/'.
bool SplitPath(std::string_view path, std::vector<std::string_view>& segs, std::vector<size_t>& offsets) {
  if (path.empty() || path.front() != '/') return false;
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    segs.push_back(path.substr(start, end - start));
    offsets.push_back(start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Turns "/a/" into "/a" and "/a" into "/a/". A lone "/" would become "//", which is why
// RedirectTarget rules it out beforehand.
std::string OtherSlashForm(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
  return std::string(path) + "/";
}

// Percent-encodes what may not stand in a URL path as it is.
std::string EncodePath(std::string_view path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The unsigned type matters: a negative char would be undefined for isalnum and would index kHex
  // out of range. A space, 0x20, becomes "%20", and a '%' already in the decoded path becomes
  // "%25".
  for (unsigned char c : path) {
    if (std::isalnum(c) ||
        std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void AnswerRedirect(Context& c) {
  std::string target = OtherSlashForm(c.Path());
  // "//host" would be read as another site by the browser.
  size_t first = target.find_first_not_of('/');
  if (first == std::string::npos) first = target.size();
  // Leaves exactly one leading slash: "//host/" first becomes "//host", first is then 2, and
  // erasing one character gives "/host".
  if (first > 1) target.erase(0, first - 1);
  std::string location = EncodePath(target);
  std::string_view query = c.RawQuery();
  if (!query.empty()) location.append("?").append(query);
  // 307 makes the client repeat the same method and body, where a 301 may be followed with a GET.
  c.Redirect(c.Method() == "GET" ? 301 : 307, location);
}

void AnswerNotFound(Context& c) { c.Data(404, kJSONContentType, R"({"code":404,"message":"not found"})"); }

}  // namespace

std::vector<core::Json>* BoundRecords() { return t_bound; }

// Relaxed order is enough because the stamps only have to differ; the first one handed out is 1.
uint64_t LocalEndpoint::NextStamp() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void LocalEndpoint::Set(std::string host, int port) {
  {
    std::lock_guard lock(mu_);
    host_ = std::move(host);
  }
  port_.store(port, std::memory_order_release);
  // The stamp is stored last with release order, so a thread that acquires the new stamp also sees
  // the host and port set before it.
  stamp_.store(NextStamp(), std::memory_order_release);
}

std::string LocalEndpoint::host() const {
  std::lock_guard lock(mu_);
  return host_;
}

std::string LocalEndpoint::Origin() const { return "http://" + host() + ":" + std::to_string(port()); }

// Accepts a loopback name only together with the endpoint's own port. With port 8080,
// "LocalHost:8080" and "[::1]:8080" pass, while "localhost", "localhost:80" and "localhost:08080"
// do not. Port 0 means no endpoint is set, and nothing matches then.
bool LocalEndpoint::IsLoopbackHost(std::string_view host) const {
  const int p = port();
  if (p == 0) return false;
  // Searching from the right finds the port's colon and not one inside "[::1]".
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  int given = 0;
  std::string_view digits = host.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), given);
  // Empty digits already fail in from_chars, so front() is not reached on an empty view. The end
  // check refuses trailing text such as "8080/".
  if (ec != std::errc() || end != digits.data() + digits.size() || given != p || digits.front() == '0')
    return false;
  std::string_view name = host.substr(0, colon);
  for (std::string_view loopback : {"127.0.0.1", "localhost", "[::1]"}) {
    if (name.size() == loopback.size() &&
        std::equal(name.begin(), name.end(), loopback.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      return true;
  }
  return false;
}

// The scheme is compared case-sensitively, and whatever follows it must be just host and port: a
// path or a closing slash makes the port check fail.
bool LocalEndpoint::IsLoopbackOrigin(std::string_view origin) const {
  constexpr std::string_view kScheme = "http://";
  return origin.substr(0, kScheme.size()) == kScheme && IsLoopbackHost(origin.substr(kScheme.size()));
}

// A registered route, owned by its tree node. param_names stand in path order, matching the values
// MatchNode collects; a body_limit of 0 means the route set none.
struct Router::Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> param_names;
  HandlerChain chain;
  size_t body_limit = 0;
};

namespace {
// The transparent hash, with std::equal_to<>, lets statics be searched by string_view without
// building a string for every segment.
struct SegmentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace

// One position in a path. The next segment leads to a static child or to the single parameter
// child, or is swallowed with the rest by the wildcard; route is set only where a pattern ends.
struct Router::Node {
  std::unordered_map<std::string, std::unique_ptr<Node>, SegmentHash, std::equal_to<>> statics;
  std::unique_ptr<Node> param;
  std::unique_ptr<Route> wildcard;
  std::unique_ptr<Route> route;
};

// Puts one slash at the seam: "/api/" with "/x" and "/api" with "x" both give "/api/x". An empty
// relative path leaves the base as it is, closing slash included.
std::string JoinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string out(base);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (relative.front() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

Router::Router() : local_(std::make_shared<LocalEndpoint>()) {
  fallback_.push_back(AnswerNotFound);
  redirect_.push_back(AnswerRedirect);
}

Router::~Router() = default;

// Serve hands over the list itself, so a global stage also covers routes registered before it.
void Router::Use(HandlerFunc stage) { global_.push_back(std::move(stage)); }

void Router::NoRoute(HandlerFunc handler) { fallback_ = {std::move(handler)}; }

// Without a gate factory a guarded route refuses everyone. The choice is made when the route is
// registered, so the factory must be installed before the guarded routes are.
HandlerFunc Router::MakePermissionGate(std::string_view code) const {
  if (perm_gate_) return perm_gate_(code);
  return [](Context& c) { c.AbortWithError(errcode::ErrPermissionDenied); };
}

// Walks the pattern down the method's tree, creating nodes on the way, and throws std::logic_error
// on a malformed or repeated pattern, so such a mistake shows at registration and not in a
// request.
void Router::Handle(std::string_view method, std::string_view pattern, HandlerChain chain,
                    size_t body_limit) {
  std::vector<std::string_view> segs;
  std::vector<size_t> offsets;
  if (!SplitPath(pattern, segs, offsets))
    throw std::logic_error("route pattern must start with '/': " + std::string(pattern));
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  auto route = std::make_unique<Route>();
  route->method = std::string(method);
  route->pattern = std::string(pattern);
  route->chain = std::move(chain);
  route->body_limit = body_limit;
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (!s.empty() && s.front() == '*') {
      if (i + 1 != segs.size() || s.size() == 1)
        throw std::logic_error("a wildcard must be the named last segment: " + std::string(pattern));
      if (node->wildcard)
        throw std::logic_error("route registered twice: " + route->method + " " + route->pattern);
      route->param_names.emplace_back(s.substr(1));
      route_list_.push_back(route->method + " " + route->pattern);
      table_.push_back(RouteEntry{route->method, route->pattern, {}, {}});
      node->wildcard = std::move(route);
      return;
    }
    if (!s.empty() && s.front() == ':') {
      if (s.size() == 1) throw std::logic_error("unnamed parameter in route: " + std::string(pattern));
      route->param_names.emplace_back(s.substr(1));
      // Parameters at one position share a node whatever their names; the names live in the route.
      // "/a/:id" and "/a/:name" therefore end at the same node, and the second is refused as a
      // duplicate.
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
      continue;
    }
    auto& child = node->statics[std::string(s)];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  if (node->route) throw std::logic_error("route registered twice: " + route->method + " " + route->pattern);
  route_list_.push_back(route->method + " " + route->pattern);
  table_.push_back(RouteEntry{route->method, route->pattern, {}, {}});
  node->route = std::move(route);
}

// Tries a static child first, then the parameter, then the wildcard, and backs out of a branch
// that leads nowhere. With "/a/b/c" and "/a/:x/d" registered, "/a/b/d" enters the static "b",
// finds no "d" there, returns and matches with x = "b".
const Router::Route* Router::MatchNode(const Node& node, const std::vector<std::string_view>& segs, size_t i,
                                       std::string_view path, const std::vector<size_t>& offsets,
                                       std::vector<std::string>& values) const {
  if (i == segs.size()) return node.route.get();
  if (!node.statics.empty()) {
    auto it = node.statics.find(segs[i]);
    if (it != node.statics.end()) {
      if (const Route* r = MatchNode(*it->second, segs, i + 1, path, offsets, values)) return r;
    }
  }
  // An empty segment is no parameter value, so "/users/" does not match "/users/:id".
  if (node.param && !segs[i].empty()) {
    values.emplace_back(segs[i]);
    if (const Route* r = MatchNode(*node.param, segs, i + 1, path, offsets, values)) return r;
    // The value of a failed branch must go, or later values would be paired with the wrong names.
    values.pop_back();
  }
  if (node.wildcard) {
    values.emplace_back(path.substr(offsets[i] - 1));
    return node.wildcard.get();
  }
  return nullptr;
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  // The method picks the tree, so a HEAD request does not find a route registered only for GET.
  auto tree = trees_.find(method);
  if (tree == trees_.end()) return m;
  // Every request looks its route up: the scratch lists keep their room from one request to the next.
  thread_local std::vector<std::string_view> segs;
  thread_local std::vector<size_t> offsets;
  thread_local std::vector<std::string> values;
  // The views still point into the path of the previous call, so they are dropped before anything
  // reads them.
  segs.clear();
  offsets.clear();
  values.clear();
  if (!SplitPath(path, segs, offsets)) return m;
  const Route* r = MatchNode(*tree->second, segs, 0, path, offsets, values);
  if (r == nullptr) return m;
  m.found = true;
  m.pattern = r->pattern;
  // This points into the route held by the tree; a Match must not outlive the router.
  m.chain = &r->chain;
  m.body_limit = r->body_limit;
  m.params.reserve(values.size());
  for (size_t i = 0; i < values.size() && i < r->param_names.size(); ++i)
    m.params.emplace_back(r->param_names[i], std::move(values[i]));
  return m;
}

// Names the other slash form only if a route takes it under the same method; an empty answer means
// no redirect.
std::string Router::RedirectTarget(std::string_view method, std::string_view path) const {
  if (path.empty() || path == "/") return {};
  std::string other = OtherSlashForm(path);
  return Find(method, other).found ? other : std::string();
}

size_t Router::MaxBodyLimit(std::string_view method, std::string_view path) const {
  Match m = Find(method, path);
  if (!m.found) {
    // A path that is only redirected keeps its route's limit; one that no route takes reads no body.
    const std::string other = RedirectTarget(method, path);
    if (other.empty()) return kSmallBodyLimit;
    m = Find(method, other);
  }
  // A limit of 0 stands for "none set" and becomes the default here.
  return m.body_limit != 0 ? m.body_limit : kDefaultBodyLimit;
}

std::optional<int64_t> Router::LargeBodyTenant(std::string_view token) const {
  if (!large_body_gate_) return std::nullopt;
  return large_body_gate_(token);
}

// Reads the body just before the handler runs, so the stages ahead of it can refuse a request
// without taking its body in.
HandlerFunc BodyStage(BodyLimit limit) {
  return [limit = std::move(limit)](Context& c) {
    // A route's smaller limit holds for everyone, a larger one only for a verified caller.
    if (limit.bytes != 0 && limit.bytes < c.BodyLimitBytes()) c.GrantBodyLimit(limit.bytes);
    if (limit.bytes > c.BodyLimitBytes() && c.Verified()) c.GrantBodyLimit(limit.bytes);
    switch (c.ReadBody()) {
      case BodyStatus::kOK:
        // Even a body that was read whole is refused here if its share is not granted; the handler
        // then does not run.
        if (!c.TakeBodyShare(limit.bytes)) {
          // Enough large bodies are being acted on, or waiting for their turn, already.
          c.SetHeader("Retry-After", "5");
          c.Fail(core::Error::Unavailable("the budget of large bodies is taken"));
          break;
        }
        c.Next();
        return;
      case BodyStatus::kTooLarge:
        // The rest of the body is never read: the connection ends with this answer.
        c.SetHeader("Connection", "close");
        // The route's own code is used only if its own limit was in force. An unverified caller
        // held to a smaller limit gets the plain 413 instead.
        if (limit.code != 0 && c.BodyLimitBytes() == limit.bytes) {
          c.FailWithCode(limit.code, limit.message);
        } else {
          c.FailWithStatus(413, 413, "请求体过大");
        }
        break;
      case BodyStatus::kTimeout:
        c.SetHeader("Connection", "close");
        c.FailWithStatus(408, 408, "请求超时");
        break;
      case BodyStatus::kBad:
        c.SetHeader("Connection", "close");
        c.Fail(errcode::ErrBadRequest);
        break;
      case BodyStatus::kBusy:
        // No room to keep the body for now: the client may send it again later.
        c.SetHeader("Connection", "close");
        c.SetHeader("Retry-After", std::to_string(kBusyRetryAfterSeconds));
        c.Fail(core::Error::Unavailable("no room to keep the request body"));
        break;
    }
    // Each refusal above breaks to this point; only an accepted body has returned earlier.
    c.Abort();
  };
}

void Router::Serve(const httplib::Request& req, httplib::Response& res, BodySource* body,
                   AnswerObserver observe) const {
  Context c(req, res, body);
  // The request records the handler binds are noted only for an observer (a thread serves one request
  // at a time).
  std::vector<core::Json> bound;
  // The guard clears the thread's pointer on every way out. It is declared after bound and so is
  // destroyed first, which keeps t_bound from pointing at a dead list.
  struct Noting {
    explicit Noting(std::vector<core::Json>* b) { t_bound = b; }
    ~Noting() { t_bound = nullptr; }
  } noting(observe ? &bound : nullptr);
  try {
    Match m = Find(c.Method(), c.Path());
    if (m.found) {
      // The global stages run for all three outcomes, so redirects and unknown paths pass through
      // them too.
      c.Begin(&global_, m.chain, std::move(m.pattern), std::move(m.params));
    } else if (!RedirectTarget(c.Method(), c.Path()).empty()) {
      c.Begin(&global_, &redirect_, "", {});
    } else {
      c.Begin(&global_, &fallback_, "", {});
    }
  } catch (const std::exception& e) {
    // Only reached when no recovery stage is installed (or it failed itself).
    log::Error("unhandled exception in request",
               {{"error", e.what()}, {"path", c.Path()}, {"method", c.Method()}});
    c.FailWithCode(500, "服务器内部错误");
  } catch (...) {
    log::Error("unhandled exception in request", {{"path", c.Path()}, {"method", c.Method()}});
    c.FailWithCode(500, "服务器内部错误");
  }
  if (observe) {
    const std::string content_type = res.get_header_value("Content-Type");
    // The observer runs after the chain and outside the try block. It gets a pointer to a local
    // list, so it must copy the schemas it wants to keep.
    observe({c.Method(), req.path, c.RoutePattern(), c.StatusCode(), content_type, res.body, c.BodyIfRead(), &bound});
  }
}

std::vector<std::string> Router::Routes() const { return route_list_; }

// The child starts from a copy of the parent's chain, name and body limit; a stage added to the
// parent afterwards does not reach it.
RouteGroup RouteGroup::Group(std::string_view relative, HandlerChain stages) const {
  HandlerChain chain = chain_;
  for (auto& s : stages) chain.push_back(std::move(s));
  RouteGroup group(router_, JoinPaths(prefix_, relative), std::move(chain));
  group.name_ = name_;
  group.body_ = body_;
  return group;
}

// Affects only routes and groups made after this call, since both copy the chain as it stands.
RouteGroup& RouteGroup::Use(HandlerFunc stage) {
  chain_.push_back(std::move(stage));
  return *this;
}

// Fixes the order of a route's chain: group stages, permission gate, route stages, body, handler.
// The gate comes after the group's stages so that a token check among them has already filled in
// the user, and before the body so that a user without the permission is refused before it is
// read.
void RouteGroup::Handle(std::string_view method, std::string_view path, HandlerChain route_stages,
                        HandlerFunc handler, std::string_view perm, BodyLimit body) {
  HandlerChain chain = chain_;
  if (!perm.empty()) chain.push_back(router_->MakePermissionGate(perm));
  for (auto& s : route_stages) chain.push_back(std::move(s));
  // A route that names no limit takes the group's, together with its refusal code and message.
  if (body.bytes == 0) body = body_;
  const size_t own_limit = body.bytes;
  chain.push_back(BodyStage(std::move(body)));
  chain.push_back(std::move(handler));
  router_->Handle(method, JoinPaths(prefix_, path), std::move(chain), own_limit);
  // Router::Handle has just appended this route's entry, so back() is the right one; registering
  // routes from two threads at once would break that.
  RouteEntry& info = router_->table_.back();
  info.group = name_;
  info.permission = std::string(perm);
}

// This and the other verb helpers pass no route stages and leave the body limit to the default
// argument; a route that needs either calls Handle directly.
void RouteGroup::GET(std::string_view path, HandlerFunc handler, std::string_view perm) {
  Handle("GET", path, {}, std::move(handler), perm);
}
void RouteGroup::POST(std::string_view path, HandlerFunc handler, std::string_view perm) {
  Handle("POST", path, {}, std::move(handler), perm);
}
void RouteGroup::PUT(std::string_view path, HandlerFunc handler, std::string_view perm) {
  Handle("PUT", path, {}, std::move(handler), perm);
}
void RouteGroup::DELETE(std::string_view path, HandlerFunc handler, std::string_view perm) {
  Handle("DELETE", path, {}, std::move(handler), perm);
}
void RouteGroup::PATCH(std::string_view path, HandlerFunc handler, std::string_view perm) {
  Handle("PATCH", path, {}, std::move(handler), perm);
}
void RouteGroup::HEAD(std::string_view path, HandlerFunc handler, std::string_view perm) {
  Handle("HEAD", path, {}, std::move(handler), perm);
}
void RouteGroup::OPTIONS(std::string_view path, HandlerFunc handler, std::string_view perm) {
  Handle("OPTIONS", path, {}, std::move(handler), perm);
}

}  // namespace norla::http
