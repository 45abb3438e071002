/*
 * Issues API keys and keeps webhook registrations for tenants. Secrets are sealed by the SecretBox
 * before the repositories get them; validating a key opens its secret again, while listing keys
 * and reading webhooks return records without opening anything. A webhook URL is checked before
 * each create or update, and that check looks host names up through one process-wide resolver
 * guarded by a mutex. Errors travel back as Status or Result, and the repository write comes last,
 * so a failed check or sealing stores nothing.
 */
#include "service/openapi/service.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "core/clock.h"
#include "core/error.h"
#include "core/idgen.h"
#include "core/text.h"
#include "repo/openapi_repo.h"
#include "repo/repos.h"

namespace norla::service::openapi {

using core::Error;
using core::Result;
using core::Status;

namespace {

const Error kErrNoScope = Error::New(errcode::ErrBadRequest.code(), "请选择可访问范围");

// Each comma-separated entry, trimmed; empty entries skipped.
template <class F>
void ForEachScope(std::string_view permissions, F&& f) {
  // " products,,orders" calls f with "products" and then "orders"; the empty middle entry is
  // dropped.
  while (!permissions.empty()) {
    size_t comma = permissions.find(',');
    std::string_view part = core::TrimSpace(permissions.substr(0, comma));
    if (!part.empty()) f(part);
    // This was the last entry. Without the break, npos + 1 would wrap to 0, nothing would be
    // removed and the loop would never end.
    if (comma == std::string_view::npos) break;
    permissions.remove_prefix(comma + 1);
  }
}

// The match is exact and case-sensitive, so "Products" is unknown.
bool KnownScope(std::string_view s) {
  for (auto k : kScopes)
    if (k == s) return true;
  return false;
}

// An IPv4 address (host order) that must not be a webhook target.
bool InternalV4(uint32_t a) {
  return (a >> 24) == 127 ||                 // loopback
         (a >> 24) == 10 ||                  // private
         (a & 0xFFF00000u) == 0xAC100000u ||  // 172.16/12
         (a & 0xFFFF0000u) == 0xC0A80000u ||  // 192.168/16
         (a & 0xFFFF0000u) == 0xA9FE0000u ||  // link-local 169.254/16
         (a & 0xFFFFFF00u) == 0xE0000000u;    // link-local multicast 224.0.0/24
}

// Takes the 16 address bytes in network order, as in6_addr holds them.
bool InternalV6(const unsigned char* b) {
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, kLoopback, 16) == 0) return true;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) {
    uint32_t a = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
    return InternalV4(a);
  }
  // The mask drops the lowest bit, so a first byte of either fc or fd matches.
  if ((b[0] & 0xfe) == 0xfc) return true;                  // unique local fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local fe80::/10
  // The upper half of the second byte holds flags and is ignored, so ff12:: counts like ff02::.
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return true;  // link-local multicast ff02::/16
  return false;
}

// The URI rule for schemes: a letter first, then letters, digits, "+", "-" or ".".
bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool SystemResolve(const std::string& host, std::vector<std::string>& addresses) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  // Frees the list on every way out, including an exception while an address is being appended.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    // Starts empty so that an entry of another address family leaves no text and is skipped below.
    char text[INET6_ADDRSTRLEN] = {0};
    if (p->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, text, sizeof text);
    else if (p->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, text, sizeof text);
    if (text[0] != '\0') addresses.emplace_back(text);
  }
  return true;
}

// Guards g_resolver, which may be replaced while another thread validates a URL.
std::mutex g_resolver_mu;
HostResolver g_resolver = SystemResolve;

// Returns a copy, so the lookup itself runs without the lock and a slow name server does not hold
// up other callers.
HostResolver Resolver() {
  std::lock_guard lock(g_resolver_mu);
  return g_resolver;
}

}  // namespace

// An empty function puts the system resolver back, so g_resolver is always callable.
void SetHostResolver(HostResolver resolver) {
  std::lock_guard lock(g_resolver_mu);
  g_resolver = resolver ? std::move(resolver) : HostResolver(SystemResolve);
}

// Compares whole trimmed entries, not substrings: "orders2" does not grant "orders". An empty
// scope is never granted, because empty entries are skipped.
bool HasScope(std::string_view permissions, std::string_view scope) {
  bool found = false;
  ForEachScope(permissions, [&](std::string_view s) { found = found || s == scope; });
  return found;
}

