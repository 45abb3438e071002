#include "http/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/logger.h"
#include "core/response.h"
#include "http/static_files.h"

namespace norla::http {

namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

constexpr size_t kReadChunk = 16 * 1024;
// Request line and headers as the parser accepts them; a head still unfinished at this size is refused.
constexpr size_t kMaxHeadBytes = 32 * 1024;
// Bodies up to this size are waited for in the poller as part of the head, so a client trickling a
// small body holds no worker either.
constexpr size_t kPollerBodyBytes = 32 * 1024;
// Unread bodies up to this size are read and dropped to keep the connection; larger ones end it.
constexpr int64_t kDrainBytes = 64 * 1024;
// Requests already buffered on a connection that one worker serves in a row before it yields.
constexpr int kPipelineRun = 16;
// A worker that has answered waits on the same connection for the client's next request, as long as no
// other connection's request waits for a worker, up to this long before handing the connection back to
// the poller: the next request then wakes one thread, the worker, instead of the poller and then a
// worker (two wake-ups, each a wait for a core on a busy machine, and every connection's wake-up going
// through the one poller thread). A request queued meanwhile with no idle worker interrupts one such
// wait: that worker parks its quiet connection and takes the request. A worker that has served
// kKeepServing requests in a row on one connection lets others have their turn when any are queued.
constexpr auto kNextRequestWait = std::chrono::milliseconds(1000);
constexpr int kKeepServing = 64;
// An exchange that moved this much hands its memory back to the system afterwards.
constexpr size_t kTrimAfterBytes = size_t{1} << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);
// Times after the last request at which a quiet server trims its heap; the second comes after the
// database's pooled readers beyond its minimum have been closed for idleness (30 s).
constexpr std::chrono::seconds kIdleTrimAfter[] = {std::chrono::seconds(2), std::chrono::seconds(35)};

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

TimePoint After(std::chrono::milliseconds d) { return SteadyClock::now() + d; }

// Answers smaller than this go out uncompressed: the bytes saved do not pay for the work.
constexpr size_t kCompressMinBytes = 1024;

// Whether an answer of this type is text worth compressing (JSON, texts, SVG, JavaScript).
bool CompressibleType(const std::string& type) {
  return type.starts_with("application/json") || type.starts_with("text/") ||
         type.starts_with("image/svg+xml") || type.starts_with("application/javascript");
}

// gzip of `in` at a fast level (answers are made per request), or false when zlib fails.
bool GzipFast(const std::string& in, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, 4, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

// Compresses a text answer of kCompressMinBytes or more in gzip when the client accepts it. The
// library itself is kept from encoding anything (the request's Accept-Encoding is dropped): it would
// pick brotli at its slowest level for browsers. Streamed answers (the embedded front-end, files) are
// sent as they are; the front-end's gzip forms are made at build time.
void ChooseEncoding(httplib::Request& req, httplib::Response& res) {
  auto it = req.headers.find("Accept-Encoding");
  if (it == req.headers.end()) return;
  const bool gzip = AcceptsGzip(it->second);
  req.headers.erase("Accept-Encoding");
  if (!gzip || res.body.size() < kCompressMinBytes || res.has_header("Content-Encoding") ||
      res.body.size() > std::numeric_limits<uInt>::max() / 2 ||
      !CompressibleType(res.get_header_value("Content-Type"))) {
    return;
  }
  std::string packed;
  if (!GzipFast(res.body, packed) || packed.size() >= res.body.size()) return;
  res.body.swap(packed);
  res.set_header("Content-Encoding", "gzip");
  res.set_header("Vary", "Accept-Encoding");
}

// How long a transfer of `bytes` may take at the settings' slowest acceptable rate.
std::chrono::milliseconds TransferAllowance(const ServerSettings& s, uint64_t bytes) {
  const uint64_t rate = std::max<uint64_t>(s.body_min_rate, 1);
  const uint64_t ms = bytes / rate * 1000 + (bytes % rate) * 1000 / rate;
  return s.body_grace + std::chrono::milliseconds(std::min<uint64_t>(ms, uint64_t{24} * 3600 * 1000));
}

void AddressText(const sockaddr_storage& ss, std::string& ip, int& port) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    port = ntohs(a->sin6_port);
  }
  ip = host;
}

