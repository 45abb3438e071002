// The API of the desktop program over HTTP on loopback keep-alive, with the whole chain: sign-in (bounded
// by bcrypt at cost 10 by design), an authenticated read (the figure to keep low: token check, tenant
// scope, permission cache), and creating plus auditing a two-line purchase receipt.
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include "core/config.h"
#include "core/json.h"
#include "db/db.h"
#include "db/migrate.h"
#include "http/router.h"
#include "http/server.h"
#include "http/setup.h"
#include "repo/repos.h"
#include "service/auth/service.h"

namespace {

namespace fs = std::filesystem;
using norla::core::Json;

// One program's worth of API over a fresh database in a temporary folder.
class ApiFixture {
 public:
  // The steps build on one another: the database is opened and migrated before the repositories,
  // the server must be listening before the client has a port to use, and Call needs the client
  // for the sign-in and the product at the end.
  ApiFixture() {
    std::string tmpl = (fs::temp_directory_path() / "norla-bench-api-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer; the pointer it
    // returns points into tmpl, and dir_ takes a copy that outlives it.
    dir_ = ::mkdtemp(tmpl.data());
    norla::db::DbSettings s;
    s.sqlite_path = dir_;
    db_ = std::shared_ptr<norla::db::Database>(std::move(norla::db::Database::Open(s)).value());
    (void)norla::db::RunMigrations(*db_);
    repos_ = std::move(norla::repo::NewRepos("sqlite", db_)).value();
    norla::core::Config cfg;
    cfg.app.mode = "standalone";
    cfg.jwt.secret = "bench-secret";
    cfg.jwt.access_expire = std::chrono::hours(1);
    cfg.jwt.refresh_expire = std::chrono::hours(24);
    auth_ = norla::service::auth::Service::New(cfg, repos_);
    norla::http::ServerOptions opts = norla::http::ServerOptions::FromConfig(cfg);
    // About 1.07 billion requests a minute, so that the tight benchmark loops don't run into the
    // limiter.
    opts.rate_limit_per_minute = 1 << 30;
    setup_ = norla::http::Setup(opts, repos_, auth_, "bench");
    server_ = std::make_unique<norla::http::Server>(*setup_.router);
    // Port 0 lets the system pick a free port; the client connects to the one Start reports.
    port_ = *server_->Start("127.0.0.1", 0);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // One connection serves the whole run, which keeps TCP handshakes out of the timings.
    client_->set_keep_alive(true);
    client_->set_tcp_nodelay(true);
    // token_ is still empty here, so this request carries no Authorization header; the later ones
    // do.
    token_ = Call("POST", "/api/v1/auth/login", {{"username", "admin"}, {"password", "admin123"}})["access_token"];
    product_id_ = Call("POST", "/api/v1/products", {{"product_name", "基准商品"}})["id"];
  }
  ~ApiFixture() {
    // The server stops before what its handlers use is torn down, and the folder goes last, once
    // the database in it is closed.
    server_->Stop();
    setup_.cleanup();
    db_->Close();
    fs::remove_all(dir_);
  }

  // The answer's data, or null when the call failed.
  Json Call(const char* method, const std::string& path, const Json& body = nullptr) {
    httplib::Headers h;
    if (!token_.empty()) h.emplace("Authorization", "Bearer " + token_);
    httplib::Result r = std::string(method) == "GET" ? client_->Get(path.c_str(), h)
                                                     : client_->Post(path.c_str(), h, body.dump(), "application/json");
    if (!r || r->status != 200) return nullptr;
    // With exceptions off, a malformed body gives a discarded value, tested on the next line.
    Json j = Json::parse(r->body, nullptr, false);
    // A body without a code counts as -1 and so as a failure.
    if (j.is_discarded() || j.value("code", -1) != 0) return nullptr;
    // Success without data becomes an empty object, because the callers read null as failure.
    return j.contains("data") ? j["data"] : Json::object();
  }

  const std::string& product_id() const { return product_id_; }

 private:
  std::string dir_;
  std::shared_ptr<norla::db::Database> db_;
  norla::repo::Repos repos_;
  std::shared_ptr<norla::service::auth::Service> auth_;
  norla::http::SetupResult setup_;
  std::unique_ptr<norla::http::Server> server_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
  std::string token_;
  std::string product_id_;
};

void BM_ApiSignIn(benchmark::State& state) {
  ApiFixture api;
  for (auto _ : state) {
    if (api.Call("POST", "/api/v1/auth/login", {{"username", "admin"}, {"password", "admin123"}}).is_null()) {
      state.SkipWithError("sign-in failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Real time, because the work runs on server threads whose CPU time the benchmark thread doesn't
// show.
BENCHMARK(BM_ApiSignIn)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ApiAuthenticatedRead(benchmark::State& state) {
  ApiFixture api;
  for (auto _ : state) {
    if (api.Call("GET", "/api/v1/auth/profile").is_null()) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApiAuthenticatedRead)->UseRealTime();

void BM_ApiCreateAndAuditReceipt(benchmark::State& state) {
  ApiFixture api;
  // Built once outside the timing; the lines come to 2 x 3 + 1 x 4 = 10.
  const Json body = {{"doc_type", "CR"},
                     {"status", 1},
                     {"warehouse_id", "1"},
                     {"lines",
                      {{{"product_id", api.product_id()}, {"qty", 2}, {"price", 3}, {"cost_price", 3}},
                       {{"product_id", api.product_id()}, {"qty", 1}, {"price", 4}, {"cost_price", 4}}}}};
  for (auto _ : state) {
    Json doc = api.Call("POST", "/api/v1/documents", body);
    // The audit needs the number the create call answered with, so one iteration is two requests
    // in sequence.
    if (doc.is_null() || api.Call("POST", "/api/v1/documents/" + doc.value("doc_no", "") + "/audit", Json::object()).is_null()) {
      state.SkipWithError("create or audit failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApiCreateAndAuditReceipt)->UseRealTime();

}  // namespace
