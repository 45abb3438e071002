/*
 * Collects a request body under one byte limit, in memory while it is small and in a temporary
 * file once it is large. Append counts each chunk and picks its target, the newest part or the
 * body itself, and Write stores it there. One descriptor serves every target, so StartPart closes
 * it before a new part begins.
 */
#include "http/body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/temp_folder.h"

namespace norla::http {

RequestBody::~RequestBody() {
  if (!path.empty()) ::unlink(path.c_str());
  for (const auto& p : parts)
    if (!p.path.empty()) ::unlink(p.path.c_str());
}

std::string DefaultTempDir() { return core::temp::Dir(); }

BodySink::BodySink(RequestBody& out, size_t limit, std::string temp_dir)
    : out_(out), limit_(limit), temp_dir_(temp_dir.empty() ? DefaultTempDir() : std::move(temp_dir)) {}

BodySink::~BodySink() { Finish(); }

void BodySink::Finish() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void BodySink::StartPart(std::string name, std::string filename, std::string content_type) {
  Finish();
  out_.multipart = true;
  BodyPart& p = out_.parts.emplace_back();
  p.name = std::move(name);
  p.filename = std::move(filename);
  p.content_type = std::move(content_type);
}

bool BodySink::Append(const char* data, size_t n) {
  if (too_large_ || failed_) return false;
  // total_ never exceeds limit_, so the subtraction cannot wrap, as total_ + n could. With a limit
  // of 100 and 90 taken, 10 more bytes pass and 11 are refused. All parts count together.
  if (n > limit_ - total_) {
    too_large_ = true;
    return false;
  }
  total_ += n;
  if (out_.multipart && !out_.parts.empty()) {
    BodyPart& p = out_.parts.back();
    return Write(p.data, p.path, p.size, data, n);
  }
  return Write(out_.data, out_.path, out_.size, data, n);
}

bool BodySink::Write(std::string& mem, std::string& path, size_t& size, const char* data, size_t n) {
  // Exactly kBodySpillBytes still stays in memory; once a path is set, even a tiny chunk goes to
  // the file.
  if (path.empty() && size + n <= kBodySpillBytes) {
    mem.append(data, n);
    size += n;
    return true;
  }
  if (path.empty()) {
    // mkstemp creates the file 0600: a body may hold a whole tenant's data.
    std::string tmpl = temp_dir_ + "/norla-body-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
      failed_ = true;
      return false;
    }
    // Recorded before anything is written, so ~RequestBody removes the file even when a write
    // fails.
    path = tmpl;
    fd_ = fd;
    std::string held;
    // Empties `mem` and frees its buffer when this block ends.
    held.swap(mem);
    size_t off = 0;
    while (off < held.size()) {
      ssize_t w = ::write(fd_, held.data() + off, held.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed_ = true;
        return false;
      }
      off += static_cast<size_t>(w);
    }
  }
  size_t off = 0;
  while (off < n) {
    ssize_t w = ::write(fd_, data + off, n - off);
    // An interrupted write is retried, and a short one continues from `off`.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      failed_ = true;
      return false;
    }
    off += static_cast<size_t>(w);
  }
  size += n;
  return true;
}

}  // namespace norla::http
