/*
 * Carries one request through its handler chain and writes the answer into the transport's
 * response. Construction settles the client address; Begin then lays the global handlers and the
 * route's end to end and runs them by one shared index, which Next advances and Abort pushes past
 * every real position. The body is fetched by the first accessor that needs it and the outcome is
 * kept, so its limit must be granted before that read and its budget share taken after it. JSON
 * and envelope answers meet in Data, while redirects and streamed bodies fill the response
 * themselves.
 */
#include "http/context.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "core/response.h"
#include "core/text.h"

namespace norla::http {

namespace {

// The view need not end in a NUL, which inet_pton requires, so the text is copied first; the cap
// of 64 characters keeps the terminator inside the 65 bytes. The result buffer is sized for IPv6
// and so holds an IPv4 address too.
bool IsValidIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  char s[65];
  std::memcpy(s, text.data(), text.size());
  s[text.size()] = '\0';
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s, buf) == 1 || inet_pton(AF_INET6, s, buf) == 1;
}

}  // namespace

bool IsLoopbackAddress(std::string_view addr) {
  if (addr == "::1") return true;
  if (addr.starts_with("::ffff:")) addr.remove_prefix(7);
  if (!addr.starts_with("127.")) return false;
  // The prefix alone would also accept text such as "127.example", so the whole must parse as an
  // address.
  return IsValidIP(addr);
}

std::string ResolveClientIP(std::string_view peer, std::string_view forwarded_for, std::string_view real_ip) {
  // A peer that is not loopback could write anything into the forwarding headers, so they are
  // ignored for it.
  if (!IsLoopbackAddress(peer)) return std::string(peer);
  if (!forwarded_for.empty()) {
    // Honoured only when every entry is an address; the first is the client.
    std::string_view first;
    bool all_valid = true;
    size_t start = 0;
    while (start <= forwarded_for.size()) {
      size_t comma = forwarded_for.find(',', start);
      if (comma == std::string_view::npos) comma = forwarded_for.size();
      std::string_view part = core::TrimSpace(forwarded_for.substr(start, comma - start));
      if (!IsValidIP(part)) {
        all_valid = false;
        break;
      }
      if (start == 0) first = part;
      start = comma + 1;
    }
    if (all_valid) return std::string(first);
  }
  std::string_view real = core::TrimSpace(real_ip);
  if (IsValidIP(real)) return std::string(real);
  return std::string(peer);
}

// Request and response are kept by reference and the body source by pointer, so all three must
// outlive the Context. The path is a copy, which lets SetPath change it without touching the
// request.
Context::Context(const httplib::Request& req, httplib::Response& res, BodySource* body)
    : req_(req), res_(res), body_source_(body), path_(req.path) {
  std::string xff = req.get_header_value("X-Forwarded-For");
  std::string xri = req.get_header_value("X-Real-IP");
  client_ip_ = ResolveClientIP(req.remote_addr, xff, xri);
}

const std::string& Context::Method() const { return req_.method; }
const std::string& Context::Target() const { return req_.target; }
const std::string& Context::PeerAddress() const { return req_.remote_addr; }

