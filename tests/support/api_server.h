#pragma once

// An in-process API server for HTTP-level tests: a temporary SQLite database at the current schema,
// the repository set over it, and a router whose /api/v1 tenant group runs the real tenant chain (token
// check, tenant scope, audit step, then each route's permission gate), served on 127.0.0.1 at a free
// port. Areas register their routes on tenant() before Start().
//
//   norla::testing::ApiServer api;                       // standalone: every tenant route runs on tenant 1
//   norla::http::handler::RegisterMasterDataRoutes(api.tenant(), api.repos());
//   api.Start();
//   std::string token = api.SignIn(1, 100, {"GoodsView", "GoodsManage"});
//   auto r = api.Post("/api/v1/products", Json{{"product_name", "x"}}, token);
//
// SignIn() stores a user of the tenant with one role carrying exactly the given permission codes (the
// tenant row is created, active, when missing) and answers an access token signed for it.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/idgen.h"
#include "core/json.h"
#include "http/context.h"
#include "http/handler/identity_routes.h"
#include "http/middleware/recovery.h"
#include "http/middleware/tenant_chain.h"
#include "http/router.h"
#include "http/server.h"
#include "model/identity.h"
#include "repo/identity_repo.h"
#include "repo/repos.h"
#include "service/auth/service.h"
#include "temp_db.h"

namespace norla::testing {

class ApiServer {
 public:
  // On the engine of the run, or on `driver` ("sqlite" for a desktop program beside a server of the run's
  // engine: on MySQL a process holds one database, which a second server of that engine would share).
  explicit ApiServer(std::string mode = "standalone", const std::string& driver = TestDriver())
      : mode_(std::move(mode)), db_(driver), router_(std::make_unique<http::Router>()) {
    auto repos = repo::NewRepos(db_.db()->driver(), db_.db());
    if (!repos.ok()) throw std::runtime_error("repos: " + repos.error().Text());
    repos_ = std::move(repos).value();

    core::Config cfg;
    cfg.app.mode = mode_;
    cfg.jwt.secret = "api-server-test-secret-" + std::to_string(core::MustNextID());
    cfg.jwt.access_expire = std::chrono::hours(1);
    cfg.jwt.refresh_expire = std::chrono::hours(24);
    auth_ = service::auth::Service::New(cfg, repos_);

    router_->Use(http::Recovery());
    router_->SetPermissionGate(http::PermissionGate(auth_));
    router_->SetLargeBodyGate(http::TokenTenant(auth_));
    tenant_ = std::make_unique<http::RouteGroup>(
        router_->Group("/api/v1", http::handler::TenantRouteChain(auth_, repos_, mode_)));
  }

  ~ApiServer() {
    if (server_) server_->Stop();
  }

  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  repo::Repos& repos() { return repos_; }
  db::Database& db() { return *db_; }
  // The database under the server, for a second server program's handle on it (TempDb::OpenAnother).
  const TempDb& temp_db() const { return db_; }
  http::Router& router() { return *router_; }
  http::RouteGroup& tenant() { return *tenant_; }
  std::shared_ptr<service::auth::Service> auth() { return auth_; }
  int port() const { return server_ ? server_->port() : 0; }

  void Start(http::ServerSettings settings = {}) {
    server_ = std::make_unique<http::Server>(*router_, std::move(settings));
    auto port = server_->Start("127.0.0.1", 0);
    if (!port.ok()) throw std::runtime_error("start server: " + port.error().Text());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
    // A request waits for its answer as long as ctest lets the case run: a large phase or restore on a
    // busy machine outlasts the library's default of 5 s, and a waiting case is not a failed one.
    client_->set_read_timeout(std::chrono::minutes(5));
    client_->set_write_timeout(std::chrono::minutes(5));
  }

  // An access token of `user_id` in `tenant_id` holding every permission there is.
  std::string SignInWithEveryPermission(int64_t tenant_id, int64_t user_id) {
    auto all = repos_.permission->GetAll();
    Check(all, "list permissions");
    std::set<std::string> perms;
    for (const auto& p : *all) perms.insert(p.perm_code);
    return SignIn(tenant_id, user_id, perms);
  }

  // An access token of `user_id` in `tenant_id` holding exactly `perms`; signing in the same user again
  // replaces its permissions.
  std::string SignIn(int64_t tenant_id, int64_t user_id, const std::set<std::string>& perms) {
    std::lock_guard lock(mu_);
    if (!repos_.tenant->GetByID(tenant_id).ok()) {
      model::Tenant t;
      t.id = tenant_id;
      t.tenant_name = "tenant " + std::to_string(tenant_id);
      t.tenant_code = std::to_string(900000 + tenant_id);
      t.status = model::kTenantActive;
      Check(repos_.tenant->Create(t), "create tenant");
    }
    model::User user;
    user.id = user_id;
    user.tenant_id = tenant_id;
    user.username = "user" + std::to_string(user_id);
    user.password = "x";
    if (!repos_.user->GetByID(tenant_id, user_id).ok()) Check(repos_.user->Create(user), "create user");

    auto all = repos_.permission->GetAll();
    Check(all, "list permissions");
    std::vector<int64_t> perm_ids;
    for (const auto& code : perms) {
      if (code.empty()) continue;
      auto it = std::find_if(all->begin(), all->end(), [&](const auto& p) { return p.perm_code == code; });
      if (it == all->end()) throw std::runtime_error("unknown permission code " + code);
      perm_ids.push_back(it->id);
    }
    model::Role role;
    role.id = core::MustNextID();
    role.tenant_id = tenant_id;
    role.role_code = "test_role_" + std::to_string(role.id);
    role.role_name = role.role_code;
    Check(repos_.role->Create(role), "create role");
    Check(repos_.role_perm->AssignPerms(tenant_id, role.id, perm_ids), "assign permissions");
    Check(repos_.user_role->AssignRoles(tenant_id, user_id, {role.id}), "assign role");
    auth_->InvalidatePermCache(user_id);

    auto pair = auth_->GenerateTokenPair(user);
    Check(pair, "sign token");
    return pair->access_token;
  }

  struct Reply {
    int status = 0;
    core::Json body;  // null when the answer was not JSON
    int code() const { return body.is_object() && body.contains("code") ? body["code"].get<int>() : -1; }
    const core::Json& data() const {
      static const core::Json none;
      return body.is_object() && body.contains("data") ? body["data"] : none;
    }
    std::string message() const {
      return body.is_object() ? body.value("message", std::string()) : std::string();
    }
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

  Reply Send(const std::string& method, const std::string& path, const std::string& body,
             const std::string& token) {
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
  template <class R>
  static void Check(const R& r, const char* what) {
    if (!r.ok()) throw std::runtime_error(std::string(what) + ": " + r.error().Text());
  }

  std::string mode_;
  TempDb db_;
  repo::Repos repos_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::RouteGroup> tenant_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<httplib::Client> client_;

  std::shared_ptr<service::auth::Service> auth_;

  std::mutex mu_;
};

}  // namespace norla::testing
