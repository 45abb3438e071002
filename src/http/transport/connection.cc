/*
 * Carries a request's bytes from the connection to the parser and the answer's bytes back, and
 * counts the spool space that bodies hold. A read drains buf, then the spool file, then tail, and
 * turns to the socket only after sending the gathered output. Socket calls do not block: waiting
 * happens in Wait, and running out of time there or in Expired is recorded in the connection's
 * timed_out. The spool budget guards its counts with its own lock.
 */
#include "http/transport/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace norla::http::transport {

thread_local Exchange* t_exchange = nullptr;

std::chrono::milliseconds TransferAllowance(const ServerSettings& s, uint64_t bytes) {
  const uint64_t rate = std::max<uint64_t>(s.body_min_rate, 1);
  // Whole seconds and the remainder are converted apart, so a slow rate keeps its fraction: 2500
  // bytes at a rate of 1000 give 2000 + 500 ms.
  const uint64_t ms = bytes / rate * 1000 + (bytes % rate) * 1000 / rate;
  // The day's cap applies before body_grace is added.
  return s.body_grace + std::chrono::milliseconds(std::min<uint64_t>(ms, uint64_t{24} * 3600 * 1000));
}

bool SpoolBudget::Reserve(const std::string& owner, uint64_t bytes) {
  std::lock_guard lock(mu_);
  uint64_t& mine = by_owner_[owner];
  // Compares with the room left instead of adding, which could wrap: with a total of 100 and 70
  // used, a request for 40 exceeds 30 and is refused.
  if (bytes > total_ - used_ || bytes > per_owner_ - std::min(mine, per_owner_)) {
    // The lookup above created an entry for a new owner; a refusal removes it so the map holds
    // only owners with bytes reserved.
    if (mine == 0) by_owner_.erase(owner);
    return false;
  }
  used_ += bytes;
  mine += bytes;
  return true;
}

void SpoolBudget::Release(const std::string& owner, uint64_t bytes) {
  std::lock_guard lock(mu_);
  used_ -= std::min(bytes, used_);
  auto it = by_owner_.find(owner);
  if (it == by_owner_.end()) return;
  it->second -= std::min(bytes, it->second);
  if (it->second == 0) by_owner_.erase(it);
}

uint64_t SpoolBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

bool Conn::Refill() {
  if (Buffered() > 0) return true;
  if (spool_fd >= 0) {
    buf.resize(kReadChunk);
    pos = 0;
    ssize_t n;
    do {
      n = ::read(spool_fd, buf.data(), kReadChunk);
    } while (n < 0 && errno == EINTR);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0) return true;
    // The file is used up, so it is closed and unlinked here; its budget share stays reserved
    // until ReleaseSpool.
    DropSpool();
  }
  if (tail.empty()) return false;
  buf.swap(tail);
  tail.clear();
  pos = 0;
  return true;
}

bool ConnStream::is_readable() const {
  if (!const_cast<ConnStream*>(this)->Flush()) return false;
  if (c_.Refill()) return true;
  pollfd p{c_.fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool ConnStream::is_writable() const { return out_.size() < kWriteGather || Wait(POLLOUT, s_.write_timeout); }

ssize_t ConnStream::read(char* ptr, size_t size) {
  if (size == 0) return 0;
  if (!c_.Refill()) {
    if (!Flush()) return -1;
    // Only what has arrived: the request was whole before a worker took it, so a parser asking for more
    // meets a malformed request, which it refuses.
    c_.buf.resize(kReadChunk);
    c_.pos = 0;
    ssize_t n = Recv(c_.buf.data(), kReadChunk);
    c_.buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n <= 0) return n;
  }
  const size_t n = std::min(size, c_.Buffered());
  std::memcpy(ptr, c_.buf.data() + c_.pos, n);
  c_.pos += n;
  c_.Consumed(n);
  return static_cast<ssize_t>(n);
}

ssize_t ConnStream::write(const char* ptr, size_t size) {
  if (out_.size() + size <= kWriteGather) {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  // Gathered bytes must leave first to keep the answer in order. Send may then take only part of
  // this write, and the caller gets that count.
  if (!Flush()) return -1;
  return Send(ptr, size);
}

bool ConnStream::Flush() {
  size_t done = 0;
  while (done < out_.size()) {
    const ssize_t n = Send(out_.data() + done, out_.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  out_.clear();
  return true;
}

void ConnStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = c_.remote_ip;
  port = c_.remote_port;
}

void ConnStream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = c_.local_ip;
  port = c_.local_port;
}

bool ConnStream::Expired() const {
  if (c_.deadline == TimePoint::max() || SteadyClock::now() < c_.deadline) return false;
  c_.timed_out = true;
  return true;
}

ssize_t ConnStream::Recv(char* ptr, size_t size) {
  if (Expired()) return -1;
  for (;;) {
    const ssize_t n = ::recv(c_.fd, ptr, size, MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t ConnStream::Send(const char* ptr, size_t size) {
  if (Expired()) return -1;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
    if (!Wait(POLLOUT, s_.write_timeout)) return -1;
  }
}

bool ConnStream::Wait(short events, std::chrono::milliseconds idle) const {
  TimePoint now = SteadyClock::now();
  const TimePoint limit = c_.deadline == TimePoint::max() ? now + idle : std::min(c_.deadline, now + idle);
  while (now < limit) {
    // Rounded up, so a remaining 0.4 ms waits 1 ms rather than polling with zero in a busy loop.
    // Waits over 60000 ms are split across turns.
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

}  // namespace norla::http::transport
