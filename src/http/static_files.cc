#include "http/static_files.h"

#include <filesystem>
#include <system_error>

#include "core/text.h"

namespace norla::http {

namespace fs = std::filesystem;

EmbeddedFS::EmbeddedFS(const std::vector<core::EmbeddedFile>& files) {
  for (const auto& f : files) files_.emplace(std::string(f.name), f.data);
}

const std::string_view* EmbeddedFS::Find(std::string_view name) const {
  if (name.empty()) return nullptr;
  auto it = files_.find(std::string(name));
  return it == files_.end() ? nullptr : &it->second;
}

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
    if (path.starts_with("/api/") || path.starts_with("/swagger/")) {
      AnswerJSONNotFound(c);
      return;
    }
    std::string_view name = path;
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    const std::string_view* file = web->Find(name);
    if (file == nullptr || name == "index.html") {
      // The front-end's own routes load the single page; never cache it, or an update is not seen.
      const std::string_view* index = web->Find("index.html");
      c.SetHeader("Cache-Control", "no-cache");
      if (index == nullptr) {
        c.String(404, "front-end not built");
        return;
      }
      c.SetPath("/");
      c.Status(200);
      c.StaticData("text/html; charset=utf-8", *index);
      return;
    }
    if (path.starts_with("/assets/")) c.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
    c.Status(200);
    c.StaticData(ContentTypeFor(name), *file);
  };
}

UploadLookup ResolveUpload(const std::string& root, std::string_view relative, std::string& file_out) {
  while (!relative.empty() && relative.front() == '/') {
    // "/uploads//etc/passwd" arrives as "//etc/passwd": an absolute path in disguise.
    if (relative.size() > 1 && relative[1] == '/') return UploadLookup::kRefused;
    relative.remove_prefix(1);
  }
  if (relative.empty()) return UploadLookup::kMissing;
  if (relative.find('\0') != std::string_view::npos || relative.find('\\') != std::string_view::npos)
    return UploadLookup::kRefused;
  const fs::path rel{std::string(relative)};
  if (rel.is_absolute() || rel.has_root_name()) return UploadLookup::kRefused;
  for (const auto& part : rel) {
    if (part == "..") return UploadLookup::kRefused;
  }
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return UploadLookup::kMissing;
  const fs::path candidate = base / rel;
  if (!fs::exists(fs::symlink_status(candidate, ec))) return UploadLookup::kMissing;
  const fs::path real = fs::canonical(candidate, ec);
  if (ec) return UploadLookup::kMissing;  // a dangling link
  // Symbolic links may point anywhere; what is served must really lie inside the folder.
  auto [root_end, real_it] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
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
        if (!c.ServeFile(file, ContentTypeFor(file))) {
          c.Status(404);
          fallback(c);
        }
        return;
    }
  };
}

}  // namespace norla::http