// The socket as the parser sees it: buffered reads and writes that wait no longer than the idle
// time-out and never past the connection's deadline. Each call first tries the socket without
// waiting (it is usually ready: the request has arrived, the send buffer has room) and waits only
// when it is not. Small writes are gathered and go out together (an answer's head and body in one
// segment) before the next read, once enough has gathered, or at Flush.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(Conn& c, const ServerSettings& s) : c_(c), s_(s) {}

  bool is_readable() const override {
    if (c_.Buffered() > 0) return true;
    if (!const_cast<ConnStream*>(this)->Flush()) return false;
    return Wait(POLLIN, s_.read_timeout);
  }
  bool is_writable() const override { return out_.size() < kWriteGather || Wait(POLLOUT, s_.write_timeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (c_.Buffered() == 0) {
      if (!Flush()) return -1;
      if (size >= kReadChunk) return Recv(ptr, size);  // large body reads skip the buffer
      c_.buf.resize(kReadChunk);
      c_.pos = 0;
      ssize_t n = Recv(c_.buf.data(), kReadChunk);
      c_.buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (n <= 0) return n;
    }
    const size_t n = std::min(size, c_.Buffered());
    std::memcpy(ptr, c_.buf.data() + c_.pos, n);
    c_.pos += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (out_.size() + size <= kWriteGather) {
      out_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!Flush()) return -1;
    return Send(ptr, size);
  }

  // Sends what was gathered; false when the client cannot take it in time.
  bool Flush() {
    size_t done = 0;
    while (done < out_.size()) {
      const ssize_t n = Send(out_.data() + done, out_.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    out_.clear();
    return true;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.remote_ip;
    port = c_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.local_ip;
    port = c_.local_port;
  }
  socket_t socket() const override { return c_.fd; }

 private:
  // Writes up to this size are gathered rather than sent at once.
  static constexpr size_t kWriteGather = 16 * 1024;

  // A deadline already passed ends the transfer, whether or not the socket is ready.
  bool Expired() const {
    if (c_.deadline == TimePoint::max() || SteadyClock::now() < c_.deadline) return false;
    c_.timed_out = true;
    return true;
  }

  ssize_t Recv(char* ptr, size_t size) {
    if (Expired()) return -1;
    for (;;) {
      const ssize_t n = ::recv(c_.fd, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
      if (!Wait(POLLIN, s_.read_timeout)) return -1;
    }
  }

  ssize_t Send(const char* ptr, size_t size) {
    if (Expired()) return -1;
    for (;;) {
      const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
      if (!Wait(POLLOUT, s_.write_timeout)) return -1;
    }
  }

  bool Wait(short events, std::chrono::milliseconds idle) const {
    TimePoint now = SteadyClock::now();
    const TimePoint limit = c_.deadline == TimePoint::max() ? now + idle : std::min(c_.deadline, now + idle);
    while (now < limit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
      pollfd p{c_.fd, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 60000)));
      if (r > 0) return true;  // hang-ups and errors are reported by the recv or send that follows
      if (r < 0 && errno != EINTR) return false;
      now = SteadyClock::now();
    }
    c_.timed_out = true;
    return false;
  }

  Conn& c_;
  const ServerSettings& s_;
  std::string out_;
};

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
};
thread_local Exchange* t_exchange = nullptr;

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// The declared body length of a request: no Content-Length (and no chunked coding) is an empty body.
int64_t DeclaredLength(const httplib::Request& req, bool& bad) {
  // Asked of every request: the names are made once (the library takes them as strings).
  static const std::string kTransferEncoding = "Transfer-Encoding";
  if (req.has_header(kTransferEncoding) &&
      ::strcasecmp(req.get_header_value(kTransferEncoding).c_str(), "chunked") == 0)
    return -1;
  if (!req.has_header("Content-Length")) return 0;
  std::string v = req.get_header_value("Content-Length");
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  size_t lead = v.find_first_not_of(" \t");
  v = lead == std::string::npos ? std::string() : v.substr(lead);
  if (!IsDigits(v) || v.size() > 18) {
    bad = true;
    return 0;
  }
  for (size_t i = 1; i < req.get_header_value_count("Content-Length"); ++i) {
    if (req.get_header_value("Content-Length", i) != req.get_header_value("Content-Length")) bad = true;
  }
  return std::stoll(v);
}

