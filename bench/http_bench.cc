// GET /health over loopback keep-alive: the assembled router with its global chain against a bare
// server of the same HTTP library, so the cost of our routing and middleware shows as the difference.
#include <httplib.h>

#include <thread>

#include <benchmark/benchmark.h>

#include "http/server.h"
#include "http/setup.h"

namespace {

void RunClient(benchmark::State& state, int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  for (auto _ : state) {
    auto r = client.Get("/health");
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(r->body.size());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NorlaHealth(benchmark::State& state) {
  norla::http::ServerOptions opts;
  opts.mode = "standalone";
  opts.rate_limit_per_minute = 1 << 30;  // the limiter still runs, it just never refuses
  auto setup = norla::http::Setup(opts, "dev");
  norla::http::Server server(*setup.router);
  auto port = server.Start("127.0.0.1", 0);
  if (!port.ok()) {
    state.SkipWithError("listen failed");
    return;
  }
  RunClient(state, *port);
  server.Stop();
  setup.cleanup();
}
BENCHMARK(BM_NorlaHealth)->UseRealTime();

void BM_BareHttplibHealth(benchmark::State& state) {
  httplib::Server svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(128); };
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(10000);
  svr.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok","version":"dev"})", "application/json; charset=utf-8");
  });
  const int port = svr.bind_to_any_port("127.0.0.1");
  std::thread t([&] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  RunClient(state, port);
  svr.stop();
  t.join();
}
BENCHMARK(BM_BareHttplibHealth)->UseRealTime();

}  // namespace
