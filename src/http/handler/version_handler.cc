/*
 * Answers update checks and manages the registry of released packages, including the uploaded
 * files on disk. An update check asks the configured upstream first and falls back to the local
 * registry, where versions are compared by a number derived from their text. Create and update
 * share one JSON binder, while an upload reads form fields, saves the file under a name of its own
 * and then inserts the row. Links to uploaded files are stored relative to the server, made
 * absolute when listed, offered to clients or returned by an upload, and mapped back to a disk
 * path when a release is deleted.
 */
#include "http/handler/version_handler.h"

#include <httplib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/idgen.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/text.h"
#include "http/context.h"
#include "service/telemetry/telemetry.h"

namespace norla::http::handler {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The upload uses the platform as a folder name, so only these lower-case names reach the file
// system. The transparent comparator allows lookups without building a string.
const std::set<std::string, std::less<>> kValidPlatforms = {"android", "ios", "windows", "linux",
                                                            "harmony", "h5",  "macos"};

std::string Trim(std::string_view s) { return std::string(core::TrimSpace(s)); }

// A whole signed decimal number of up to 64 bits, or nullopt.
std::optional<int64_t> WholeNumber(std::string_view s) {
  int64_t v = 0;
  // A first refusal may be due only to a leading plus sign, so the rest is tried without it: "+5"
  // gives 5. A second sign, as in "+-5", is still refused.
  if (!core::ParseInt64(s, v)) {
    if (!s.empty() && s.front() == '+' && s.size() > 1 && s[1] != '-' && s[1] != '+' &&
        core::ParseInt64(s.substr(1), v))
      return v;
    return std::nullopt;
  }
  return v;
}

// a * m + b, saturating at the int64 bounds.
int64_t MulAddSaturating(int64_t a, int64_t m, int64_t b) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t prod = 0;
  if (__builtin_mul_overflow(a, m, &prod)) return a > 0 ? kMax : kMin;
  int64_t sum = 0;
  // The sum can overflow only when both terms have the same sign, so the sign of the product names
  // the bound.
  if (__builtin_add_overflow(prod, b, &sum)) return prod > 0 ? kMax : kMin;
  return sum;
}

std::optional<int64_t> PathID(const Context& c) { return WholeNumber(c.Param("id")); }

// The JSON body of create and update. Text keys must be texts, numbers whole numbers, flags booleans.
struct UpsertReq {
  std::string package_name, platform, version, min_version, download_url, file_name, changelog, build_date;
  int64_t version_code = 0, file_size = 0;
  bool force_update = false, is_published = false;
};

// The binding error's text, or "" when the body binds.
std::string BindUpsert(const std::string& body, UpsertReq& r) {
  auto parsed = core::ParseJson(body);
  if (!parsed.ok()) return parsed.error().Text();
  if (!parsed->is_object()) return "body must be a JSON object";
  const Json& j = *parsed;
  auto text = [&](const char* key, std::string& out) -> std::string {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return std::string(key) + ": expected a string";
    out = it->get<std::string>();
    // Held to its column, so that both engines take or refuse it alike.
    if (auto limit = db::TextColumnLimit("app_versions", key)) {
      // The limit counts bytes or characters depending on the column, so a Chinese text of 10
      // characters counts as 10 in one case and as 30 bytes in the other.
      if ((limit->bytes ? out.size() : core::CountChars(out)) > limit->max)
        return std::string(key) + " 超过 " + std::to_string(limit->max) + (limit->bytes ? " 字节" : " 个字符");
    }
    return {};
  };
  auto number = [&](const char* key, int64_t& out) -> std::string {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_number_integer()) return std::string(key) + ": expected an integer";
    // The JSON library keeps large positive integers as unsigned. Without this check
    // 9223372036854775808 would turn negative in the conversion to int64_t.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return std::string(key) + " 超出允许范围";
    out = it->get<int64_t>();
    return {};
  };
  auto flag = [&](const char* key, bool& out) -> std::string {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_boolean()) return std::string(key) + ": expected a boolean";
    out = it->get<bool>();
    return {};
  };
  // The braced list is evaluated in full, left to right, before the loop starts: every field is
  // read, and the first error in this order is the one returned.
  for (const std::string& err : {text("package_name", r.package_name), text("platform", r.platform),
                                 text("version", r.version), number("version_code", r.version_code),
                                 text("min_version", r.min_version), text("download_url", r.download_url),
                                 text("file_name", r.file_name), number("file_size", r.file_size),
                                 text("changelog", r.changelog), flag("force_update", r.force_update),
                                 flag("is_published", r.is_published), text("build_date", r.build_date)})
    if (!err.empty()) return err;
  // Checked after binding and without trimming, so only an absent, null or empty value is caught
  // here.
  if (r.platform.empty()) return "platform: required";
  if (r.version.empty()) return "version: required";
  return {};
}