// The cut keeps the result from being longer than n characters, whatever length RandomHex gives
// for n.
std::string generateRandomHex(size_t n) { return core::RandomHex(n).substr(0, n); }

// Works from the outside in: characters, scheme, authority, host and port, forbidden names, then
// the resolved addresses. The first failure returns, so the name lookup runs only for a URL that
// passed the textual checks.
Status ValidateWebhookURL(std::string_view url) {
  for (char c : url) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters. With it, UTF-8 text passes this check.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ')
      return Error::Internal("invalid URL: invalid character in URL");
  }
  // scheme ":" ["//" authority] path
  std::string scheme;
  std::string_view rest = url;
  size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool ok = true;
    for (size_t i = 0; i < colon; ++i) ok = ok && IsSchemeChar(url[i], i == 0);
    if (ok) {
      scheme = core::ToLowerASCII(url.substr(0, colon));
      rest = url.substr(colon + 1);
    }
  } else if (colon == 0) {
    return Error::Internal("invalid URL: missing protocol scheme");
  }
  if (scheme != "http" && scheme != "https") return Error::Internal("webhook URL must use http or https scheme");
  std::string_view authority;
  // The authority ends at the first "/", "?" or "#". "http:example.com" has no "//", so the
  // authority stays empty and the URL fails for want of a hostname.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    authority = rest.substr(0, rest.find_first_of("/?#"));
  }
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view port;
  // An IPv6 literal contains colons itself, so the brackets mark its end: "[::1]:8080" gives host
  // "::1" and port "8080".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::Internal("invalid URL: missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error::Internal("invalid URL: invalid port after host");
      port = after.substr(1);
    }
  } else {
    // Without a colon c is npos; substr then takes the whole authority as host and port stays
    // empty.
    size_t c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  // An empty port, as in "example.com:", passes.
  for (char ch : port) {
    if (ch < '0' || ch > '9') return Error::Internal("invalid URL: invalid port \":" + std::string(port) + "\"");
  }
  if (host.empty()) return Error::Internal("webhook URL must have a hostname");
  const std::string lower = core::ToLowerASCII(host);
  auto ends_with = [](std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
  };
  // These names are refused before the lookup, whatever the resolver would answer. The dot in
  // ".local" lets a name such as "mylocal" through to the lookup.
  if (lower == "localhost" || ends_with(lower, ".local") || lower == "metadata.google.internal")
    return Error::Internal("webhook URL must not target internal hosts");

  std::vector<std::string> addresses;
  if (!Resolver()(std::string(host), addresses)) return {};  // unresolvable: accepted
  // One internal address among several is enough to refuse the URL, so the loop accepts only after
  // the last one.
  for (const std::string& text : addresses) {
    bool internal = false;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
      // inet_pton writes network order, while InternalV4 expects host order.
      internal = InternalV4(ntohl(v4.s_addr));
    } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
      internal = InternalV6(v6.s6_addr);
    } else {
      continue;  // not an address text
    }
    if (internal) return Error::Internal("webhook URL must not resolve to a private/internal IP (" + text + ")");
  }
  return {};
}

// ---- API keys ------------------------------------------------------------------------------------

APIKeyService::APIKeyService(const repo::Repos& repos, std::shared_ptr<SecretBox> box)
    : APIKeyService(repos.api_key, std::move(box)) {}

WebhookService::WebhookService(const repo::Repos& repos, std::shared_ptr<SecretBox> box)
    : WebhookService(repos.webhook, repos.webhook_log, std::move(box)) {}

