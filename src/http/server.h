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
  // Workers that run requests; 0 sizes the pool to the machine. A connection holds a worker only while
  // one of its requests is being served: connections whose request head or body is still arriving and
  // idle keep-alive connections wait in one poller thread instead.
  size_t threads = 0;
  // A request head (request line and headers) must have arrived within this time of its first byte (of
  // the connection, for a new one).
  std::chrono::milliseconds head_timeout{10000};
  // An idle keep-alive connection is closed after this time without a new request.
  std::chrono::milliseconds keep_alive_timeout{5000};
  // A body must keep arriving at body_min_rate after a start of body_grace (at any moment, body_grace
  // plus what has come at that rate), or the connection is answered 408 and closed; an answer gets
  // body_grace plus its length at body_min_rate to be taken.
  std::chrono::milliseconds body_grace{10000};
  size_t body_min_rate = size_t{64} << 10;
  // Longest silence while an answer is written (write_timeout; read_timeout is the library's own).
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{30000};
  size_t keep_alive_max_requests = 10000;
  // Where bodies past the spill size are written; empty uses the process's own temporary folder.
  std::string temp_dir;
  // The bytes of request bodies waiting in temporary files at once, in all; one client address may hold
  // half of it. A body that would pass either is refused (503 with Retry-After) before any of it is
  // stored. 0: half the space free in temp_dir when the server starts, at most kAutoSpoolMost.
  uint64_t spool_limit = 0;
  // The connections held at once (each may hold two descriptors: its socket and its body's file).
  // Past it, the connection nearest its own deadline among those idle, lingering or showing no token
  // that verifies is closed to make room for a new one; a little further past it (when none may go),
  // new ones are refused (503). 0: from the process's descriptor limit, leaving room for what else it
  // opens (database, logs, files of the requests).
  size_t max_connections = 0;
  static constexpr uint64_t kAutoSpoolMost = uint64_t{4} << 30;
};

// Installs an observer that every Server calls, on the serving thread, with each answer its router made
// (the API test suites record the answers to hold them against the API description); nullptr, the
// default, removes it.
void SetAnswerObserver(AnswerObserver observer);

// The worker count for `threads` = 0: a few per core, within bounds.
size_t DefaultWorkerCount();

// The transport. cpp-httplib parses heads and bodies; the connections themselves are ours: new and
// keep-alive connections wait in a poller until a whole request, head and body, is there, so slow
// clients hold no worker, and every phase (head, body, answer) runs against a deadline. A body is taken
// in only up to its route's limit, and beyond the small limit of the routes open to anyone only with a
// token that verifies (a caller without one never gets a byte of the disk), so a declared length past
// it is refused at once; the route reads it (after its header checks) under the limit it grants. One
// catch-all handler per method dispatches into the Router, which must outlive the server.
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
  size_t worker_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  const Router& router_;
  std::string host_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace norla::http
