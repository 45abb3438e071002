#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/response.h"
#include "core/result.h"
#include "core/types.h"
#include "db/columns.h"
#include "http/body.h"
#include "http/body_budget.h"
#include "http/request_schema.h"

// The transport's request and response stay behind this header; handlers see only the Context.
namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace norla::http {

class Context;

// Binds a decoded body into a request record and checks the record's bounds (core/bounds.h): a type
// mismatch is ErrBadRequest, a number or text beyond its field's bounds 10001 naming the field.
template <class T>
core::Status BindValue(const core::Json& j, T& out) {
  NoteBound<T>();
  NORLA_TRY(core::FromJson(j, out));
  return core::CheckBounds(out, &db::TextColumnLimit);
}

// A stage of a chain or the final handler of a route.
using HandlerFunc = std::function<void(Context&)>;
using HandlerChain = std::vector<HandlerFunc>;

// One file part of a multipart request; the views live as long as the request. A part past the spill
// size has no content in memory: it is in the temporary file `path`.
struct FormFile {
  std::string_view filename;
  std::string_view content_type;
  std::string_view content;
  std::string_view path;
  size_t size = 0;
};

// Where the transport keeps a request's body until a route asks for it: nothing is read before the
// route's chain has run its header checks.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The declared length: 0 for no body (no Content-Length is an empty body), -1 for a chunked body.
  virtual int64_t Declared() const = 0;
  // Reads the whole body into `out`, refusing past `limit` bytes.
  virtual BodyStatus Read(size_t limit, RequestBody& out) = 0;
};

// Query parameters, first value per key (what PageQuery and most handlers read).
using QueryMap = std::map<std::string, std::string, std::less<>>;

// Everything one request carries through its chain: the request as received, the answer being built,
// the path parameters of the matched route, the per-request values that stages hand to handlers, and
// the position in the chain.
//
// Chain semantics: a stage either answers and calls Abort(), or calls Next() to run the rest of the
// chain and may then look at the final answer. An exception passing through a stage skips its
// after-work, so a crashed request is neither counted nor logged by such stages.
class Context {
 public:
  Context(const httplib::Request& req, httplib::Response& res, BodySource* body = nullptr);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // --- request -----------------------------------------------------------------------------------
  const std::string& Method() const;
  // The decoded path without the query; the fallback may replace it.
  const std::string& Path() const { return path_; }
  void SetPath(std::string path) { path_ = std::move(path); }
  // The path and query exactly as the client sent them.
  const std::string& Target() const;
  // The raw query text after '?', or empty.
  std::string_view RawQuery() const;

  // First value of a header (case-insensitive), or "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;

  // First value of a query parameter, or "" when absent.
  std::string Query(const std::string& name) const;
  bool HasQuery(const std::string& name) const;
  std::vector<std::string> QueryValues(const std::string& name) const;
  QueryMap Queries() const;
  // Paging parameters (page, page_size, keyword, order_by), normalised.
  core::PageQuery PageQuery() const;

  // The whole body as read under the granted limit (read on first use); a body that spilled to its
  // temporary file is read back from it once. Empty when the body was refused. Routes whose limit lets a
  // body grow past what belongs in memory read BodyFile instead.
  const std::string& Body() const;
  // At most the first `n` bytes of the body, from memory or from its temporary file.
  std::string BodyHead(size_t n) const;
  // Reads the body now, once, under the granted limit.
  BodyStatus ReadBody() const;
  // The body when a stage or the handler has read it in memory, else empty; never reads.
  std::string_view BodyIfRead() const {
    return body_status_ == BodyStatus::kOK ? std::string_view(body_.data) : std::string_view();
  }
  // The temporary file of a body past the spill size, or "".
  const std::string& BodyFile() const { return body_.path; }
  size_t BodySize() const { return body_.size; }
  // The declared body length (-1 chunked, 0 none).
  int64_t DeclaredBodyLength() const { return body_source_ ? body_source_->Declared() : 0; }
  size_t BodyLimitBytes() const { return body_limit_; }
  // Raises the limit the body will be read under; the route chain grants it after its header checks.
  void GrantBodyLimit(size_t bytes) { body_limit_ = bytes; }
  // Takes the body's share of the process's budget of bodies being acted on (BodyShareBytes, with the
  // route's own limit), held until the request ends; false when the body must wait too long for it.
  bool TakeBodyShare(size_t route_limit);
  // Set by the stages that verified who is asking (token or key); a large body limit needs it.
  void MarkVerified() { verified_ = true; }
  bool Verified() const { return verified_; }
  // A text field or a file of a multipart form.
  std::optional<FormFile> File(const std::string& field) const;
  std::optional<std::string> FormValue(const std::string& field) const;