// Checks permissions and expiry before drawing random text or an id. The returned pair carries the
// plain secret, while the stored record gets the sealed one.
Result<CreatedKey> APIKeyService::Create(int64_t tenant_id, std::string_view key_name,
                                         std::string_view permissions, int64_t rate_limit,
                                         std::string_view expire_at, int64_t user_id) {
  // "products, orders" counts 2 and passes, "products,stock" is an unknown area, and ",," counts 0
  // and gets the message asking for a scope.
  bool scopes_ok = true;
  size_t scopes = 0;
  ForEachScope(permissions, [&](std::string_view s) {
    scopes_ok = scopes_ok && KnownScope(s);
    ++scopes;
  });
  if (!scopes_ok) return errcode::ErrBadRequest.Wrap("permissions: unknown area");
  // A key without an area would be refused by every open-API route.
  if (scopes == 0) return kErrNoScope;
  // The check at use reads exactly this form (UTC); anything else would lock the key out at once.
  core::TimePoint when;
  // An empty expiry is allowed and leaves expire_at unset. "2030-01-31 08:00:00" has the required
  // 19 characters.
  if (!expire_at.empty() && (expire_at.size() != 19 || !core::ParseUTC(expire_at, when)))
    return errcode::ErrBadRequest.Wrap("expire_at: expected YYYY-MM-DD HH:MM:SS");

  CreatedKey out;
  out.api_key = generateRandomHex(32);
  out.api_secret = generateRandomHex(64);
  NORLA_ASSIGN_OR_RETURN(int64_t id, core::NextID());
  model::APIKey k;
  k.id = id;
  k.tenant_id = tenant_id;
  k.key_name = std::string(key_name);
  k.api_key = out.api_key;
  NORLA_ASSIGN_OR_RETURN(k.api_secret, box_->Seal(out.api_secret));
  if (!permissions.empty()) k.permissions = std::string(permissions);
  // Zero or a negative limit becomes 100, so it never means "unlimited" or "blocked".
  k.rate_limit = rate_limit <= 0 ? 100 : rate_limit;
  k.created_by = user_id;
  if (!expire_at.empty()) k.expire_at = std::string(expire_at);
  NORLA_TRY(repo_->Create(k));
  return out;
}

// This method itself compares neither the expiry nor the permissions; both are in the returned
// record.
Result<model::APIKey> APIKeyService::Validate(std::string_view api_key) {
  NORLA_ASSIGN_OR_RETURN(model::APIKey k, repo_->GetByAPIKey(api_key));
  // Replaces the sealed text in this copy only; the stored row is not written.
  NORLA_ASSIGN_OR_RETURN(k.api_secret, box_->Open(k.api_secret));
  return k;
}

Status APIKeyService::UpdateLastUsed(int64_t id) { return repo_->UpdateLastUsed(id); }

Result<std::vector<model::APIKey>> APIKeyService::List(int64_t tenant_id) { return repo_->List(tenant_id); }

Status APIKeyService::Delete(int64_t tenant_id, int64_t id) { return repo_->Delete(tenant_id, id); }

// ---- webhooks ------------------------------------------------------------------------------------

Status WebhookService::Create(model::Webhook& w) {
  // Runs first, so a refused URL leaves the caller's record untouched.
  NORLA_TRY(ValidateWebhookURL(w.url));
  NORLA_ASSIGN_OR_RETURN(w.id, core::NextID());
  w.is_active = 1;
  w.fail_count = 0;
  // Sealing happens on a copy: the caller's record keeps the plain secret and receives the new id,
  // while the repository sees only the sealed text.
  model::Webhook stored = w;
  if (w.secret.valid) {
    NORLA_ASSIGN_OR_RETURN(std::string sealed, box_->Seal(w.secret.value));
    stored.secret = sealed;
  }
  return repo_->Create(stored);
}

// A record read back from the repository must come with secret_plain false. Sealing its secret
// again would wrap it twice, and Open would then yield the sealed text instead of the secret.
Status WebhookService::Update(const model::Webhook& w, bool secret_plain) {
  NORLA_TRY(ValidateWebhookURL(w.url));
  model::Webhook stored = w;
  if (secret_plain && w.secret.valid) {
    NORLA_ASSIGN_OR_RETURN(std::string sealed, box_->Seal(w.secret.value));
    stored.secret = sealed;
  }
  return repo_->Update(stored);
}

Result<std::vector<model::Webhook>> WebhookService::List(int64_t tenant_id) { return repo_->List(tenant_id); }

Result<model::Webhook> WebhookService::GetByID(int64_t tenant_id, int64_t id) {
  return repo_->GetByID(tenant_id, id);
}

Status WebhookService::Delete(int64_t tenant_id, int64_t id) { return repo_->Delete(tenant_id, id); }

Result<repo::Paged<model::WebhookLog>> WebhookService::ListLogs(int64_t tenant_id, int64_t webhook_id, int page,
                                                                int page_size) {
  // Values out of range are replaced, not clipped: page -1 with size 500 becomes page 1 with size
  // 20, not 100.
  if (page <= 0) page = 1;
  if (page_size < 1 || page_size > 100) page_size = 20;
  return logs_->ListByWebhook(tenant_id, webhook_id, page, page_size);
}

}  // namespace norla::service::openapi
