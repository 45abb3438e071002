/*
 * Answers requests for files from two sources: bytes compiled into the program and an upload
 * folder on disk. FrontendFallback turns a request path into a name, looks it up in EmbeddedFS and
 * answers through SendEmbedded, which chooses between a 304, the gzip form and the plain bytes.
 * UploadsHandler lets ResolveUpload judge the path first, serves the file if there is one, and
 * passes a miss on to the fallback. An EmbeddedFS is filled in its constructor; after that only
 * the cached ETags change, each guarded by its own once_flag.
 */
#include "http/static_files.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/text.h"

namespace norla::http {

namespace fs = std::filesystem;

namespace {

// FNV-1a, 64 bits: a validator of embedded bytes, not a defence against anyone.
std::string HashTag(std::string_view data) {
  uint64_t h = 1469598103934665603ull;
  // Read as unsigned: where char is signed, byte 0xff would widen to -1 and flip all 64 bits of
  // the hash instead of the low 8.
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Two quotes, 16 hex digits and the terminator take 19 bytes. The quotes belong to the tag,
  // because NamesETag compares them too.
  char buf[24];
  std::snprintf(buf, sizeof(buf), "\"%016llx\"", static_cast<unsigned long long>(h));
  return buf;
}

// Whether an If-None-Match value names `etag` (or is "*"). Weak forms (W/"...") match too, as the
// comparison for GET requires.
bool NamesETag(std::string_view header, std::string_view etag) {
  size_t pos = 0;
  while (pos < header.size()) {
    // With the header "a", W/"b" and the tag "b", the second item is trimmed and loses its W/
    // before it matches. Tags made by HashTag contain no comma, so this split never cuts one
    // apart.
    size_t comma = header.find(',', pos);
    std::string_view item =
        header.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
    // Needed before the step below: npos + 1 wraps to 0, and the loop would start over without
    // end.
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

}  // namespace

// Two passes, because a .gz file may be listed before its plain file. Only views are stored, so
// the embedded bytes must outlive this object.
EmbeddedFS::EmbeddedFS(const std::vector<core::EmbeddedFile>& files) {
  // Entries are created in place, since a once_flag can be neither copied nor moved. If a name
  // occurs twice, the later data wins.
  for (const auto& f : files) files_[std::string(f.name)].data = f.data;
  for (auto& [name, entry] : files_) {
    if (name.ends_with(".gz")) {
      // Dropping three characters turns "app.js.gz" into "app.js". A .gz file without a plain
      // partner is kept as an ordinary file, and a paired one can still be fetched under its own
      // name.
      auto plain = files_.find(name.substr(0, name.size() - 3));
      if (plain != files_.end()) {
        plain->second.gzip = entry.data;
        plain->second.has_gzip = true;
      }
    }
  }
}

// The returned pointer stays valid as long as the object does, because the map is not changed
// after construction.
const EmbeddedFS::Entry* EmbeddedFS::Lookup(std::string_view name) const {
  if (name.empty()) return nullptr;
  auto it = files_.find(std::string(name));
  return it == files_.end() ? nullptr : &it->second;
}

const std::string_view* EmbeddedFS::Find(std::string_view name) const {
  const Entry* e = Lookup(name);
  return e ? &e->data : nullptr;
}

const std::string_view* EmbeddedFS::FindGzip(std::string_view name) const {
  const Entry* e = Lookup(name);
  return e && e->has_gzip ? &e->gzip : nullptr;
}

std::string EmbeddedFS::ETag(std::string_view name) const {
  const Entry* e = Lookup(name);
  if (!e) return std::string();
  // Hashed when first asked for: hashing every file at start-up would keep all of them (most never
  // served) resident.
  std::call_once(e->etag_once, [e] { e->etag = HashTag(e->data); });
  // Threads that ask for the same tag at the same time wait in call_once, so the string is
  // complete when it is read here.
  return e->etag;
}

bool AcceptsGzip(std::string_view value) {
  size_t pos = 0;
  while (pos < value.size()) {
    size_t comma = value.find(',', pos);
    std::string_view item =
        value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // Advanced before the checks below, so that `continue` moves on to the next item. After the
    // last item it equals the size and ends the loop.
    pos = comma == std::string_view::npos ? value.size() : comma + 1;
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    if (!(core::ToLowerASCII(coding) == "gzip" || coding == "*")) continue;
    if (semi == std::string_view::npos) return true;
    // "q=0", "q=0.0", "q=0.000": refused; any other weight admits it.
    std::string_view q = item.substr(semi + 1);
    while (!q.empty() && q.front() == ' ') q.remove_prefix(1);
    if (!(q.starts_with("q=") || q.starts_with("Q="))) return true;
    q.remove_prefix(2);
    // For "gzip;q=0.5" the rest is "0.5": the leading 0 sets the flag, the point keeps it and the
    // 5 clears it, so gzip is admitted. For "0.0" the flag stays set and the search goes on. An
    // empty weight counts as non-zero.
    bool zero = !q.empty() && q.front() == '0';
    for (size_t i = 1; zero && i < q.size(); ++i) zero = q[i] == '0' || q[i] == '.';
    if (!zero) return true;
  }
  return false;
}

namespace {

// Sends an embedded file: 304 when the client holds it, else its gzip form when accepted.
void SendEmbedded(Context& c, const EmbeddedFS& web, std::string_view name, const std::string& content_type) {
  const std::string etag = web.ETag(name);
  const std::string_view* gz = web.FindGzip(name);
  // Set before the form is chosen, so the plain answer and the 304 carry it too; otherwise a
  // shared cache could hand one client's form to another.
  if (gz) c.SetHeader("Vary", "Accept-Encoding");
  const std::string inm = c.Header("If-None-Match");
  if (!etag.empty()) c.SetHeader("ETag", etag);
  if (!etag.empty() && !inm.empty() && NamesETag(inm, etag)) {
    c.Status(304);
    c.Data(304, content_type, std::string());
    return;
  }
  c.Status(200);
  if (gz && AcceptsGzip(c.Header("Accept-Encoding"))) {
    c.SetHeader("Content-Encoding", "gzip");
    c.StaticData(content_type, *gz);
    return;
  }
  // Dereferenced without a test: callers must have found `name` in `web` before they call this
  // function.
  c.StaticData(content_type, *web.Find(name));
}

}  // namespace

std::string ContentTypeFor(std::string_view name) {
  static const std::unordered_map<std::string, std::string> kTypes = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"apk", "application/vnd.android.package-archive"},
      {"csv", "text/csv; charset=utf-8"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  // The folder part is cut off first, so that in "v1.2/readme" the dot is not taken for an
  // extension. Only the last extension counts, in any letter case: "a.tar.GZ" is looked up as
  // "gz".
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto it = kTypes.find(core::ToLowerASCII(base.substr(dot + 1)));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

void AnswerJSONNotFound(Context& c) { c.Data(404, kJSONContentType, R"({"code":404,"message":"not found"})"); }

HandlerFunc FrontendFallback(std::shared_ptr<const EmbeddedFS> web) {
  return [web = std::move(web)](Context& c) {
    const std::string& path = c.Path();
    // The trailing slash matters: "/api" by itself is treated as a front-end path.
    if (path.starts_with("/api/") || path.starts_with("/swagger/")) {
      AnswerJSONNotFound(c);
      return;
    }
    std::string_view name = path;
    // Embedded names have no leading slash: "/assets/app.js" becomes "assets/app.js", and "/"
    // becomes the empty name, which is never found and so leads to index.html.
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    const std::string_view* file = web->Find(name);
    // A direct request for index.html takes this branch too, so the page gets the same no-cache
    // header under either address.
    if (file == nullptr || name == "index.html") {
      // The front-end's own routes load the single page; never cache it, or an update is not seen.
      const std::string_view* index = web->Find("index.html");
      c.SetHeader("Cache-Control", "no-cache");
      if (index == nullptr) {
        c.String(404, "front-end not built");
        return;
      }
      // `path` and `name` refer to the context's own path, so neither is used after this call; the
      // file name below is a literal.
      c.SetPath("/");
      SendEmbedded(c, *web, "index.html", "text/html; charset=utf-8");
      return;
    }
    // 31536000 seconds are 365 days. A file under /assets/ must get a new name when its content
    // changes, since browsers will not ask for the old name again in that time.
    if (path.starts_with("/assets/")) c.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
    SendEmbedded(c, *web, name, ContentTypeFor(name));
  };
}

// Checks the text of the path first, then what is on disk. `file_out` is written only when the
// result is kFile.
UploadLookup ResolveUpload(const std::string& root, std::string_view relative, std::string& file_out) {
  while (!relative.empty() && relative.front() == '/') {
    // "/uploads//etc/passwd" arrives as "//etc/passwd": an absolute path in disguise.
    if (relative.size() > 1 && relative[1] == '/') return UploadLookup::kRefused;
    relative.remove_prefix(1);
  }
  if (relative.empty()) return UploadLookup::kMissing;
  // System calls would end the name at a NUL, and a backslash separates folders on Windows; both
  // are refused on every platform.
  if (relative.find('\0') != std::string_view::npos || relative.find('\\') != std::string_view::npos)
    return UploadLookup::kRefused;
  const fs::path rel{std::string(relative)};
  // A Windows path such as "C:x" is not absolute but still names a drive, hence the second test.
  if (rel.is_absolute() || rel.has_root_name()) return UploadLookup::kRefused;
  for (const auto& part : rel) {
    // Refused even where the result would stay inside, as in "a/../b.png".
    if (part == "..") return UploadLookup::kRefused;
  }
  std::error_code ec;
  // The root is resolved as well, so that a link in its own path does not make every file look as
  // if it lay outside.
  const fs::path base = fs::canonical(root, ec);
  if (ec) return UploadLookup::kMissing;
  const fs::path candidate = base / rel;
  // Looks at the link itself and not at its target, so a dangling link passes here and is caught
  // by canonical below.
  if (!fs::exists(fs::symlink_status(candidate, ec))) return UploadLookup::kMissing;
  const fs::path real = fs::canonical(candidate, ec);
  if (ec) return UploadLookup::kMissing;  // a dangling link
  // Symbolic links may point anywhere; what is served must really lie inside the folder.
  auto [root_end, real_it] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  // Compared part by part: for the root /srv/up, the file /srv/up2/a differs at "up2", where a
  // plain text prefix would have matched. A path of "." resolves to the root itself and is refused
  // too.
  if (root_end != base.end() || real == base) return UploadLookup::kRefused;
  if (!fs::is_regular_file(real, ec)) return UploadLookup::kMissing;
  file_out = real.string();
  return UploadLookup::kFile;
}

HandlerFunc UploadsHandler(std::string upload_dir, HandlerFunc fallback) {
  return [root = std::move(upload_dir), fallback = std::move(fallback)](Context& c) {
    std::string file;
    switch (ResolveUpload(root, c.Param("filepath"), file)) {
      case UploadLookup::kRefused:
        AnswerJSONNotFound(c);
        return;
      case UploadLookup::kMissing:
        c.Status(404);
        fallback(c);
        return;
      case UploadLookup::kFile:
        // The type comes from the resolved file, so a link takes the extension of its target. A
        // file that cannot be served after all is handled like a missing one.
        if (!c.ServeFile(file, ContentTypeFor(file))) {
          c.Status(404);
          fallback(c);
        }
        return;
    }
  };
}

}  // namespace norla::http
