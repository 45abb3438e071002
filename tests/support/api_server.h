#pragma once

// An in-process API server for HTTP-level tests: a temporary SQLite database at the current schema,
// the repository set over it, and a router with the tenant group of /api/v1 served on 127.0.0.1 at a
// free port. Areas register their routes on tenant() before Start().
//
//   norla::testing::ApiServer api;                       // standalone: every tenant route runs on tenant 1
//   norla::http::handler::RegisterMasterDataRoutes(api.tenant(), api.repos());
//   api.Start();
//   std::string token = api.SignIn(1, 100, {"GoodsView", "GoodsManage"});
//   auto r = api.Post("/api/v1/products", R"({"product_name":"x"})", token);
//
// Sign-in is a stand-in until the tenant token check can be assembled here: SignIn() hands out an
// opaque bearer token for a (tenant, user) with a set of permission codes; the tenant chain accepts
// only such tokens (10002 otherwise), puts tenant_id and user_id into the context, forces tenant 1 in
// standalone mode, and each route's permission gate answers 30003 for a code the user lacks.

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "http/context.h"
#include "http/middleware/recovery.h"
#include "http/router.h"
#include "http/server.h"
#include "repo/repos.h"
#include "temp_db.h"

namespace norla::testing {

class ApiServer {
 public:
  explicit ApiServer(std::string mode = "standalone") : mode_(std::move(mode)), router_(std::make_unique<http::Router>()) {
    auto repos = repo::NewRepos("sqlite", db_.db());
    if (!repos.ok()) throw std::runtime_error("repos: " + repos.error().Text());
    repos_ = std::move(repos).value();

    router_->Use(http::Recovery());
    router_->SetPermissionGate([this](std::string_view code) -> http::HandlerFunc {
      std::string want(code);
      return [this, want](http::Context& c) {
        if (!Holds(c.UserID(), want)) return c.AbortWithError(errcode::ErrPermissionDenied);
        c.Next();
      };
    });
    const bool standalone = mode_ == "standalone";
    tenant_ = std::make_unique<http::RouteGroup>(router_->Group(
        "/api/v1", {[this](http::Context& c) {
                      auto session = Lookup(BearerToken(c));
                      if (!session) return c.AbortWithError(errcode::ErrUnauthorized);
                      c.SetUserID(session->user_id);
                      c.SetTenantID(session->tenant_id);
                      c.Next();
                    },
                    [standalone](http::Context& c) {
                      if (standalone) c.SetTenantID(1);
                      c.Next();
                    }}));
  }

  ~ApiServer() {
    if (server_) server_->Stop();
  }

  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  repo::Repos& repos() { return repos_; }
  db::Database& db() { return *db_; }
  http::Router& router() { return *router_; }
  http::RouteGroup& tenant() { return *tenant_; }

  void Start() {
    server_ = std::make_unique<http::Server>(*router_);
    auto port = server_->Start("127.0.0.1", 0);
    if (!port.ok()) throw std::runtime_error("start server: " + port.error().Text());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
  }

  // A bearer token of `user_id` in `tenant_id` holding `perms`.
  std::string SignIn(int64_t tenant_id, int64_t user_id, std::set<std::string> perms) {
    std::lock_guard lock(mu_);
    std::string token = "test-token-" + std::to_string(++token_seq_);
    sessions_[token] = Session{tenant_id, user_id};
    perms_[user_id] = std::move(perms);
    return token;
  }

  struct Reply {
    int status = 0;
    core::Json body;  // null when the answer was not JSON
    int code() const { return body.is_object() && body.contains("code") ? body["code"].get<int>() : -1; }
    const core::Json& data() const {
      static const core::Json none;
      return body.is_object() && body.contains("data") ? body["data"] : none;
    }
    std::string message() const { return body.is_object() ? body.value("message", std::string()) : std::string(); }
  };

  Reply Get(const std::string& path, const std::string& token) { return Send("GET", path, "", token); }
  // The body sent as it is (malformed bodies, empty bodies).
  Reply PostRaw(const std::string& path, const std::string& body, const std::string& token) {
    return Send("POST", path, body, token);
  }
  Reply PutRaw(const std::string& path, const std::string& body, const std::string& token) {
    return Send("PUT", path, body, token);
  }
  Reply Delete(const std::string& path, const std::string& token) { return Send("DELETE", path, "", token); }
  Reply Post(const std::string& path, const core::Json& body, const std::string& token) {
    return Send("POST", path, body.dump(), token);
  }
  Reply Put(const std::string& path, const core::Json& body, const std::string& token) {
    return Send("PUT", path, body.dump(), token);
  }

  Reply Send(const std::string& method, const std::string& path, const std::string& body, const std::string& token) {
    if (!client_) throw std::logic_error("ApiServer::Start() was not called");
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    auto send = [&]() -> httplib::Result {
      if (method == "GET") return client_->Get(path, headers);
      if (method == "POST") return client_->Post(path, headers, body, "application/json");
      if (method == "PUT") return client_->Put(path, headers, body, "application/json");
      if (method == "DELETE") return client_->Delete(path, headers, body, "application/json");
      throw std::logic_error("unsupported method " + method);
    };
    httplib::Result r = send();
    if (!r) throw std::runtime_error(method + " " + path + ": no answer");
    Reply out;
    out.status = r->status;
    out.body = core::Json::parse(r->body, nullptr, false);
    if (out.body.is_discarded()) out.body = nullptr;
    return out;
  }

 private:
  struct Session {
    int64_t tenant_id = 0;
    int64_t user_id = 0;
  };

  static std::string BearerToken(const http::Context& c) {
    std::string h = c.Header("Authorization");
    return h.rfind("Bearer ", 0) == 0 ? h.substr(7) : std::string();
  }

  std::optional<Session> Lookup(const std::string& token) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
  }

  bool Holds(int64_t user_id, const std::string& code) {
    std::lock_guard lock(mu_);
    auto it = perms_.find(user_id);
    return it != perms_.end() && it->second.count(code) > 0;
  }

  std::string mode_;
  TempDb db_;
  repo::Repos repos_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::RouteGroup> tenant_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<httplib::Client> client_;

  std::mutex mu_;
  int64_t token_seq_ = 0;
  std::map<std::string, Session> sessions_;
  std::map<int64_t, std::set<std::string>> perms_;
};

}  // namespace norla::testing
