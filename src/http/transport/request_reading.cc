#include "http/transport/request_reading.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "core/logger.h"

namespace norla::http::transport {

namespace {

// A chunk-size line or a trailer line longer than this is not a client we serve.
constexpr size_t kMaxChunkLine = 4096;

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

bool NameIs(std::string_view name, std::string_view want) {
  return name.size() == want.size() && ::strncasecmp(name.data(), want.data(), want.size()) == 0;
}

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The value of `key` in a query text, percent-decoded; empty when absent.
std::string QueryValue(std::string_view query, std::string_view key) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key)
      return httplib::detail::decode_url(std::string(pair.substr(eq + 1)), true);
    start = end + 1;
  }
  return {};
}

}  // namespace

bool ParseHead(std::string_view data, HeadView& out) {
  // The parser ends the head at a line that is just CRLF.
  const size_t end = data.find("\n\r\n");
  if (end == std::string_view::npos) return false;
  out = HeadView{};
  out.length = end + 3;
  std::string_view head = data.substr(0, out.length);
  size_t start = 0;
  bool first = true, has_length = false;
  std::string authorization;
  while (start < head.size()) {
    size_t stop = head.find('\n', start);
    if (stop == std::string_view::npos) stop = head.size();
    std::string_view line = head.substr(start, stop - start);
    const size_t line_at = start;
    start = stop + 1;
    if (first) {
      first = false;
      const size_t sp = line.find(' ');
      if (sp == std::string_view::npos) continue;
      out.method = std::string(line.substr(0, sp));
      std::string_view target = Trim(line.substr(sp + 1));
      if (const size_t sp2 = target.find(' '); sp2 != std::string_view::npos) target = target.substr(0, sp2);
      const size_t q = target.find('?');
      out.path = httplib::detail::decode_url(std::string(target.substr(0, q)), false);
      if (q != std::string_view::npos) out.token = QueryValue(target.substr(q + 1), "token");
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    if (NameIs(name, "transfer-encoding")) {
      out.chunked = ::strncasecmp(std::string(value).c_str(), "chunked", 8) == 0;
      if (!out.chunked) out.bad_length = true;
    } else if (NameIs(name, "content-length")) {
      if (!IsDigits(value) || value.size() > 18) {
        out.bad_length = true;
        continue;
      }
      const int64_t v = std::stoll(std::string(value));
      if (has_length && v != out.content_length) out.bad_length = true;
      has_length = true;
      out.content_length = v;
    } else if (NameIs(name, "authorization")) {
      authorization = std::string(value);
    } else if (NameIs(name, "content-type")) {
      out.multipart = value.size() >= 10 && ::strncasecmp(value.data(), "multipart/", 10) == 0;
    } else if (NameIs(name, "x-forwarded-for") && out.forwarded_for.empty()) {
      out.forwarded_for = std::string(value);  // the first, as the router reads it
    } else if (NameIs(name, "x-real-ip") && out.real_ip.empty()) {
      out.real_ip = std::string(value);
    } else if (NameIs(name, "expect") && ::strncasecmp(std::string(value).c_str(), "100-continue", 13) == 0) {
      out.expect_at = line_at;
    }
  }
  if (authorization.starts_with("Bearer ") && authorization.size() > 7) out.token = authorization.substr(7);
  return true;
}

size_t BodyFraming::Feed(std::string_view data) {
  size_t used = 0;
  while (used < data.size() && !done_ && !bad_) {
    if (!chunked_ || state_ == kData) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, data.size() - used));
      used += n;
      left_ -= n;
      decoded_ += n;
      if (left_ == 0) {
        if (chunked_)
          state_ = kDataEnd;
        else
          done_ = true;
      }
      continue;
    }
    // The line-framed parts of a chunked body: sizes, the CRLF after each chunk, the trailers.
    const char ch = data[used++];
    if (ch != '\n') {
      if (line_.size() >= kMaxChunkLine) bad_ = true;
      line_.push_back(ch);
      continue;
    }
    std::string_view line(line_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (state_ == kDataEnd) {
      if (!line.empty()) bad_ = true;
      state_ = kSize;
    } else if (state_ == kSize) {
      line = Trim(line.substr(0, line.find(';')));
      uint64_t size = 0;
      if (line.empty() || line.size() > 15) bad_ = true;
      for (char h : line) {
        const int d = h >= '0' && h <= '9'   ? h - '0'
                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                             : -1;
        if (d < 0) bad_ = true;
        size = size * 16 + static_cast<uint64_t>(std::max(d, 0));
      }
      left_ = size;
      state_ = size == 0 ? kTrailer : kData;
    } else if (line.empty()) {
      done_ = true;  // the blank line after the trailers
    }
    line_.clear();
  }
  return used;
}