  // A path parameter of the matched route (":id" or "*filepath"), or "" when the route has none.
  std::string_view Param(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Params() const { return params_; }
  // The pattern of the matched route ("/api/v1/products/:id"), or "" when no route matched.
  const std::string& RoutePattern() const { return route_pattern_; }

  // The socket peer, or the forwarded address when the peer is a local reverse proxy.
  const std::string& ClientIP() const { return client_ip_; }
  const std::string& PeerAddress() const;

  // Decodes the JSON body into a record; anything malformed is ErrBadRequest (10001), a value beyond its
  // field's bounds 10001 naming the field (BindValue).
  template <class T>
  core::Status BindJSON(T& out) const {
    auto parsed = core::ParseJson(Body());
    if (!parsed.ok()) return errcode::ErrBadRequest.Wrap(parsed.error());
    return BindValue(*parsed, out);
  }

  // --- per-request values ------------------------------------------------------------------------
  // The identity values read 0 / "" when no stage set them.
  int64_t TenantID() const { return tenant_id_.value_or(0); }
  bool HasTenantID() const { return tenant_id_.has_value(); }
  void SetTenantID(int64_t v) { tenant_id_ = v; }
  int64_t UserID() const { return user_id_.value_or(0); }
  bool HasUserID() const { return user_id_.has_value(); }
  void SetUserID(int64_t v) { user_id_ = v; }
  const std::string& Username() const { return username_; }
  void SetUsername(std::string v) { username_ = std::move(v); }
  // The user's tenant's permission version as the token check read it (the permission gate keeps
  // cached codes only while they were read under it); absent before the check.
  std::optional<int64_t> PermVersion() const { return perm_version_; }
  void SetPermVersion(int64_t v) { perm_version_ = v; }
  const std::string& RequestID() const { return request_id_; }
  void SetRequestID(std::string v) { request_id_ = std::move(v); }

  // Any other value a stage hands on ("supplier_tenant_id", "platform_admin_id", ...).
  template <class T>
  void Set(const std::string& key, T value) {
    values_[key] = std::move(value);
  }
  // The value when present and of exactly that type, else nullptr.
  template <class T>
  const T* Get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  // An int64_t value, 0 when missing or of another type.
  int64_t GetInt64(const std::string& key) const {
    const int64_t* v = Get<int64_t>(key);
    return v ? *v : 0;
  }

  // --- response ----------------------------------------------------------------------------------
  // The status so far (200 until a writer sets one).
  int StatusCode() const;
  void Status(int status);
  void SetHeader(const std::string& name, const std::string& value);
  std::string ResponseHeader(const std::string& name) const;
  void Data(int status, const std::string& content_type, std::string body);
  void String(int status, std::string body) { Data(status, "text/plain; charset=utf-8", std::move(body)); }
  // Writes the JSON as it is (callers choose ordered or sorted keys).
  void JSON(int status, const core::Json& body);
  void JSON(int status, const core::SortedJson& body);
  void Redirect(int status, const std::string& location);
  // Bytes that outlive the answer (embedded files), sent without a copy; range requests are honoured.
  void StaticData(const std::string& content_type, std::string_view data);
  // A file streamed from disk; false (and nothing written) when it cannot be opened.
  bool ServeFile(const std::string& path, const std::string& content_type);
  // True once a writer produced an answer.
  bool Written() const { return written_; }

  // The envelope writers. They read request_id from the context and do not stop the chain.
  void OK();
  void OK(const core::Json& data);
  void OKWithMessage(std::string_view message, const core::Json& data);
  void OKWithPage(core::Json items, int64_t total, int page, int page_size);
  // The same answer as OKWithPage(core::JsonListOrNull(items), ...), written without the document.
  template <class T>
  void OKWithRecordPage(const std::vector<T>& items, int64_t total, int page, int page_size) {
    std::string text;
    text.reserve(256 + items.size() * 512);
    text += core::kPageEnvelopeOpen;
    core::AppendJsonListOrNull(text, items);
    OKWithPageEnvelope(std::move(text), total, page, page_size);
  }
  // Ends a page answer begun with kPageEnvelopeOpen and its items (OKWithRecordPage).
  void OKWithPageEnvelope(std::string text, int64_t total, int page, int page_size);
  // A business error answers its code, its own message and the status of the code table; an
  // Unavailable one (no identifier node held) 10005 "服务暂不可用，请稍后重试" with HTTP 503; any other
  // error answers 10005 "内部错误" with HTTP 500.
  void Fail(const core::Error& err);
  void FailWithCode(int code, std::string_view message);
  // The envelope with an HTTP status of the transport's own (413, 408), not from the code table.
  void FailWithStatus(int http_status, int code, std::string_view message);

  // An empty answer with that status and the end of the chain (preflight answers).
  void AbortWithStatus(int status) {
    Status(status);
    written_ = true;
    Abort();
  }
  // Envelope failure and the end of the chain, for stages that refuse.
  void AbortWithError(const core::Error& err) {
    Fail(err);
    Abort();
  }

  // --- chain -------------------------------------------------------------------------------------
  void Next();
  void Abort();
  bool IsAborted() const { return index_ >= kAborted; }

  // The transport's objects, for the few answers the helpers above don't cover (streamed files).
  const httplib::Request& raw_request() const { return req_; }
  httplib::Response& raw_response() { return res_; }

  // Used by the router.
  void Begin(const HandlerChain* global, const HandlerChain* route, std::string pattern,
             std::vector<std::pair<std::string, std::string>> params);

 private:
  static constexpr size_t kAborted = static_cast<size_t>(1) << 40;
  void WriteEnvelope(int code, std::string_view message, const core::Json* data);
  const HandlerFunc* HandlerAt(size_t i) const;

  const httplib::Request& req_;
  httplib::Response& res_;
  BodySource* body_source_ = nullptr;
  // Declared before what the request holds, so that it is handed back after all of it was freed.
  std::optional<BodyBudget::Share> body_share_;
  mutable RequestBody body_;
  mutable std::optional<BodyStatus> body_status_;
  mutable bool spilled_read_ = false;  // the spilled body was read back into body_.data
  size_t body_limit_ = kDefaultBodyLimit;
  bool verified_ = false;
  std::string path_;
  std::string client_ip_;
  std::string route_pattern_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::optional<int64_t> tenant_id_;
  std::optional<int64_t> user_id_;
  std::optional<int64_t> perm_version_;
  std::string username_;
  std::string request_id_;
  std::unordered_map<std::string, std::any> values_;
  bool written_ = false;
  const HandlerChain* global_ = nullptr;
  const HandlerChain* route_ = nullptr;
  size_t index_ = static_cast<size_t>(-1);
};

// The client address rule: the peer, unless the peer is a loopback address (a local reverse proxy),
// in which case the first address of X-Forwarded-For when it is a list of valid addresses, else a valid
// X-Real-IP, else the peer.
std::string ResolveClientIP(std::string_view peer, std::string_view forwarded_for, std::string_view real_ip);
bool IsLoopbackAddress(std::string_view addr);

inline constexpr const char* kJSONContentType = "application/json; charset=utf-8";

}  // namespace norla::http