// The head's Content-Length as the poller reads it: -1 when absent, chunked or not a plain number.
int64_t HeadContentLength(std::string_view head) {
  int64_t length = -1;
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    start = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    if (name.size() == 17 && ::strncasecmp(name.data(), "transfer-encoding", 17) == 0) return -1;
    if (name.size() == 14 && ::strncasecmp(name.data(), "content-length", 14) == 0) {
      if (!IsDigits(value) || value.size() > 18) return -1;
      length = std::stoll(std::string(value));
    }
  }
  return length;
}

enum class HeadState { kWaiting, kReady, kTooLarge };

// Whether the bytes hold a whole request head (and, for a small declared body, the body too).
HeadState CheckHead(std::string_view data) {
  // The parser ends the head at a line that is just CRLF.
  size_t end = data.find("\n\r\n");
  if (end == std::string_view::npos) {
    return data.size() >= kMaxHeadBytes ? HeadState::kTooLarge : HeadState::kWaiting;
  }
  const size_t head_len = end + 3;
  const int64_t length = HeadContentLength(data.substr(0, head_len));
  if (length > 0 && static_cast<uint64_t>(length) <= kPollerBodyBytes)
    return data.size() >= head_len + static_cast<size_t>(length) ? HeadState::kReady : HeadState::kWaiting;
  return HeadState::kReady;
}

