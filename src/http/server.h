#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "core/result.h"
#include "http/router.h"

namespace norla::http {

struct ServerSettings {
  // Each keep-alive connection holds one worker while it is open, so the pool is sized for many of
  // them rather than for the number of cores.
  size_t threads = 128;
  // Multipart uploads (release packages, backups) are held in memory up to this size.
  size_t payload_max_bytes = size_t{256} << 20;
  std::chrono::seconds read_timeout{30};
  std::chrono::seconds write_timeout{60};
  std::chrono::seconds keep_alive_timeout{5};
  size_t keep_alive_max_requests = 10000;
};

// The transport: one catch-all handler per method on the HTTP library's server, each dispatching into
// the Router. The router must outlive the server.
class Server {
 public:
  explicit Server(const Router& router, ServerSettings settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (0 picks a free port) and returns the bound port; also tells the router's local
  // endpoint, which the loopback checks compare requests with.
  core::Result<int> Bind(const std::string& host, int port);
  // Serves on the bound socket until Stop(); false when it ended on an error.
  bool Serve();
  // Bind and serve on a background thread; returns the bound port once the server accepts.
  core::Result<int> Start(const std::string& host, int port);
  // Stops accepting, finishes the requests in flight and joins the background thread.
  void Stop();

  int port() const { return port_; }
  std::string URL() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  const Router& router_;
  std::string host_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace norla::http
