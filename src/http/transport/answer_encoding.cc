#include "http/transport/answer_encoding.h"

#include <httplib.h>
#include <zlib.h>

#include <limits>
#include <string>

#include "http/static_files.h"

namespace norla::http::transport {

namespace {

// Answers smaller than this go out uncompressed: the bytes saved do not pay for the work.
constexpr size_t kCompressMinBytes = 1024;

// Whether an answer of this type is text worth compressing (JSON, texts, SVG, JavaScript).
bool CompressibleType(const std::string& type) {
  return type.starts_with("application/json") || type.starts_with("text/") ||
         type.starts_with("image/svg+xml") || type.starts_with("application/javascript");
}

// gzip of `in` at a fast level (answers are made per request), or false when zlib fails.
bool GzipFast(const std::string& in, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, 4, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

}  // namespace

void ChooseEncoding(httplib::Request& req, httplib::Response& res) {
  auto it = req.headers.find("Accept-Encoding");
  if (it == req.headers.end()) return;
  const bool gzip = AcceptsGzip(it->second);
  req.headers.erase("Accept-Encoding");
  if (!gzip || res.body.size() < kCompressMinBytes || res.has_header("Content-Encoding") ||
      res.body.size() > std::numeric_limits<uInt>::max() / 2 ||
      !CompressibleType(res.get_header_value("Content-Type"))) {
    return;
  }
  std::string packed;
  if (!GzipFast(res.body, packed) || packed.size() >= res.body.size()) return;
  res.body.swap(packed);
  res.set_header("Content-Encoding", "gzip");
  res.set_header("Vary", "Accept-Encoding");
}

}  // namespace norla::http::transport