// "0.0.0" gives the version code 0, so a release without a minimum does not force an ordinary
// version to update.
std::string OrDefaultMin(std::string_view v) {
  std::string t = Trim(v);
  return t.empty() ? "0.0.0" : t;
}

// "/" and "\" and ".." become "_", in one left-to-right pass.
std::string SafeVersion(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '/' || v[i] == '\\') {
      out += '_';
    } else if (v[i] == '.' && i + 1 < v.size() && v[i + 1] == '.') {
      out += '_';
      ++i;
    } else {
      out += v[i];
    }
  }
  return out;
}

// From the last "." after the last path separator, lower-cased; "" without one.
std::string Extension(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? name : name.substr(sep + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : core::ToLowerASCII(base.substr(dot));
}

// Writes the uploaded part to a file of its own in `dir`: "<stem>-<seconds><ext>", or with "-2", "-3", ...
// before the extension when an earlier upload holds that name. The name is claimed exclusively, so two
// uploads never share (or overwrite) one file. Returns the file name, or "" on failure.
std::string SaveUnique(const fs::path& dir, const std::string& stem, const std::string& ext,
                       const FormFile& file, std::string& failed_path) {
  // At most 999 names are tried, the first without a number; after that the save fails.
  for (int n = 1; n < 1000; ++n) {
    const std::string name = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ext;
    const fs::path path = dir / name;
    // The "x" mode makes fopen fail when the file exists, so the check and the creation are one
    // step and no other upload can slip in between.
    FILE* out = std::fopen(path.c_str(), "wbx");
    if (out == nullptr) {
      // Only a taken name is worth another try; other errors, such as a missing folder, would come
      // back with every name.
      if (errno == EEXIST) continue;
      failed_path = path.string();
      return {};
    }
    bool ok = true;
    // A part spilled to disk is copied in blocks of 64 KiB, and one held in memory is written at
    // once. An empty part leaves an empty file.
    if (!file.path.empty()) {
      std::ifstream in{std::string(file.path), std::ios::binary};
      char buf[1 << 16];
      while (ok && in) {
        in.read(buf, sizeof(buf));
        // The last read usually comes up short and sets the stream's fail state, so the count is
        // taken and written before the loop tests the stream again.
        const auto got = static_cast<size_t>(in.gcount());
        if (got > 0 && std::fwrite(buf, 1, got, out) != got) ok = false;
      }
      if (in.bad()) ok = false;
    } else if (!file.content.empty()) {
      ok = std::fwrite(file.content.data(), 1, file.content.size(), out) == file.content.size();
    }
    // Buffered data may reach the disk only at the close, so its result counts as part of the
    // write.
    if (std::fclose(out) != 0) ok = false;
    if (!ok) {
      std::error_code ec;
      // A partial file is removed, which also frees its name; an error of the removal itself is
      // ignored.
      fs::remove(path, ec);
      failed_path = path.string();
      return {};
    }
    return name;
  }
  failed_path = (dir / stem).string();
  return {};
}

}  // namespace

// Packs up to three parts as major * 10000 + minor * 100 + patch: "v1.2.3" gives (1 * 100 + 2) *
// 100 + 3 = 10203. Missing parts and parts that are not whole numbers count as 0, so "1.2" gives
// 10200, and an empty text gives 0.
int64_t ParseVersionCode(std::string_view version) {
  std::string v = core::ToLowerASCII(version);
  if (!v.empty() && v.front() == 'v') v.erase(0, 1);
  std::string_view t = core::TrimSpace(v);
  if (t.empty()) return 0;
  std::string_view parts[3];
  int n = 0;
  // At most two dots split the text; whatever follows the second one stays together as the third
  // part.
  while (n < 2) {
    size_t dot = t.find('.');
    if (dot == std::string_view::npos) break;
    parts[n++] = t.substr(0, dot);
    t = t.substr(dot + 1);
  }
  parts[n++] = t;
  int64_t nums[3] = {0, 0, 0};
  for (int i = 0; i < n; ++i) nums[i] = WholeNumber(core::TrimSpace(parts[i])).value_or(0);
  return MulAddSaturating(MulAddSaturating(nums[0], 100, nums[1]), 100, nums[2]);
}

