#include "http/transport/accept_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/logger.h"
#include "http/body_budget.h"
#include "http/transport/connection.h"
#include "http/transport/request_reading.h"

namespace norla::http::transport {

namespace {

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

void SendBestEffort(int fd, std::string_view text) {
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The refusal of a connection there is no room for.
const std::string& NoRoomAnswer() {
  static const std::string text =
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: " + std::to_string(kBusyRetryAfterSeconds) +
      "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  return text;
}

// The room for bodies in temporary files: the setting, else half of what is free where they go.
uint64_t SpoolLimit(const ServerSettings& s) {
  if (s.spool_limit > 0) return s.spool_limit;
  struct statvfs fs {};
  if (::statvfs(s.temp_dir.c_str(), &fs) != 0) return ServerSettings::kAutoSpoolMost / 4;
  const uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  return std::min(free_bytes / 2, ServerSettings::kAutoSpoolMost);
}

// One owner (a tenant, or an address without one) may hold half of the room, so others always find some.
std::shared_ptr<SpoolBudget> NewSpoolBudget(const ServerSettings& s) {
  const uint64_t total = SpoolLimit(s);
  return std::make_shared<SpoolBudget>(total, total / 2);
}

// The most connections: each may hold its socket and its body's file, and the process keeps room for
// the database's connections, the logs, the workers' files and the listening socket.
size_t ConnectionLimit(const ServerSettings& s) {
  if (s.max_connections > 0) return s.max_connections;
  uint64_t fds = 1024;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0)
    fds = rl.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : rl.rlim_cur;
  const uint64_t reserve = std::max<uint64_t>(256, fds / 8);
  const uint64_t usable = fds > 2 * reserve ? fds - reserve : fds / 2;
  // With the connections accepted before the poller has made room for them (AcceptSlack), two
  // descriptors each stay within what is usable.
  return static_cast<size_t>(std::max<uint64_t>(8, usable * 3 / 8));
}

// How far the connections may run past the most while the poller cannot make room for them (every
// other one is proven or in a worker's hands) or has not yet.
size_t AcceptSlack(size_t max_conns) { return std::max<size_t>(64, max_conns / 8); }

}  // namespace

// The task queue the library hands accepted sockets to: one poller thread holds every connection that
// waits for its next request, reading its head and its body, and a pool of workers serves the requests.
class Hub final : public httplib::TaskQueue {
 public:
  Hub(Transport& svr, const ServerSettings& settings, size_t workers)
      : svr_(svr), s_(settings), max_conns_(ConnectionLimit(settings)), budget_(NewSpoolBudget(settings)) {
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
    // Beyond the most connections the poller closes others to make room for the new ones (MakeRoom);
    // only when it cannot, or falls behind, by this much are new ones refused here.
    if (open_.fetch_add(1) >= max_conns_ + AcceptSlack(max_conns_)) {
      open_.fetch_sub(1);
      SendBestEffort(fd, NoRoomAnswer());
      ::close(fd);
      return;
    }
    auto c = std::make_unique<Conn>();
    c->open_count = &open_;
    c->fd = fd;
    c->budget = budget_;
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

  enum class Step { kMore, kReady, kDrop };

  // Takes bytes just received (or none, to look at what is already buffered) into the request being
  // read: first its head, then its body.
  Step Take(Conn& c, const char* data, size_t n) {
    if (c.framing) return TakeBody(c, data, n);
    if (n > 0) {
      c.Compact();
      c.buf.append(data, n);
    }
    if (c.Buffered() == 0) return Step::kMore;
    HeadView head;
    const bool whole = ParseHead(std::string_view(c.buf).substr(c.pos), head);
    if (!whole && c.Buffered() < kMaxHeadBytes) return Step::kMore;
    if (!whole || head.length > kMaxHeadBytes) {
      SendBestEffort(
          c.fd, "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      return Step::kDrop;
    }
    return StartBody(c, head);
  }

  // A whole head: decides whether its body may come and starts taking it in.
  Step StartBody(Conn& c, const HeadView& head) {
    c.EndRequest();
    c.head_left = head.length;
    if (head.bad_length || !head.HasBody()) {
      c.body_ready = !head.bad_length;
      return Step::kReady;
    }
    // What the route takes from a caller whose token verifies (signature and expiry: nothing is read
    // from the store). Anyone else gets no more than the routes open to everyone take, which stays in
    // memory: a caller without a token never gets a byte of the disk, whatever route it names.
    const Router* router = svr_.router;
    const uint64_t route = router ? router->MaxBodyLimit(head.method, head.path) : kDefaultBodyLimit;
    const std::optional<int64_t> tenant =
        router != nullptr && !head.token.empty() ? router->LargeBodyTenant(head.token) : std::nullopt;
    c.proven = tenant.has_value();
    const uint64_t cap = c.proven ? route : std::min<uint64_t>(route, kSmallBodyLimit);
    const uint64_t declared = head.chunked ? 0 : static_cast<uint64_t>(head.content_length);
    if (!head.chunked && declared > cap) return RefuseBody(c);
    // Whose room on disk it takes: the token's tenant, else the client's address.
    c.owner = BodyOwner(tenant.value_or(0), ResolveClientIP(c.remote_ip, head.forwarded_for, head.real_ip));
    // A body read through the parser (chunked, or a form whose parts are copied out) is on disk twice
    // for a while: the spooled bytes and the copy.
    c.spool_factor = head.chunked || head.multipart ? 2 : 1;
    // A declared body that will wait in a file takes its room before any of it is stored.
    if (declared > kPollerMemBytes && !c.ReserveSpool(declared * c.spool_factor)) return BusyBody(c);
    if (head.expect_at != std::string_view::npos) {
      SendBestEffort(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
      // Answered here: the parser must not send its own.
      c.buf.replace(c.pos + head.expect_at, 6, "X-Sent");
    }
    c.framing = std::make_unique<BodyFraming>(head.chunked, declared);
    c.body_cap = cap;
    c.body_start = SteadyClock::now();
    c.body_raw = 0;
    // What came with the head: the start of the body, and perhaps more.
    const size_t body_at = c.pos + head.length;
    std::string early = c.buf.substr(body_at);
    c.buf.resize(body_at);
    return TakeBody(c, early.data(), early.size());
  }

  // The body is not read: the worker answers without it, and the connection ends after the answer.
  Step Unread(Conn& c) {
    c.buf.resize(c.pos + c.head_left);
    c.DropSpool();
    c.ReleaseSpool();
    c.tail.clear();
    c.framing.reset();
    return Step::kReady;
  }

  // The body is more than the route takes from this caller (413, or the route's token check first).
  Step RefuseBody(Conn& c) {
    Unread(c);
    c.body_refused = true;
    return Step::kReady;
  }

  // The room for bodies in files is taken, or the disk refused the body: 503 with Retry-After.
  Step BusyBody(Conn& c) {
    Unread(c);
    c.body_busy = true;
    return Step::kReady;
  }

  Step TakeBody(Conn& c, const char* data, size_t n) {
    BodyFraming& f = *c.framing;
    const size_t used = f.Feed(std::string_view(data, n));
    if (f.bad()) {
      SendBestEffort(c.fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      return Step::kDrop;
    }
    if (f.decoded() > c.body_cap) return RefuseBody(c);
    if (c.spool_fd < 0 && c.body_raw + used <= kPollerMemBytes) {
      c.buf.append(data, used);
    } else if (c.body_cap <= kPollerMemBytes) {
      // A small body's framing may not make it a large one.
      return RefuseBody(c);
    } else if (!c.ReserveSpool((c.body_raw + used) * c.spool_factor)) {
      return BusyBody(c);
    } else if (!Spool(c, data, used)) {
      return BusyBody(c);
    }
    c.body_raw += used;
    if (used < n) c.tail.append(data + used, n - used);
    // The body must keep coming at the minimum rate, after a grace time for its start.
    const uint64_t rate = std::max<uint64_t>(s_.body_min_rate, 1);
    c.deadline =
        c.body_start + s_.body_grace +
        std::chrono::milliseconds(std::min<uint64_t>(c.body_raw * 1000 / rate, uint64_t{24} * 3600 * 1000));
    if (!f.done()) return Step::kMore;
    c.framing.reset();
    c.body_left = c.body_raw;
    c.body_ready = true;
    return Step::kReady;
  }

  // Writes body bytes to the connection's temporary file (0600, in the process's own folder), made on
  // first use with the body's start that was kept in memory: the file holds the whole body, which a
  // reader may take over as it is.
  bool Spool(Conn& c, const char* data, size_t n) {
    if (c.spool_fd < 0) {
      std::string tmpl = s_.temp_dir + "/norla-body-XXXXXX";
      const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
      if (fd < 0) {
        log::Error("http: a request body could not be stored", {{"dir", s_.temp_dir}});
        return false;
      }
      c.spool_fd = fd;
      c.spool_path = tmpl;
      const size_t body_at = c.pos + c.head_left;
      const std::string start = c.buf.substr(body_at);
      c.buf.resize(body_at);
      if (!start.empty() && !Spool(c, start.data(), start.size())) return false;
    }
    while (n > 0) {
      const ssize_t w = ::write(c.spool_fd, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        log::Error("http: a request body could not be stored", {{"dir", s_.temp_dir}});
        return false;
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // A worker takes the spooled body from its start.
  static void Rewind(Conn& c) {
    if (c.spool_fd >= 0) ::lseek(c.spool_fd, 0, SEEK_SET);
  }

  void PollLoop() {
    std::unordered_map<int, std::unique_ptr<Conn>> waiting;
    std::vector<char> rbuf(kPollerMemBytes);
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
          ssize_t n = ::recv(fd, rbuf.data(), rbuf.size(), MSG_DONTWAIT);
          if (n > 0) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
          if (n < 0 && errno == EINTR) continue;
          return drop(fd);
        }
      }
      // What is buffered first (a connection handed back with the start of its next request), then
      // everything that has arrived (the poll is edge-triggered), until a request is whole.
      Step step = Take(c, nullptr, 0);
      bool eof = false;
      while (step == Step::kMore) {
        const ssize_t n = ::recv(fd, rbuf.data(), rbuf.size(), MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) step = Step::kDrop;
          break;
        }
        if (n == 0) {
          eof = true;
          break;
        }
        if (!c.head_started) {
          c.head_started = true;
          c.deadline = After(s_.head_timeout);
        }
        step = Take(c, rbuf.data(), static_cast<size_t>(n));
      }
      if (step == Step::kDrop || (step == Step::kMore && eof)) return drop(fd);
      if (step == Step::kMore) return;
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
      auto conn = std::move(it->second);
      waiting.erase(it);
      Rewind(*conn);
      // The worker's time to parse the request; its answer gets its own.
      conn->deadline = After(s_.head_timeout);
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
        for (size_t i = 0; i < arrived.size(); ++i) {
          auto& c = arrived[i];
          const int cfd = c->fd;
          // A new connection (none served yet) past the most: others make room for it as far as any
          // may go (Accept refuses connections past the slack). The ones arriving after it make room
          // for themselves.
          if (c->served == 0) MakeRoom(waiting, drop, arrived.size() - i - 1);
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
          ev.data.fd = cfd;
          if (::epoll_ctl(ep_, EPOLL_CTL_ADD, cfd, &ev) != 0) {
            c.reset();
            continue;
          }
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

  // Past the most connections, closes waiting ones until the count is back within it: those lingering
  // after their answer first, then the one nearest its own deadline among those that are idle or whose
  // request shows no token that verifies. Connections in a worker's hands, and those proven, stay.
  // `arriving_after`: connections handed over with this one and not placed yet, which the count holds.
  template <typename Map, typename Drop>
  void MakeRoom(Map& waiting, Drop& drop, size_t arriving_after) {
    while (open_.load() > max_conns_ + arriving_after) {
      int victim = -1;
      bool victim_lingers = false;
      TimePoint nearest = TimePoint::max();
      for (const auto& [fd, c] : waiting) {
        if (c->lingering) {
          if (!victim_lingers || c->deadline < nearest) {
            victim = fd;
            victim_lingers = true;
            nearest = c->deadline;
          }
          continue;
        }
        if (victim_lingers || (c->head_started && c->proven)) continue;
        if (victim < 0 || c->deadline < nearest) {
          victim = fd;
          nearest = c->deadline;
        }
      }
      if (victim < 0) return;
      const Conn& v = *waiting[victim];
      if (v.head_started && !v.lingering) SendBestEffort(victim, NoRoomAnswer());
      drop(victim);
    }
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
    c->DropSpool();
    c->ReleaseSpool();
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
    return PrepareBuffered(c) ? NextState::kReady : NextState::kNone;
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
      if (!ok || closed || last || ex.close || !ex.dispatched || c->body_refused || c->body_busy ||
          stopping_.load()) {
        return Close(std::move(c), unread && ok);
      }
      // A body the route did not read was received whole: it is skipped.
      if (!SkipBody(*c)) return Close(std::move(c), true);
      c->DropSpool();
      c->ReleaseSpool();
      c->EndRequest();
      c->Refill();
      c->Compact();
      if (round + 1 < kPipelineRun && c->Buffered() > 0 && PrepareBuffered(*c)) {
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
  // Connections open (accepted and not yet closed), and the most the hub keeps; the count is declared
  // before every container of connections, so it outlives them.
  std::atomic<size_t> open_{0};
  const size_t max_conns_;
  const std::shared_ptr<SpoolBudget> budget_;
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

httplib::TaskQueue* NewHub(Transport& svr, const ServerSettings& settings, size_t workers) {
  return new Hub(svr, settings, workers);
}

}  // namespace norla::http::transport
