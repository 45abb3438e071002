#pragma once

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/server.h"

// One client connection of the transport and the socket as the library's parser reads and writes it.
// Only the transport's own files include this header (it brings in cpp-httplib).
namespace norla::http::transport {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

constexpr size_t kReadChunk = 16 * 1024;

// Follows the framing of a body (a declared length or chunks) as its raw bytes arrive, without decoding
// it: the parser decodes it in the worker.
class BodyFraming {
 public:
  BodyFraming(bool chunked, uint64_t length) : chunked_(chunked), left_(length), done_(!chunked && length == 0) {}
  // Takes bytes of the body from `data`; returns how many belong to it (fewer once it ended).
  size_t Feed(std::string_view data);
  bool done() const { return done_; }
  bool bad() const { return bad_; }
  uint64_t decoded() const { return decoded_; }

 private:
  enum State { kSize, kData, kDataEnd, kTrailer };
  bool chunked_;
  uint64_t left_;  // bytes of the declared length or of the current chunk still to come
  uint64_t decoded_ = 0;
  State state_ = kSize;
  std::string line_;
  bool done_ = false;
  bool bad_ = false;
};

// The bytes of request bodies held in temporary files at once: in all, and per owner (BodyOwner: the
// tenant of the body's token, else its client address), so that neither the disk nor another owner's
// share of it can be taken by one owner's bodies on their way in. Reserved before a byte is stored
// (from a head that declares its length) and given back when the request is done with its files.
class SpoolBudget {
 public:
  SpoolBudget(uint64_t total, uint64_t per_owner) : total_(total), per_owner_(per_owner) {}
  // False, reserving nothing, when `bytes` more would pass either bound.
  bool Reserve(const std::string& owner, uint64_t bytes);
  void Release(const std::string& owner, uint64_t bytes);
  uint64_t total() const { return total_; }
  uint64_t per_owner() const { return per_owner_; }
  uint64_t used() const;

 private:
  const uint64_t total_, per_owner_;
  mutable std::mutex mu_;
  uint64_t used_ = 0;
  std::unordered_map<std::string, uint64_t> by_owner_;
};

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

  // The request handed to a worker: what of its head and its raw body is still unread. The body lies in
  // buf, then (past kPollerMemBytes) in the spool file; bytes that came after it wait in tail.
  size_t head_left = 0;
  uint64_t body_left = 0;
  bool body_ready = false;    // the whole body has arrived
  bool body_refused = false;  // the body is more than the route takes from this caller: it is never read
  bool body_busy = false;     // the body would pass the spool budget: it is never read (503)
  bool proven = false;        // the request being read carries a token that verifies
  int spool_fd = -1;
  std::string spool_path;  // its name, until a reader takes the file over as the request's body
  std::string tail;

  // What the request's body holds of the spool budget (its file and the copy a reader makes of it),
  // counted against its owner.
  std::shared_ptr<SpoolBudget> budget;
  std::string owner;
  uint64_t spool_reserved = 0;
  uint64_t spool_factor = 1;  // what the body takes on disk per byte received
  // The server's count of open connections, which this one is part of until it is destroyed.
  std::atomic<size_t>* open_count = nullptr;

  // The poller's reading of a body: its framing, the most it may decode to, when it began and the raw
  // bytes so far (the minimum rate is held against them).
  std::unique_ptr<BodyFraming> framing;
  uint64_t body_cap = 0;
  TimePoint body_start;
  uint64_t body_raw = 0;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    DropSpool();
    ReleaseSpool();
    if (fd >= 0) ::close(fd);
    if (open_count != nullptr) open_count->fetch_sub(1);
  }
  size_t Buffered() const { return buf.size() - pos; }
  void Compact() {
    if (pos == 0) return;
    buf.erase(0, pos);
    pos = 0;
  }
  void ReleaseBuffer() {
    if (Buffered() == 0 && tail.empty()) {
      std::string().swap(buf);
      pos = 0;
    }
  }
  void DropSpool() {
    if (spool_fd >= 0) ::close(spool_fd);
    spool_fd = -1;
    if (!spool_path.empty()) ::unlink(spool_path.c_str());
    spool_path.clear();
  }
  // Holds at least `bytes` of the spool budget for this request; false when the budget cannot give them.
  bool ReserveSpool(uint64_t bytes) {
    if (bytes <= spool_reserved) return true;
    if (!budget || !budget->Reserve(owner, bytes - spool_reserved)) return false;
    spool_reserved = bytes;
    return true;
  }
  // Gives the request's share of the budget back, once its files are gone.
  void ReleaseSpool() {
    if (budget && spool_reserved > 0) budget->Release(owner, spool_reserved);
    spool_reserved = 0;
  }
  // Once buf is used up: the next bytes from the spool file, else what came after the body. False
  // when nothing is left but the socket.
  bool Refill();
  // Counts `n` bytes taken from the stream against the head, then the body.
  void Consumed(size_t n) {
    const size_t h = std::min(n, head_left);
    head_left -= h;
    body_left -= std::min<uint64_t>(n - h, body_left);
  }
  // Forgets the request served (its state, not the bytes that follow it).
  void EndRequest() {
    head_left = 0;
    body_left = 0;
    body_ready = body_refused = body_busy = proven = false;
    framing.reset();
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

// The socket as the parser sees it. Reads take what the poller received (the whole request is there
// before a worker serves it) and never wait for the client. Writes wait no longer than the idle
// time-out and never past the connection's deadline: each first tries the socket without waiting (the
// send buffer usually has room) and waits only when it is full. Small writes are gathered and go out together
// (an answer's head and body in one segment) before the next read, once enough has gathered, or at Flush.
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
