#include "http/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "core/logger.h"
#include "core/response.h"
#include "http/body_budget.h"
#include "http/transport/accept_loop.h"
#include "http/transport/answer_encoding.h"
#include "http/transport/connection.h"
#include "http/transport/request_reading.h"

namespace norla::http {

size_t DefaultWorkerCount() {
  const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  return std::clamp<size_t>(cores * 4, 8, 64);
}

namespace {

using transport::Exchange;
using transport::TimePoint;

std::atomic<AnswerObserver> g_answer_observer{nullptr};

}  // namespace

void SetAnswerObserver(AnswerObserver observer) {
  g_answer_observer.store(observer, std::memory_order_release);
}

struct Server::Impl {
  transport::Transport svr;
  ServerSettings settings;
  size_t workers = 0;
  int listen_fd = -1;  // the socket the library last made to bind to
};

Server::Server(const Router& router, ServerSettings settings)
    : impl_(std::make_unique<Impl>()), router_(router) {
  LimitHeapRetention();
  impl_->settings = std::move(settings);
  if (impl_->settings.temp_dir.empty()) impl_->settings.temp_dir = DefaultTempDir();
  impl_->workers = impl_->settings.threads == 0 ? DefaultWorkerCount() : impl_->settings.threads;
  auto& svr = impl_->svr;
  const ServerSettings& s = impl_->settings;
  svr.router = &router_;
  svr.new_task_queue = [this] { return transport::NewHub(impl_->svr, impl_->settings, impl_->workers); };
  svr.set_tcp_nodelay(true);
  // The library's own options, and the socket remembered: Bind widens its accept queue.
  svr.set_socket_options([impl = impl_.get()](socket_t sock) {
    httplib::default_socket_options(sock);
    impl->listen_fd = sock;
  });
  // Limits are the routes' (BodyStage); the library never reads a body on its own.
  svr.set_payload_max_length(std::numeric_limits<size_t>::max());
  svr.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(s.read_timeout));
  svr.set_write_timeout(std::chrono::duration_cast<std::chrono::seconds>(s.write_timeout));
  svr.set_keep_alive_timeout(
      std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(s.keep_alive_timeout).count()));
  svr.set_keep_alive_max_count(s.keep_alive_max_requests);

  auto dispatch = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader* reader) {
    Exchange fallback;
    Exchange* ex = transport::t_exchange ? transport::t_exchange : &fallback;
    if (ex->path_aside) {
      const_cast<httplib::Request&>(req).path = std::move(ex->path);
      ex->path_aside = false;
    }
    ex->dispatched = true;
    ex->declared = transport::DeclaredLength(req, ex->bad_length);
    transport::ReaderBodySource body(req, reader, *ex, impl_->settings);
    router_.Serve(req, res, &body, g_answer_observer.load(std::memory_order_acquire));
    if (transport::Conn* conn = ex->conn) {
      // The route is done with the body: its file and its room go before the answer does, so that a
      // client that has its answer finds the room free. A body the route left unread goes with them
      // (the connection then ends).
      conn->DropSpool();
      conn->ReleaseSpool();
      // A body refused unread ends the connection: the client is told so.
      if ((conn->body_refused || conn->body_busy) && res.get_header_value("Connection") != "close")
        res.set_header("Connection", "close");
    }
    // The library is about to pick the answer's encoding from the request (the request object is the
    // library's own, made for this exchange, so adjusting it here is safe).
    transport::ChooseEncoding(const_cast<httplib::Request&>(req), res);
    if (res.get_header_value("Connection") == "close") ex->close = true;
    const size_t out = res.body.size() + res.content_length_;
    ex->bytes += out;
    if (ex->conn == nullptr) return;
    if (res.content_provider_) {
      // A streamed answer (an export made page by page, a file) may take as long as it needs while it
      // keeps going: only a client that takes nothing for the idle time (write_timeout) ends it.
      ex->conn->deadline = TimePoint::max();
      ex->streamed = req.method + " " + req.path;
    } else {
      ex->conn->deadline = transport::After(transport::TransferAllowance(impl_->settings, out));
    }
  };
  httplib::Server::Handler plain = [dispatch](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res, nullptr);
  };
  httplib::Server::HandlerWithContentReader reading =
      [dispatch](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        dispatch(req, res, &reader);
      };
  // The library matches each handler's pattern against the path with std::regex, whose matcher
  // recurses once per character: a path of thousands of characters (the request line may hold 8 KiB)
  // took megabytes of a worker's stack, and those pages stay resident for the worker's life, so every
  // worker that once served such a path kept them (64 workers, hundreds of MB). The router does the
  // routing; the library sees the path "/" and the dispatch above hands the real one back. The request
  // object is the library's own, made for this exchange, so adjusting it here is safe.
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    if (Exchange* ex = transport::t_exchange) {
      auto& r = const_cast<httplib::Request&>(req);
      ex->path = std::move(r.path);
      ex->path_aside = true;
      r.path = "/";
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const std::string all = ".*";
  svr.Get(all, plain);
  svr.Options(all, plain);
  svr.Post(all, reading);
  svr.Put(all, reading);
  svr.Patch(all, reading);
  svr.Delete(all, reading);
  // A client that asks first (Expect: 100-continue) learns of an oversized body before sending it.
  svr.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    bool bad = false;
    const int64_t declared = transport::DeclaredLength(req, bad);
    const Exchange* ex = transport::t_exchange;
    if (ex != nullptr && ex->conn != nullptr && ex->conn->body_busy) {
      res.status = 503;
      res.set_header("Retry-After", std::to_string(kBusyRetryAfterSeconds));
      res.set_content(core::RenderEnvelope(errcode::kInternal, "服务暂不可用，请稍后重试", nullptr, {}),
                      kJSONContentType);
      return 503;
    }
    if ((declared > 0 && static_cast<uint64_t>(declared) > router_.MaxBodyLimit(req.method, req.path)) ||
        (ex != nullptr && ex->conn != nullptr && ex->conn->body_refused)) {
      res.status = 413;
      res.set_content(core::RenderEnvelope(413, "请求体过大", nullptr, {}), kJSONContentType);
      return 413;
    }
    return 100;
  });
}

Server::~Server() { Stop(); }

size_t Server::worker_count() const { return impl_->workers; }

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
  // The library listens with a queue of 5 connections not yet accepted: a burst of new connections
  // (a shop's tills reconnecting, a proxy opening hundreds) overflowed it, and every connection past
  // it waited for its client to retry the handshake (1 s, 3 s, 7 s ...), a few a second accepted. The
  // system's limit instead (net.core.somaxconn).
  if (impl_->listen_fd >= 0 && ::listen(impl_->listen_fd, SOMAXCONN) != 0)
    log::Warn("http: the accept queue could not be widened", {{"addr", host + ":" + std::to_string(bound)}});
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