void SendBestEffort(int fd, std::string_view text) {
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

class Hub;

// The library's server with our connection handling in place of its own.
class Transport : public httplib::Server {
 public:
  bool ProcessOne(httplib::Stream& strm, bool close_connection, bool& connection_closed) {
    return process_request(strm, close_connection, connection_closed, nullptr);
  }
  std::atomic<Hub*> hub{nullptr};

 private:
  bool process_and_close_socket(socket_t sock) override;
};

// The task queue the library hands accepted sockets to: one poller thread holds every connection that
// waits for its next request head, a pool of workers serves the requests.
class Hub final : public httplib::TaskQueue {
 public:
  Hub(Transport& svr, const ServerSettings& settings, size_t workers) : svr_(svr), s_(settings) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    poller_ = std::thread([this] { PollLoop(); });
    for (size_t i = 0; i < workers; ++i) {
      auto& w = waiter_slots_.emplace_back(std::make_unique<Waiter>());
      w->efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      waiters_.push_back(w.get());
    }
    for (size_t i = 0; i < workers; ++i) {
      Waiter* w = waiters_[i];
      workers_.emplace_back([this, w] { WorkLoop(*w); });
    }
    svr_.hub.store(this);
  }

  ~Hub() override {
    shutdown();
    if (ep_ >= 0) ::close(ep_);
    if (wake_ >= 0) ::close(wake_);
    for (auto& w : waiter_slots_)
      if (w->efd >= 0) ::close(w->efd);
  }

  // The accept loop's task runs Transport::process_and_close_socket, which only hands the socket on.
  void enqueue(std::function<void()> fn) override { fn(); }

  void shutdown() override {
    if (shut_) return;
    shut_ = true;
    svr_.hub.store(nullptr);
    stopping_.store(true);
    Wake();
    // Workers waiting on a quiet connection stop waiting (they close it on the way out).
    for (Waiter* w : waiters_) {
      int waiting = Waiter::kWaiting;
      if (w->state.compare_exchange_strong(waiting, Waiter::kInterrupted)) {
        uint64_t one = 1;
        (void)!::write(w->efd, &one, sizeof(one));
      }
    }
    if (poller_.joinable()) poller_.join();
    {
      std::lock_guard lock(jobs_mu_);
      workers_stop_ = true;
    }
    jobs_cv_.notify_all();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
  }

  void Accept(int fd) {
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
      AddressText(ss, c->remote_ip, c->remote_port);
    len = sizeof(ss);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
      AddressText(ss, c->local_ip, c->local_port);
    // A new connection must bring its first request head within the head time.
    c->head_started = true;
    c->deadline = After(s_.head_timeout);
    Park(std::move(c));
  }

 private:
  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
  }

  // Hands a connection to the poller (from any thread).
  void Park(std::unique_ptr<Conn> c) {
    {
      std::lock_guard lock(park_mu_);
      if (stopping_.load()) return;  // closed with c
      parked_.push_back(std::move(c));
    }
    Wake();
  }

  // A worker, as Dispatch sees it while it waits on its connection for the next request (AwaitNext):
  // interruptible through its event descriptor. The waiting worker takes no lock.
  struct Waiter {
    enum State { kBusy, kWaiting, kInterrupted };
    std::atomic<int> state{kBusy};
    int efd = -1;
  };

  void Dispatch(std::unique_ptr<Conn> c) {
    {
      std::lock_guard lock(jobs_mu_);
      jobs_.push_back(std::move(c));
      queued_.store(jobs_.size(), std::memory_order_release);
      if (idle_workers_ == 0) {
        // Every worker is busy or waiting on a quiet connection: one of the waiting gives way.
        for (Waiter* w : waiters_) {
          int waiting = Waiter::kWaiting;
          if (w->state.compare_exchange_strong(waiting, Waiter::kInterrupted)) {
            uint64_t one = 1;
            (void)!::write(w->efd, &one, sizeof(one));
            return;
          }
        }
      }
    }
    jobs_cv_.notify_one();
  }

  void PollLoop() {
    std::unordered_map<int, std::unique_ptr<Conn>> waiting;
    std::vector<char> peek(kMaxHeadBytes + kPollerBodyBytes + 1);
    std::vector<epoll_event> events(256);
    TimePoint next_sweep = After(std::chrono::milliseconds(100));
    TimePoint last_trim = SteadyClock::now();
    TimePoint last_request = last_trim;
    uint64_t served_seen = 0;
    size_t idle_trims = std::size(kIdleTrimAfter);  // nothing to give back before the first request

    auto drop = [&](int fd) {
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
      waiting.erase(fd);
    };

    auto check = [&](int fd) {
      auto it = waiting.find(fd);
      if (it == waiting.end()) return;
      Conn& c = *it->second;
      if (c.lingering) {
        for (;;) {
          ssize_t n = ::recv(fd, peek.data(), peek.size(), MSG_DONTWAIT);
          if (n > 0) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
          if (n < 0 && errno == EINTR) continue;
          return drop(fd);
        }
      }
      ssize_t n = ::recv(fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return drop(fd);
      const bool eof = n == 0;
      const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
      if (c.Buffered() + got == 0) {
        if (eof) drop(fd);
        return;
      }
      if (!c.head_started) {
        c.head_started = true;
        c.deadline = After(s_.head_timeout);
      }
      HeadState state;
      if (c.Buffered() == 0) {
        state = CheckHead(std::string_view(peek.data(), got));
      } else {
        std::string joined = c.buf.substr(c.pos);
        joined.append(peek.data(), got);
        state = CheckHead(joined);
      }
      if (state == HeadState::kTooLarge) {
        SendBestEffort(
            fd,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        return drop(fd);
      }
      if (state == HeadState::kWaiting) {
        if (eof) drop(fd);
        return;
      }
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
      auto conn = std::move(it->second);
      waiting.erase(it);
      Dispatch(std::move(conn));
    };

    while (!stopping_.load()) {
      const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd != wake_) {
          check(fd);
          continue;
        }
        uint64_t count;
        while (::read(wake_, &count, sizeof(count)) > 0) {
        }
        std::vector<std::unique_ptr<Conn>> arrived;
        {
          std::lock_guard lock(park_mu_);
          arrived.swap(parked_);
        }
        for (auto& c : arrived) {
          const int cfd = c->fd;
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
          ev.data.fd = cfd;
          if (::epoll_ctl(ep_, EPOLL_CTL_ADD, cfd, &ev) != 0) continue;  // closed with c
          waiting[cfd] = std::move(c);
          check(cfd);
        }
      }
      const TimePoint now = SteadyClock::now();
      if (now >= next_sweep) {
        next_sweep = now + std::chrono::milliseconds(100);
        std::vector<int> expired;
        for (const auto& [fd, c] : waiting)
          if (c->deadline <= now) expired.push_back(fd);
        for (int fd : expired) {
          Conn& c = *waiting[fd];
          if (c.head_started && !c.lingering)
            SendBestEffort(fd,
                           "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
          drop(fd);
        }
        // Once a burst is over, hand the freed heap back to the system.
        if (trim_wanted_.load() && busy_.load() == 0 && now - last_trim >= std::chrono::seconds(1)) {
          trim_wanted_.store(false);
          last_trim = now;
          ::malloc_trim(0);
        }
        // A quiet server gives back what its last requests left behind: once shortly after they
        // ended, and once more when what they held open (pooled database readers, forgotten
        // clients) has been let go.
        const uint64_t served = served_.load(std::memory_order_relaxed);
        if (served != served_seen) {
          served_seen = served;
          last_request = now;
          idle_trims = 0;
        } else if (busy_.load() == 0 && idle_trims < std::size(kIdleTrimAfter) &&
                   now - last_request >= kIdleTrimAfter[idle_trims]) {
          ++idle_trims;
          last_trim = now;
          ::malloc_trim(0);
        }
      }
    }
    std::lock_guard lock(park_mu_);
    parked_.clear();
  }

  void WorkLoop(Waiter& me) {
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::unique_lock lock(jobs_mu_);
        ++idle_workers_;
        jobs_cv_.wait(lock, [&] { return workers_stop_ || !jobs_.empty(); });
        --idle_workers_;
        if (jobs_.empty()) return;
        c = std::move(jobs_.front());
        jobs_.pop_front();
        queued_.store(jobs_.size(), std::memory_order_release);
      }
      busy_.fetch_add(1);
      Serve(std::move(c), me);
      busy_.fetch_sub(1);
      served_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  bool JobsQueued() const { return queued_.load(std::memory_order_acquire) > 0; }

  void Close(std::unique_ptr<Conn> c, bool linger) {
    if (!linger || stopping_.load()) {
      ::shutdown(c->fd, SHUT_RDWR);
      return;
    }
    // The client may still be sending a body nobody reads: closing now would reset the connection and
    // could destroy the answer before it is read. Send the end, drop what still comes, then close.
    ::shutdown(c->fd, SHUT_WR);
    c->lingering = true;
    c->deadline = SteadyClock::now() + kLingerTime;
    Park(std::move(c));
  }

  // Reads and drops a small body nobody asked for, so the connection can go on.
  bool Drain(Conn& c, const Exchange& ex) {
    if (ex.declared <= 0 || ex.declared > kDrainBytes) return false;
    c.deadline = After(TransferAllowance(s_, static_cast<uint64_t>(ex.declared)));
    ConnStream strm(c, s_);
    char buf[4096];
    int64_t left = ex.declared;
    while (left > 0) {
      ssize_t n = strm.read(buf, static_cast<size_t>(std::min<int64_t>(left, sizeof(buf))));
      if (n <= 0) return false;
      left -= n;
    }
    return true;
  }

  enum class NextState { kNone, kReady, kClosed };

  // Waits for the connection's next request head (see kNextRequestWait); what arrives is kept in the
  // buffer. An unfinished head goes back to the poller like any other. `waited` gets the time spent.
  NextState AwaitNext(Conn& c, Waiter& me, std::chrono::milliseconds& waited) {
    const TimePoint start = SteadyClock::now();
    const auto limit = std::min<std::chrono::milliseconds>(kNextRequestWait, s_.keep_alive_timeout);
    // Announced first, then the queue and the stop looked at: a request queued or a stop begun after the
    // look finds this worker.
    me.state.store(Waiter::kWaiting);
    const bool wait = me.efd >= 0 && !JobsQueued() && !stopping_.load();
    // Already there, or else worth waiting for only while no other request waits for a worker.
    pollfd p[2] = {{c.fd, POLLIN, 0}, {me.efd, POLLIN, 0}};
    int r;
    do {
      r = ::poll(p, wait ? 2 : 1, wait ? static_cast<int>(limit.count()) : 0);
    } while (r < 0 && errno == EINTR);
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
    // Interrupted by Dispatch: a queued request is this worker's to serve, whatever came here.
    const bool interrupted = me.state.exchange(Waiter::kBusy) == Waiter::kInterrupted;
    uint64_t drained;
    while (interrupted && ::read(me.efd, &drained, sizeof(drained)) > 0) {
    }
    if (interrupted || r <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) return NextState::kNone;
    c.buf.resize(kReadChunk);
    c.pos = 0;
    ssize_t n;
    do {
      n = ::recv(c.fd, c.buf.data(), kReadChunk, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    c.buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n == 0) return NextState::kClosed;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? NextState::kNone : NextState::kClosed;
    return CheckHead(c.buf) == HeadState::kReady ? NextState::kReady : NextState::kNone;
  }

  void Serve(std::unique_ptr<Conn> c, Waiter& me) {
    for (int round = 0;; ++round) {
      Exchange ex;
      ex.conn = c.get();
      c->timed_out = false;
      bool closed = false;
      const bool last = c->served + 1 >= s_.keep_alive_max_requests || stopping_.load();
      bool ok = false;
      {
        ConnStream strm(*c, s_);
        t_exchange = &ex;
        try {
          ok = svr_.ProcessOne(strm, last, closed);
        } catch (const std::exception& e) {
          log::Error("http: request processing failed", {{"error", e.what()}});
        } catch (...) {
          log::Error("http: request processing failed");
        }
        t_exchange = nullptr;
        // What was gathered goes out, a refusal of the parser's included.
        if (!strm.Flush()) ok = false;
      }
      // The request log already has the status: say that the client did not get the whole answer.
      if (!ok && !ex.streamed.empty()) {
        log::Warn("http: streamed answer ended before its end",
                  {{"request", ex.streamed}, {"client_idle", c->timed_out}});
      }
      ++c->served;
      if (ex.bytes >= kTrimAfterBytes) trim_wanted_.store(true);
      const bool unread = !ex.dispatched || (ex.declared != 0 && !ex.body_done);
      if (!ok || closed || last || ex.close || !ex.dispatched || stopping_.load()) {
        return Close(std::move(c), unread && ok);
      }
      if (unread && !Drain(*c, ex)) return Close(std::move(c), true);
      c->Compact();
      if (round + 1 < kPipelineRun && c->Buffered() > 0 &&
          CheckHead(std::string_view(c->buf).substr(c->pos)) == HeadState::kReady) {
        c->deadline = After(s_.head_timeout);
        continue;
      }
      std::chrono::milliseconds waited{0};
      if ((round + 1) % kKeepServing != 0 || !JobsQueued()) {
        if (c->Buffered() == 0) {
          const NextState next = AwaitNext(*c, me, waited);
          if (next == NextState::kClosed) return Close(std::move(c), false);
          if (next == NextState::kReady) {
            c->deadline = After(s_.head_timeout);
            continue;
          }
        }
      }
      c->head_started = c->Buffered() > 0;
      // An idle connection's time counts from its last answer, including the wait above.
      c->deadline = After(c->head_started ? s_.head_timeout : s_.keep_alive_timeout - waited);
      c->ReleaseBuffer();
      return Park(std::move(c));
    }
  }

  Transport& svr_;
  const ServerSettings& s_;
  int ep_ = -1;
  int wake_ = -1;
  std::thread poller_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};
  bool shut_ = false;
  std::atomic<int> busy_{0};
  std::atomic<bool> trim_wanted_{false};
  std::atomic<uint64_t> served_{0};  // connections served, to tell a quiet server

  std::mutex park_mu_;
  std::vector<std::unique_ptr<Conn>> parked_;

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<std::unique_ptr<Conn>> jobs_;
  std::atomic<size_t> queued_{0};                      // jobs_.size(), read without the lock
  int idle_workers_ = 0;                               // workers waiting for jobs_; jobs_mu_
  std::vector<std::unique_ptr<Waiter>> waiter_slots_;  // one per worker, for the hub's life
  std::vector<Waiter*> waiters_;
  bool workers_stop_ = false;
};