bool PrepareBuffered(Conn& c) {
  HeadView head;
  std::string_view data = std::string_view(c.buf).substr(c.pos);
  if (!ParseHead(data, head) || head.chunked || head.bad_length) return false;
  if (head.content_length > 0 &&
      (static_cast<uint64_t>(head.content_length) > kPollerMemBytes ||
       data.size() < head.length + static_cast<uint64_t>(head.content_length)))
    return false;
  c.EndRequest();
  c.head_left = head.length;
  c.body_left = static_cast<uint64_t>(head.content_length);
  c.body_ready = true;
  return true;
}

bool SkipBody(Conn& c) {
  if (c.body_left == 0) return true;
  if (c.spool_fd >= 0 || c.body_left > c.Buffered()) return false;
  c.pos += static_cast<size_t>(c.body_left);
  c.body_left = 0;
  return true;
}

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

BodyStatus ReaderBodySource::Read(size_t limit, RequestBody& out) {
  if (ex_.bad_length) return BodyStatus::kBad;
  if (ex_.declared == 0) {
    ex_.body_done = true;
    return BodyStatus::kOK;
  }
  // Methods without a body in the library's view (GET, OPTIONS): whatever was sent is not read.
  if (reader_ == nullptr) return BodyStatus::kOK;
  // Refused from the declared length, before a byte of it is read.
  if (ex_.declared > 0 && static_cast<uint64_t>(ex_.declared) > limit) return BodyStatus::kTooLarge;
  Conn* conn = ex_.conn;
  // A body the poller had no room for, or did not take in because it is more than the route takes from
  // this caller: a worker never waits for one.
  if (conn != nullptr && conn->body_busy) return BodyStatus::kBusy;
  if (conn != nullptr && (conn->body_refused || !conn->body_ready)) return BodyStatus::kTooLarge;
  // A plain body the poller stored whole in a file (past the size kept in memory) becomes the request's
  // body file as it is, instead of being copied into another.
  if (conn != nullptr && conn->spool_fd >= 0 && !conn->spool_path.empty() && ex_.declared > 0 &&
      static_cast<uint64_t>(ex_.declared) > kBodySpillBytes && !req_.is_multipart_form_data() &&
      conn->head_left == 0 && conn->Buffered() == 0 && ::lseek(conn->spool_fd, 0, SEEK_CUR) == 0) {
    out.path = std::move(conn->spool_path);
    conn->spool_path.clear();
    conn->DropSpool();
    out.size = static_cast<size_t>(ex_.declared);
    conn->body_left = 0;
    ex_.bytes += out.size;
    ex_.body_done = true;
    return BodyStatus::kOK;
  }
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
  ex_.bytes += out.size;
  for (const auto& p : out.parts) ex_.bytes += p.size;
  if (ok && !sink.too_large() && !sink.failed()) {
    ex_.body_done = true;
    return BodyStatus::kOK;
  }
  if (sink.too_large()) return BodyStatus::kTooLarge;
  if (sink.failed()) {
    // The disk refused the copy (full, or no folder): the server's fault, for now.
    log::Error("http: a request body could not be stored", {{"dir", s_.temp_dir}});
    return BodyStatus::kBusy;
  }
  return BodyStatus::kBad;
}

}  // namespace norla::http::transport