// The derived codes decide first. With equal codes the raw texts are compared byte by byte, so the
// result is 0 only for identical texts: "1.2" and "1.2.0" both give 10200, and the shorter one
// sorts first.
int CompareVersion(std::string_view a, std::string_view b) {
  const int64_t ca = ParseVersionCode(a), cb = ParseVersionCode(b);
  if (ca != cb) return ca < cb ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Case and outer spaces do not matter, so " Yes " is true; everything else, an empty text
// included, is false.
bool ParseBoolForm(std::string_view v) {
  const std::string t = core::ToLowerASCII(core::TrimSpace(v));
  return t == "true" || t == "1" || t == "yes" || t == "on";
}

// Empty upload folder and server version get defaults here. An empty public base stays empty,
// which tells AbsoluteURL to build the base from the request. The allowed extensions are
// lower-case with their dot, the form Extension returns, so "x.tar.gz" is matched by ".gz".
VersionHandler::VersionHandler(std::shared_ptr<service::telemetry::AppVersionService> releases,
                               Options options)
    : releases_(std::move(releases)),
      public_base_url_(std::move(options.public_base_url)),
      upload_dir_(options.upload_dir.empty() ? "./data/uploads" : std::move(options.upload_dir)),
      server_version_(options.server_version.empty() ? "dev" : std::move(options.server_version)),
      clock_(options.clock),
      update_upstream_(std::move(options.update_upstream)),
      allowed_ext_{".apk", ".aab", ".ipa", ".exe", ".wgt", ".zip", ".gz", ".hap"} {}

core::Status VersionHandler::EnsureUploadDir() const {
  std::error_code ec;
  // Creates missing parents too and succeeds when the folder already exists, so it can be called
  // at every start.
  fs::create_directories(fs::path(upload_dir_) / "apk", ec);
  if (ec) return core::Error::Internal("mkdir upload dir: " + ec.message());
  return {};
}

std::string VersionHandler::AbsoluteURL(const Context& c, std::string_view link) const {
  if (link.empty()) return {};
  if (link.starts_with("http://") || link.starts_with("https://")) return std::string(link);
  std::string base = public_base_url_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) {
    // Without a configured base the link follows the address the client used, taken from the
    // request's headers.
    std::string scheme = c.Header("X-Forwarded-Proto");
    if (scheme.empty()) scheme = "http";  // the server speaks plain HTTP; TLS ends at a proxy
    base = scheme + "://" + c.Header("Host");
  }
  return base + (link.front() == '/' ? "" : "/") + std::string(link);
}

std::string VersionHandler::LocalPathFromURL(std::string_view link) const {
  if (link.empty()) return {};
  std::string_view rest = link;
  if (rest.starts_with("http://") || rest.starts_with("https://")) {
    if (rest.size() <= 8) return {};
    size_t slash = rest.find('/', 8);
    if (slash == std::string_view::npos) return {};
    rest = rest.substr(slash);
  }
  constexpr std::string_view kPrefix = "/uploads/";
  if (!rest.starts_with(kPrefix)) return {};
  rest.remove_prefix(kPrefix.size());
  // Refuses two dots anywhere in the rest, even inside a file name, before the text becomes a
  // path.
  if (rest.find("..") != std::string_view::npos) return {};
  // relative_path drops leading slashes. Joining an absolute path would replace the upload folder
  // instead of extending it.
  const fs::path joined = fs::path(upload_dir_) / fs::path(std::string(rest)).relative_path();
  std::error_code ec;
  const std::string root = fs::absolute(upload_dir_, ec).lexically_normal().string();
  // Both paths are made absolute and normalised by text alone, so the prefix test compares like
  // with like, and the file need not exist.
  const std::string abs = fs::absolute(joined, ec).lexically_normal().string();
  if (ec || !abs.starts_with(root)) return {};
  // The folder itself, or a sibling that merely shares its name as a prefix, is no file of it.
  if (abs.size() <= root.size() || (root.back() != '/' && abs[root.size()] != '/')) return {};
  return joined.string();
}

