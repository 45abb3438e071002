#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/embedded.h"
#include "http/context.h"

namespace norla::http {

// The front-end build, compiled into the program. Defined by the build (embedded web/dist, or the
// placeholder page).
const std::vector<core::EmbeddedFile>& EmbeddedWeb();

// Name -> bytes lookup over embedded files. A file "<name>.gz" embedded beside "<name>" is its gzip
// form (made at build time), sent instead to clients that accept gzip.
class EmbeddedFS {
 public:
  explicit EmbeddedFS(const std::vector<core::EmbeddedFile>& files);
  // nullptr when no file has that name ("" included).
  const std::string_view* Find(std::string_view name) const;
  // The gzip form of the file, or nullptr when it has none.
  const std::string_view* FindGzip(std::string_view name) const;
  // A strong validator of the file's bytes ("\"<hex>\""), empty when there is no such file.
  std::string ETag(std::string_view name) const;

 private:
  struct Entry {
    std::string_view data;
    std::string_view gzip;
    bool has_gzip = false;
    mutable std::once_flag etag_once;
    mutable std::string etag;
  };
  const Entry* Lookup(std::string_view name) const;
  std::unordered_map<std::string, Entry> files_;
};

// Whether an Accept-Encoding header value admits gzip (listed without q=0, or "*").
bool AcceptsGzip(std::string_view accept_encoding);

// Content type from the file name's extension.
std::string ContentTypeFor(std::string_view name);

// What runs for every request no route takes: the JSON 404 under /api/ and /swagger/, else the
// embedded front-end: an existing file as it is (hashed files under /assets/ cached for a year), any
// other path the front-end's index.html with Cache-Control "no-cache". Every file carries an ETag and
// a request naming it in If-None-Match is answered 304; a client accepting gzip gets the gzip form
// where one was built (Content-Encoding: gzip, Vary: Accept-Encoding).
HandlerFunc FrontendFallback(std::shared_ptr<const EmbeddedFS> fs);

enum class UploadLookup { kFile, kMissing, kRefused };

// Resolves the decoded part of the path behind /uploads inside `root`. ".." segments, absolute paths
// and symbolic links that lead out of the folder are kRefused; anything that is not a regular file is
// kMissing.
UploadLookup ResolveUpload(const std::string& root, std::string_view relative, std::string& file_out);

// GET/HEAD /uploads/*filepath: the file from the upload folder; a missing file goes to `fallback`, a
// path that tries to leave the folder answers the JSON 404.
HandlerFunc UploadsHandler(std::string upload_dir, HandlerFunc fallback);

// The JSON 404 of the API paths.
void AnswerJSONNotFound(Context& c);

}  // namespace norla::http