bool Transport::process_and_close_socket(socket_t sock) {
  Hub* h = hub.load();
  if (h == nullptr) {
    ::close(sock);
    return false;
  }
  h->Accept(sock);
  return true;
}

// The body of one request, read through the library's content reader when a route asks for it.
class ReaderBodySource final : public BodySource {
 public:
  ReaderBodySource(const httplib::Request& req, const httplib::ContentReader* reader, Exchange& ex,
                   const ServerSettings& s)
      : req_(req), reader_(reader), ex_(ex), s_(s) {}

  int64_t Declared() const override { return ex_.declared; }

  BodyStatus Read(size_t limit, RequestBody& out) override {
    if (ex_.bad_length) return BodyStatus::kBad;
    if (ex_.declared == 0) {
      ex_.body_done = true;
      return BodyStatus::kOK;
    }
    // Methods without a body in the library's view (GET, OPTIONS): whatever was sent is not read.
    if (reader_ == nullptr) return BodyStatus::kOK;
    // Refused from the declared length, before a byte of it is read.
    if (ex_.declared > 0 && static_cast<uint64_t>(ex_.declared) > limit) return BodyStatus::kTooLarge;
    const uint64_t expect = ex_.declared > 0 ? static_cast<uint64_t>(ex_.declared) : limit;
    Conn& conn = *ex_.conn;
    conn.deadline = After(TransferAllowance(s_, expect));
    BodySink sink(out, limit, s_.temp_dir);
    bool ok;
    if (req_.is_multipart_form_data()) {
      ok = (*reader_)(
          [&](const httplib::MultipartFormData& part) {
            sink.StartPart(part.name, part.filename, part.content_type);
            return true;
          },
          [&](const char* data, size_t n) { return sink.Append(data, n); });
    } else {
      ok = (*reader_)([&](const char* data, size_t n) { return sink.Append(data, n); });
    }
    sink.Finish();
    // The handler itself runs without a deadline.
    conn.deadline = TimePoint::max();
    ex_.bytes += out.size;
    for (const auto& p : out.parts) ex_.bytes += p.size;
    if (ok && !sink.too_large() && !sink.failed()) {
      ex_.body_done = true;
      return BodyStatus::kOK;
    }
    if (sink.too_large()) return BodyStatus::kTooLarge;
    if (sink.failed()) {
      log::Error("http: a request body could not be stored", {{"dir", s_.temp_dir}});
      return BodyStatus::kBad;
    }
    return conn.timed_out ? BodyStatus::kTimeout : BodyStatus::kBad;
  }

