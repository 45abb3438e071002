#include "http/server.h"

#include <httplib.h>

#include "core/logger.h"

namespace norla::http {

struct Server::Impl {
  httplib::Server svr;
};

Server::Server(const Router& router, ServerSettings settings) : impl_(std::make_unique<Impl>()), router_(router) {
  auto& svr = impl_->svr;
  const size_t threads = settings.threads == 0 ? 1 : settings.threads;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr.set_tcp_nodelay(true);
  svr.set_payload_max_length(settings.payload_max_bytes);
  svr.set_read_timeout(settings.read_timeout);
  svr.set_write_timeout(settings.write_timeout);
  svr.set_keep_alive_timeout(settings.keep_alive_timeout.count());
  svr.set_keep_alive_max_count(settings.keep_alive_max_requests);
  // Dispatch happens in the handlers (not in the pre-routing hook), so bodies are read first.
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { router_.Serve(req, res); };
  const std::string all = ".*";
  svr.Get(all, dispatch);
  svr.Post(all, dispatch);
  svr.Put(all, dispatch);
  svr.Patch(all, dispatch);
  svr.Delete(all, dispatch);
  svr.Options(all, dispatch);
}

Server::~Server() { Stop(); }

core::Result<int> Server::Bind(const std::string& host, int port) {
  int bound = 0;
  if (port == 0) {
    bound = impl_->svr.bind_to_any_port(host);
    if (bound <= 0) return core::Error::Internal("listen on " + host + ":0 failed");
  } else {
    if (!impl_->svr.bind_to_port(host, port)) {
      return core::Error::Internal("listen on " + host + ":" + std::to_string(port) + " failed");
    }
    bound = port;
  }
  host_ = host;
  port_ = bound;
  router_.local()->Set(host, bound);
  return bound;
}

bool Server::Serve() { return impl_->svr.listen_after_bind(); }

core::Result<int> Server::Start(const std::string& host, int port) {
  NORLA_ASSIGN_OR_RETURN(int bound, Bind(host, port));
  thread_ = std::thread([this] {
    if (!Serve()) log::Error("local HTTP server error", {{"addr", URL()}});
  });
  // stop() is a no-op until the accept loop runs; wait for it so that Stop() always ends the thread.
  for (int i = 0; i < 5000 && !impl_->svr.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

void Server::Stop() {
  if (thread_.joinable()) {
    impl_->svr.stop();
    thread_.join();
  } else {
    impl_->svr.stop();
  }
}

std::string Server::URL() const { return "http://" + host_ + ":" + std::to_string(port_); }

}  // namespace norla::http