namespace {

// The cloud's answer to the same update check, or null when it cannot be had (unreachable, an error
// status, another code than 0, no data object).
std::optional<Json> AskUpstream(const std::string& base, const std::string& raw_query) {
  std::string origin = base;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  std::string prefix;
  if (size_t scheme = origin.find("://"); scheme != std::string::npos) {
    if (size_t slash = origin.find('/', scheme + 3); slash != std::string::npos) {
      prefix = origin.substr(slash);
      origin.resize(slash);
    }
  }
  try {
    httplib::Client client(origin);
    if (!client.is_valid()) return std::nullopt;
    // Five seconds to connect and ten for a read bound how long a silent upstream delays the local
    // answer.
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(10, 0);
    auto res = client.Get(prefix + "/api/v1/version/check" + (raw_query.empty() ? "" : "?" + raw_query));
    if (!res || res->status != 200) return std::nullopt;
    // With exceptions turned off, a malformed body yields a discarded value, which the is_object
    // test below rejects.
    Json body = Json::parse(res->body, nullptr, false);
    // The code compared as a JSON number: a peer's 1e300 must not meet an integer conversion.
    if (!body.is_object() || !body.contains("code") || !body["code"].is_number() || body["code"] != 0 ||
        !body.contains("data") || !body["data"].is_object())
      return std::nullopt;
    return body["data"];
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// An upstream answer is passed on as received, and the local registry is consulted only without an
// upstream or after it gave none. The local answer always has the same first five keys; the
// release details follow only when a release was found.
void VersionHandler::CheckUpdate(Context& c) {
  if (!update_upstream_.empty()) {
    if (auto answer = AskUpstream(update_upstream_, std::string(c.RawQuery()))) return c.OK(*answer);
    log::Warn("CheckUpdate: cloud server unreachable, answering from the local registry",
              {{"upstream", update_upstream_}});
  }
  const std::string current = Trim(c.Query("version"));
  // Only an absent platform means android; one sent empty stays empty and is looked up that way.
  const std::string platform = c.HasQuery("platform")
                                   ? core::ToLowerASCII(core::TrimSpace(c.Query("platform")))
                                   : std::string("android");
  std::string channel = Trim(c.Query("package"));
  if (channel.empty()) channel = Trim(c.Query("package_name"));

  auto found = releases_->LatestRelease(channel, platform);
  std::optional<model::AppVersion> rel;
  // A failed query is logged and then treated like a registry without a release: the client is
  // told that it is up to date instead of getting an error.
  if (!found.ok())
    log::Warn("CheckUpdate: query latest failed",
              {{"package", channel}, {"platform", platform}, log::Err(found.error())});
  else
    rel = std::move(*found);

  Json data;
  data["current_version"] = current;
  if (!rel) {
    data["latest_version"] = current;
    data["has_update"] = false;
    data["force_update"] = false;
    data["platform"] = platform;
    return c.OK(data);
  }
  // With current 1.0.0, minimum 1.1.0 and latest 1.2.0, the codes 10000 and 10100 put the client
  // below the minimum, so the update is forced even if the release does not ask for it. A client
  // that sends no version is offered the update, and it is forced only by the release's own flag.
  const bool below_min = !current.empty() && CompareVersion(current, rel->min_version) == -1;
  const bool has_update = current.empty() || below_min || CompareVersion(current, rel->version) == -1;
  const bool force = below_min || (has_update && rel->force_update == 1);
  data["latest_version"] = rel->version;
  data["has_update"] = has_update;
  data["force_update"] = force;
  data["platform"] = platform;
  data["version_code"] = static_cast<int64_t>(rel->version_code);
  data["build_date"] = rel->build_date;
  data["min_version"] = rel->min_version;
  data["download_url"] = AbsoluteURL(c, rel->download_url);
  data["file_size"] = static_cast<int64_t>(rel->file_size);
  data["changelog"] = rel->changelog;
  c.OK(data);
}

void VersionHandler::GetVersion(Context& c) { c.OK(Json{{"version", server_version_}}); }

void VersionHandler::AdminListVersions(Context& c) {
  const std::string platform = core::ToLowerASCII(c.Query("platform"));
  const std::string package = Trim(c.Query("package_name"));
  // The fallback applies only when the key is absent. A present value that is empty, not a number
  // or outside the int range gives 0, so "page=" asks for page 0, not page 1.
  auto int_or_zero = [&](const char* key, const char* fallback) {
    const std::string v = c.HasQuery(key) ? c.Query(key) : std::string(fallback);
    auto n = WholeNumber(v);
    if (!n || *n > std::numeric_limits<int>::max() || *n < std::numeric_limits<int>::min()) return 0;
    return static_cast<int>(*n);
  };
  const int page = int_or_zero("page", "1");
  const int page_size = int_or_zero("page_size", "20");
  auto r = releases_->List(package, platform, page, page_size);
  if (!r.ok()) return c.Fail(errcode::ErrInternal);
  // Only the copies in the answer get absolute links; the stored rows keep theirs.
  for (auto& v : r->items) v.download_url = AbsoluteURL(c, v.download_url);
  c.OKWithPage(core::JsonListOrNull(r->items), r->total, page, page_size);
}

void VersionHandler::AdminCreateVersion(Context& c) {
  UpsertReq req;
  if (std::string err = BindUpsert(c.Body(), req); !err.empty())
    return c.FailWithCode(errcode::ErrBadRequest.code(), "请求参数错误: " + err);
  model::AppVersion v;
  v.id = core::MustNextID();
  v.package_name = Trim(req.package_name);
  v.platform = core::ToLowerASCII(core::TrimSpace(req.platform));
  v.version = Trim(req.version);
  v.min_version = OrDefaultMin(req.min_version);
  // An explicit code wins. Zero counts as not given, and the code is then derived from the trimmed
  // version text.
  v.version_code = req.version_code != 0 ? req.version_code : ParseVersionCode(v.version);
  v.download_url = Trim(req.download_url);
  v.file_name = Trim(req.file_name);
  v.file_size = req.file_size;
  v.changelog = req.changelog;
  v.force_update = req.force_update ? 1 : 0;
  v.is_published = req.is_published ? 1 : 0;
  // A blank build date becomes today's local date; any other text is stored as sent.
  v.build_date = core::TrimSpace(req.build_date).empty() ? core::TodayLocal(Clock()) : req.build_date;
  if (auto st = releases_->Create(v); !st.ok()) {
    log::Error("AdminCreateVersion: insert failed", {log::Err(st.error())});
    return c.Fail(errcode::ErrInternal);
  }
  c.OK(Json(v));
}

// The row is loaded before the body is read, so an unknown id is reported ahead of a bad body. The
// loaded row is then changed field by field and written back whole, which keeps its id and
// whatever the body does not cover.
void VersionHandler::AdminUpdateVersion(Context& c) {
  auto id = PathID(c);
  if (!id) return c.Fail(errcode::ErrBadRequest);
  auto got = releases_->GetByID(*id);
  if (!got.ok()) return c.Fail(core::NotFoundOr(got.error()));
  UpsertReq req;
  if (std::string err = BindUpsert(c.Body(), req); !err.empty())
    return c.FailWithCode(errcode::ErrBadRequest.code(), "请求参数错误: " + err);
  model::AppVersion v = std::move(got).value();
  // Package, link, file name, build date and file size keep their stored value when the body
  // leaves them empty or 0, so this route cannot clear them with an empty value.
  if (!req.package_name.empty()) v.package_name = Trim(req.package_name);
  v.platform = core::ToLowerASCII(core::TrimSpace(req.platform));
  v.version = Trim(req.version);
  v.version_code = req.version_code != 0 ? req.version_code : ParseVersionCode(v.version);
  v.min_version = OrDefaultMin(req.min_version);
  if (!req.download_url.empty()) v.download_url = Trim(req.download_url);
  if (!req.file_name.empty()) v.file_name = Trim(req.file_name);
  if (!req.build_date.empty()) v.build_date = Trim(req.build_date);
  if (req.file_size != 0) v.file_size = req.file_size;
  // The changelog and both flags are replaced even when absent: a body without is_published
  // unpublishes the release.
  v.changelog = req.changelog;
  v.force_update = req.force_update ? 1 : 0;
  v.is_published = req.is_published ? 1 : 0;
  if (auto st = releases_->Update(v); !st.ok()) {
    log::Error("AdminUpdateVersion: update failed", {log::Err(st.error())});
    return c.Fail(errcode::ErrInternal);
  }
  c.OK(Json(v));
}

void VersionHandler::AdminSetPublished(Context& c) {
  auto id = PathID(c);
  if (!id) return c.Fail(errcode::ErrBadRequest);
  const std::string flag = core::ToLowerASCII(core::TrimSpace(c.Query("published")));
  // Only "true" and "1" publish, a shorter list than ParseBoolForm takes; an absent parameter
  // unpublishes.
  const bool published = flag == "true" || flag == "1";
  // Looked up first so that an unknown id gets the lookup's error instead of an internal one.
  if (auto got = releases_->GetByID(*id); !got.ok()) return c.Fail(core::NotFoundOr(got.error()));
  if (!releases_->SetPublished(*id, published).ok()) return c.Fail(errcode::ErrInternal);
  c.OK(Json{{"id", *id}, {"is_published", published}});
}

void VersionHandler::AdminDeleteVersion(Context& c) {
  auto id = PathID(c);
  if (!id) return c.Fail(errcode::ErrBadRequest);
  // The link has to be read while the row still exists, as it is the only record of where the file
  // lies. A failed lookup does not stop the deletion below.
  if (auto got = releases_->GetByID(*id); got.ok() && !got->download_url.empty()) {
    if (std::string path = LocalPathFromURL(got->download_url); !path.empty()) {
      std::error_code ec;
      // The error code is ignored, so a file that is already gone does not keep the row from being
      // deleted.
      fs::remove(path, ec);
    }
  }
  if (!releases_->Delete(*id).ok()) return c.Fail(errcode::ErrInternal);
  c.OK();
}

// Every check on the form runs before the disk is touched. The file is saved before the row is
// inserted, so a stored row does not point to a file that was never written.
void VersionHandler::AdminUploadAPK(Context& c) {
  const std::string platform = core::ToLowerASCII(core::TrimSpace(c.FormValue("platform").value_or("")));
  const std::string version = Trim(c.FormValue("version").value_or(""));
  const std::string package = Trim(c.FormValue("package_name").value_or(""));
  const int code = errcode::ErrBadRequest.code();
  if (platform.empty() || version.empty()) return c.FailWithCode(code, "platform 和 version 不能为空");
  if (!kValidPlatforms.contains(platform))
    return c.FailWithCode(code, "不支持的平台: " + core::Excerpt(platform));
  const std::string safe = SafeVersion(version);
  auto file = c.File("file");
  if (!file || file->filename.empty()) return c.FailWithCode(code, "未上传文件");
  const std::string ext = Extension(file->filename);
  if (!allowed_ext_.contains(ext)) return c.FailWithCode(code, "不支持的文件类型: " + core::Excerpt(ext));

  const fs::path dir = fs::path(upload_dir_) / "apk" / platform;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    log::Error("AdminUploadAPK: mkdir failed", {{"dir", dir.string()}, {"error", ec.message()}});
    return c.Fail(errcode::ErrInternal);
  }
  std::string stem = safe;
  for (char& ch : stem)
    if (ch == ' ') ch = '_';
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(Clock().Now().time_since_epoch()).count();
  // The upload time in seconds keeps repeated uploads of one version apart: "1.2.0" becomes a stem
  // like "1.2.0-<seconds>". SaveUnique settles clashes within the same second.
  stem += "-" + std::to_string(secs);
  std::string failed_path;
  const std::string name = SaveUnique(dir, stem, ext, *file, failed_path);
  if (name.empty()) {
    log::Error("AdminUploadAPK: save failed", {{"path", failed_path}});
    return c.Fail(errcode::ErrInternal);
  }
  const fs::path saved = dir / name;

  model::AppVersion v;
  v.id = core::MustNextID();
  v.package_name = package;
  v.platform = platform;
  // The row holds the cleaned version, the same text the file name and the derived code are built
  // from.
  v.version = safe;
  const std::string code_text = c.FormValue("version_code").value_or("");
  // An absent, unreadable or zero code falls through to the derived one instead of refusing the
  // upload.
  v.version_code = WholeNumber(code_text).value_or(0);
  if (v.version_code == 0) v.version_code = ParseVersionCode(safe);
  v.min_version = OrDefaultMin(c.FormValue("min_version").value_or(""));
  // Stored without a host so that the link survives a change of the public address;
  // LocalPathFromURL relies on the "/uploads/" prefix.
  v.download_url = "/uploads/apk/" + platform + "/" + name;
  v.file_name = std::string(file->filename);
  v.file_size = static_cast<int64_t>(file->size);
  v.changelog = c.FormValue("changelog").value_or("");
  v.force_update = ParseBoolForm(c.FormValue("force_update").value_or("")) ? 1 : 0;
  v.is_published = ParseBoolForm(c.FormValue("is_published").value_or("")) ? 1 : 0;
  v.build_date = core::TodayLocal(Clock());
  if (auto st = releases_->Create(v); !st.ok()) {
    // Without its row the file could no longer be found through the registry, so it is removed
    // again.
    fs::remove(saved, ec);
    log::Error("AdminUploadAPK: db insert failed (file removed)", {log::Err(st.error())});
    return c.Fail(errcode::ErrInternal);
  }
  // Done after the insert, so only the answer carries the absolute link.
  v.download_url = AbsoluteURL(c, v.download_url);
  c.OK(Json(v));
}

}  // namespace norla::http::handler
