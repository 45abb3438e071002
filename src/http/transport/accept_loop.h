#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>

#include "http/router.h"
#include "http/server.h"

// The connections' loop: accepted sockets wait in one poller thread until a whole request, head and
// body, is there, and a pool of workers serves the requests. Only the transport's own files include this header
// (it brings in cpp-httplib).
namespace norla::http::transport {

class Hub;

// The library's server with our connection handling in place of its own.
class Transport : public httplib::Server {
 public:
  bool ProcessOne(httplib::Stream& strm, bool close_connection, bool& connection_closed) {
    return process_request(strm, close_connection, connection_closed, nullptr);
  }
  std::atomic<Hub*> hub{nullptr};
  // The routes, whose body limits the poller holds a request to before it reads the body.
  const Router* router = nullptr;

 private:
  bool process_and_close_socket(socket_t sock) override;
};

// The task queue for the library's accept loop (its new_task_queue): it starts the poller and
// `workers` worker threads, which serve `svr`'s requests under `settings` until it is shut down.
httplib::TaskQueue* NewHub(Transport& svr, const ServerSettings& settings, size_t workers);

}  // namespace norla::http::transport
