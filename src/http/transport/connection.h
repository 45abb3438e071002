#pragma once

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/server.h"

// One client connection of the transport and the socket as the library's parser reads and writes it.
// Only the transport's own files include this header (it brings in cpp-httplib).
namespace norla::http::transport {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

constexpr size_t kReadChunk = 16 * 1024;

// One client connection. A worker owns it while serving a request, the poller while it waits.
struct Conn {
  int fd = -1;
  std::string buf;  // bytes read from the socket and not yet parsed
  size_t pos = 0;
  TimePoint deadline = TimePoint::max();
  bool head_started = false;  // some of the next request has arrived
  bool lingering = false;     // answered; dropping what the client still sends before closing
  bool timed_out = false;
  size_t served = 0;
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  size_t Buffered() const { return buf.size() - pos; }
  void Compact() {
    if (pos == 0) return;
    buf.erase(0, pos);
    pos = 0;
  }
  void ReleaseBuffer() {
    if (Buffered() == 0) {
      std::string().swap(buf);
      pos = 0;
    }
  }
};

inline TimePoint After(std::chrono::milliseconds d) { return SteadyClock::now() + d; }

// How long a transfer of `bytes` may take at the settings' slowest acceptable rate.
std::chrono::milliseconds TransferAllowance(const ServerSettings& s, uint64_t bytes);

// What the transport learns of one request while the parser and the router handle it.
struct Exchange {
  Conn* conn = nullptr;
  bool dispatched = false;  // the request reached the router
  int64_t declared = 0;     // body length: 0 none, -1 chunked
  bool bad_length = false;
  bool body_done = false;
  bool close = false;
  size_t bytes = 0;      // body and answer sizes, to decide whether to trim the heap
  std::string streamed;  // "METHOD path" of an answer sent from a content provider, else empty
  // The request's path while the library routes it (Server sets it aside and hands it back).
  std::string path;
  bool path_aside = false;
};
// The exchange the calling worker is serving; null outside one (the router's handler then keeps its
// own).
extern thread_local Exchange* t_exchange;

// The socket as the parser sees it: buffered reads and writes that wait no longer than the idle
// time-out and never past the connection's deadline. Each call first tries the socket without
// waiting (it is usually ready: the request has arrived, the send buffer has room) and waits only
// when it is not. Small writes are gathered and go out together (an answer's head and body in one
// segment) before the next read, once enough has gathered, or at Flush.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(Conn& c, const ServerSettings& s) : c_(c), s_(s) {}

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;

  // Sends what was gathered; false when the client cannot take it in time.
  bool Flush();

  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return c_.fd; }

 private:
  // Writes up to this size are gathered rather than sent at once.
  static constexpr size_t kWriteGather = 16 * 1024;

  // A deadline already passed ends the transfer, whether or not the socket is ready.
  bool Expired() const;
  ssize_t Recv(char* ptr, size_t size);
  ssize_t Send(const char* ptr, size_t size);
  bool Wait(short events, std::chrono::milliseconds idle) const;

  Conn& c_;
  const ServerSettings& s_;
  std::string out_;
};

}  // namespace norla::http::transport
