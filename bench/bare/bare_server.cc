// The yardstick of bench/compare.py: a bare cpp-httplib server answering GET /health with a small JSON
// body, with TCP_NODELAY and as many workers as the real program, and nothing else (no routing tree,
// middleware, envelope or database). Prints its port on the first line of its output and serves until
// it receives SIGTERM or SIGINT.
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace {

httplib::Server* g_server = nullptr;

void OnSignal(int) {
  if (g_server) g_server->stop();
}

}  // namespace

int main() {
  httplib::Server svr;
  g_server = &svr;
  const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  const size_t workers = std::clamp<size_t>(cores * 4, 8, 64);  // the real program's default pool
  svr.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(10000);
  svr.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok","version":"dev"})", "application/json; charset=utf-8");
  });
  const int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  svr.listen_after_bind();
  return 0;
}
