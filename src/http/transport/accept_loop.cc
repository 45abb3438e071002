#include "http/transport/accept_loop.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/logger.h"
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

}  // namespace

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
      if (unread && !DrainBody(*c, ex, s_)) return Close(std::move(c), true);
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

httplib::TaskQueue* NewHub(Transport& svr, const ServerSettings& settings, size_t workers) {
  return new Hub(svr, settings, workers);
}

}  // namespace norla::http::transport
