#include "http/transport/request_reading.h"

#include <strings.h>

#include <algorithm>
#include <string>

#include "core/logger.h"

namespace norla::http::transport {

namespace {

// Unread bodies up to this size are read and dropped to keep the connection; larger ones end it.
constexpr int64_t kDrainBytes = 64 * 1024;

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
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

}  // namespace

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

bool DrainBody(Conn& c, const Exchange& ex, const ServerSettings& s) {
  if (ex.declared <= 0 || ex.declared > kDrainBytes) return false;
  c.deadline = After(TransferAllowance(s, static_cast<uint64_t>(ex.declared)));
  ConnStream strm(c, s);
  char buf[4096];
  int64_t left = ex.declared;
  while (left > 0) {
    ssize_t n = strm.read(buf, static_cast<size_t>(std::min<int64_t>(left, sizeof(buf))));
    if (n <= 0) return false;
    left -= n;
  }
  return true;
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

}  // namespace norla::http::transport