 private:
  const httplib::Request& req_;
  const httplib::ContentReader* reader_;
  Exchange& ex_;
  const ServerSettings& s_;
};

}  // namespace

size_t DefaultWorkerCount() {
  const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  return std::clamp<size_t>(cores * 4, 8, 64);
}

namespace {
std::atomic<AnswerObserver> g_answer_observer{nullptr};
}  // namespace

void SetAnswerObserver(AnswerObserver observer) {
  g_answer_observer.store(observer, std::memory_order_release);
}

struct Server::Impl {
  Transport svr;
  ServerSettings settings;
  size_t workers = 0;
};

Server::Server(const Router& router, ServerSettings settings)
    : impl_(std::make_unique<Impl>()), router_(router) {
  impl_->settings = std::move(settings);
  if (impl_->settings.temp_dir.empty()) impl_->settings.temp_dir = DefaultTempDir();
  impl_->workers = impl_->settings.threads == 0 ? DefaultWorkerCount() : impl_->settings.threads;
  auto& svr = impl_->svr;
  const ServerSettings& s = impl_->settings;
  svr.new_task_queue = [this] { return new Hub(impl_->svr, impl_->settings, impl_->workers); };
  svr.set_tcp_nodelay(true);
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
    Exchange* ex = t_exchange ? t_exchange : &fallback;
    ex->dispatched = true;
    ex->declared = DeclaredLength(req, ex->bad_length);
    ReaderBodySource body(req, reader, *ex, impl_->settings);
    router_.Serve(req, res, &body, g_answer_observer.load(std::memory_order_acquire));
    // The library is about to pick the answer's encoding from the request (the request object is the
    // library's own, made for this exchange, so adjusting it here is safe).
    ChooseEncoding(const_cast<httplib::Request&>(req), res);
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
      ex->conn->deadline = After(TransferAllowance(impl_->settings, out));
    }
  };
  httplib::Server::Handler plain = [dispatch](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res, nullptr);
  };
  httplib::Server::HandlerWithContentReader reading =
      [dispatch](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        dispatch(req, res, &reader);
      };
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
    const int64_t declared = DeclaredLength(req, bad);
    if (declared > 0 && static_cast<uint64_t>(declared) > router_.MaxBodyLimit(req.method, req.path)) {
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