std::string_view Context::RawQuery() const {
  // The result is a view into the request's target, cut at the first '?': "/a?x=1?y" gives
  // "x=1?y", and both "/a?" and "/a" give empty text.
  std::string_view t = req_.target;
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::string Context::Header(const std::string& name) const { return req_.get_header_value(name); }
bool Context::HasHeader(const std::string& name) const { return req_.has_header(name); }

std::string Context::Query(const std::string& name) const { return req_.get_param_value(name); }
bool Context::HasQuery(const std::string& name) const { return req_.has_param(name); }

std::vector<std::string> Context::QueryValues(const std::string& name) const {
  std::vector<std::string> out;
  auto range = req_.params.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  return out;
}

QueryMap Context::Queries() const {
  QueryMap out;
  for (const auto& [k, v] : req_.params) out.emplace(k, v);  // emplace keeps the first value
  return out;
}

core::PageQuery Context::PageQuery() const { return core::PageQuery::FromParams(Queries()); }

BodyStatus Context::ReadBody() const {
  // The first outcome is final, a refusal included; raising the limit afterwards changes nothing.
  if (body_status_) return *body_status_;
  if (body_source_ == nullptr) {
    // Bodies read by the transport itself (tests that drive the router without a server).
    body_.data = req_.body;
    body_.size = req_.body.size();
    body_status_ = body_.size > body_limit_ ? BodyStatus::kTooLarge : BodyStatus::kOK;
    if (*body_status_ != BodyStatus::kOK) body_.data.clear();
    return *body_status_;
  }
  body_status_ = body_source_->Read(body_limit_, body_);
  if (*body_status_ != BodyStatus::kOK) {
    body_.data.clear();
    // clear() alone keeps the capacity, so the memory of a refused body could stay taken until the
    // request ends.
    body_.data.shrink_to_fit();
  }
  return *body_status_;
}

// Works from the sizes ReadBody left and does not read by itself, so the body must have been read
// first, and the tenant set if the share is to count against it. A second call keeps the share
// already held; a refusal leaves none, so a later call tries again. May block while the budget is
// full.
bool Context::TakeBodyShare(size_t route_limit) {
  if (body_share_) return true;
  size_t size = body_.size;
  for (const auto& p : body_.parts) size += p.size;
  const size_t bytes = BodyShareBytes(size, route_limit, body_.multipart);
  if (bytes == 0) return true;
  body_share_ = BodyBudget::For(route_limit).Take(bytes, BodyOwner(TenantID(), ClientIP()));
  return body_share_.has_value();
}

const std::string& Context::Body() const {
  ReadBody();
  // The flag lets the file be read back once; later calls, and BodyHead, then use the copy in
  // memory.
  if (!body_.path.empty() && !spilled_read_) {
    spilled_read_ = true;
    std::ifstream in(body_.path, std::ios::binary);
    body_.data.reserve(body_.size);
    body_.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return body_.data;
}

std::string Context::BodyHead(size_t n) const {
  ReadBody();
  if (body_.path.empty() || spilled_read_) return body_.data.substr(0, std::min(n, body_.data.size()));
  std::string head(std::min(n, body_.size), '\0');
  std::ifstream in(body_.path, std::ios::binary);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Trimmed to what was really read, so a file that is shorter than expected or cannot be opened
  // yields no padding of zero bytes.
  head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return head;
}

std::optional<FormFile> Context::File(const std::string& field) const {
  ReadBody();
  for (const auto& p : body_.parts) {
    if (p.name == field) return FormFile{p.filename, p.content_type, p.data, p.path, p.size};
  }
  auto it = req_.files.find(field);
  if (it == req_.files.end()) return std::nullopt;
  return FormFile{
      it->second.filename, it->second.content_type, it->second.content, {}, it->second.content.size()};
}

std::optional<std::string> Context::FormValue(const std::string& field) const {
  ReadBody();
  for (const auto& p : body_.parts) {
    // A spilled part keeps its content in a file, so it is passed over here rather than returned
    // as a text value.
    if (p.name == field && p.path.empty()) return p.data;
  }
  auto it = req_.files.find(field);
  if (it != req_.files.end()) return it->second.content;
  if (req_.has_param(field)) return req_.get_param_value(field);
  return std::nullopt;
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

int Context::StatusCode() const { return res_.status <= 0 ? 200 : res_.status; }

void Context::Status(int status) { res_.status = status; }

void Context::SetHeader(const std::string& name, const std::string& value) { res_.set_header(name, value); }

std::string Context::ResponseHeader(const std::string& name) const { return res_.get_header_value(name); }

void Context::Data(int status, const std::string& content_type, std::string body) {
  res_.status = status;
  res_.body = std::move(body);
  // set_content would copy the body again; set the header by hand instead.
  res_.headers.erase("Content-Type");
  res_.set_header("Content-Type", content_type);
  written_ = true;
}

void Context::JSON(int status, const core::Json& body) {
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the library's default
  // would throw in the middle of answering.
  Data(status, kJSONContentType, body.dump(-1, ' ', false, core::Json::error_handler_t::replace));
}

void Context::JSON(int status, const core::SortedJson& body) {
  Data(status, kJSONContentType, body.dump(-1, ' ', false, core::SortedJson::error_handler_t::replace));
}

void Context::Redirect(int status, const std::string& location) {
  res_.status = status;
  // set_header adds an entry beside an existing one, so the old value is erased first, as in Data.
  res_.headers.erase("Location");
  res_.set_header("Location", location);
  written_ = true;
}

void Context::StaticData(const std::string& content_type, std::string_view data) {
  res_.body.clear();
  // The provider runs after this method has returned and captures only the view, not the bytes.
  // Lengths are clamped to the end: of 100 bytes, a call for 64 at offset 90 writes 10.
  res_.set_content_provider(data.size(), content_type,
                            [data](size_t offset, size_t length, httplib::DataSink& sink) {
                              if (offset > data.size()) return false;
                              return sink.write(data.data() + offset, std::min(length, data.size() - offset));
                            });
  written_ = true;
}

bool Context::ServeFile(const std::string& path, const std::string& content_type) {
  // Shared because the provider is stored as a copyable function and a stream cannot be copied;
  // the file stays open until the last copy is gone.
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*file) return false;
  file->seekg(0, std::ios::end);
  const std::streamoff size = file->tellg();
  if (size < 0) return false;
  res_.body.clear();
  res_.set_content_provider(static_cast<size_t>(size), content_type,
                            [file](size_t offset, size_t length, httplib::DataSink& sink) {
                              char buf[64 * 1024];
                              // A read that hit the end leaves the stream failed, and seeking
                              // would then fail too. Each call sends at most 64 KiB and the
                              // transport asks again from the new offset, so 150 KiB goes out as
                              // 64, 64 and 22.
                              file->clear();
                              file->seekg(static_cast<std::streamoff>(offset));
                              const size_t want = std::min(length, sizeof(buf));
                              file->read(buf, static_cast<std::streamsize>(want));
                              const std::streamsize got = file->gcount();
                              if (got <= 0) return false;
                              return sink.write(buf, static_cast<size_t>(got));
                            });
  written_ = true;
  return true;
}

void Context::WriteEnvelope(int code, std::string_view message, const core::Json* data) {
  Data(core::HTTPStatus(code), kJSONContentType, core::RenderEnvelope(code, message, data, request_id_));
}

void Context::OK() { WriteEnvelope(0, "success", nullptr); }
void Context::OK(const core::Json& data) { WriteEnvelope(0, "success", &data); }
void Context::OKWithMessage(std::string_view message, const core::Json& data) {
  WriteEnvelope(0, message, &data);
}

// The text arrives as an unfinished envelope holding only the items, so it must be closed with the
// totals and request id before Data takes it.
void Context::OKWithPageEnvelope(std::string text, int64_t total, int page, int page_size) {
  core::ClosePageEnvelope(text, total, page, page_size, request_id_);
  Data(core::HTTPStatus(0), kJSONContentType, std::move(text));
}

void Context::OKWithPage(core::Json items, int64_t total, int page, int page_size) {
  core::Json data = core::PageData(std::move(items), total, page, page_size);
  WriteEnvelope(0, "success", &data);
}

void Context::Fail(const core::Error& err) {
  // Whoever is refused for now is told when to come back, by its route when it knows better.
  if (err.IsBusiness() && err.code() == errcode::kTooManyRequests && !res_.has_header("Retry-After"))
    SetHeader("Retry-After", "1");
  // The first matching kind decides the answer. Missing rows, unavailability and unclassified
  // errors get fixed words, so their internal text does not reach the client.
  if (err.IsBusiness()) {
    WriteEnvelope(err.code(), err.message(), nullptr);
  } else if (err.IsConflict()) {
    // A second row with the same unique value is the caller's mistake, not the server's.
    WriteEnvelope(errcode::kBadRequest, core::ConflictWords(err), nullptr);
  } else if (err.IsNoRows()) {
    WriteEnvelope(errcode::ErrNotFound.code(), errcode::ErrNotFound.message(), nullptr);
  } else if (err.IsUnavailable()) {
    FailWithStatus(503, errcode::kInternal, "服务暂不可用，请稍后重试");
  } else {
    WriteEnvelope(errcode::kInternal, "内部错误", nullptr);
  }
}

void Context::FailWithCode(int code, std::string_view message) { WriteEnvelope(code, message, nullptr); }

// The caller's status bypasses the code table, which is how Fail sends kInternal with 503.
void Context::FailWithStatus(int http_status, int code, std::string_view message) {
  Data(http_status, kJSONContentType, core::RenderEnvelope(code, message, nullptr, request_id_));
}

void Context::Begin(const HandlerChain* global, const HandlerChain* route, std::string pattern,
                    std::vector<std::pair<std::string, std::string>> params) {
  global_ = global;
  route_ = route;
  route_pattern_ = std::move(pattern);
  params_ = std::move(params);
  // The largest size_t, which the increment in Next wraps round to 0, the first handler.
  index_ = static_cast<size_t>(-1);
  Next();
}

const HandlerFunc* Context::HandlerAt(size_t i) const {
  // With 3 global and 2 route handlers, 0 to 2 are global, 3 and 4 become the route's 0 and 1, and
  // 5 gives null, the end of the chain.
  size_t g = global_ ? global_->size() : 0;
  if (i < g) return &(*global_)[i];
  i -= g;
  if (route_ && i < route_->size()) return &(*route_)[i];
  return nullptr;
}

// A handler that calls Next runs the rest of the chain inside its own call; the index is then past
// the end, so the outer loop finds nothing left and no handler runs twice. A handler that returns
// without calling Next does not stop the chain: the loop moves on, and only Abort ends it.
void Context::Next() {
  ++index_;
  while (index_ < kAborted) {
    const HandlerFunc* h = HandlerAt(index_);
    if (h == nullptr) break;
    (*h)(*this);
    if (index_ >= kAborted) break;
    ++index_;
  }
}

// Does not interrupt the running handler, which must still return. A later Next only raises the
// index further, so the chain stays aborted.
void Context::Abort() { index_ = kAborted; }

}  // namespace norla::http
