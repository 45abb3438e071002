#pragma once

#include <zlib.h>

#include <string>

namespace norla::testing {

// Compresses a text given as pieces, each repeated, without ever holding the inflated text: hundreds of
// MiB of one byte compress to under a megabyte, as a crafted backup would.
class GzipPieces {
 public:
  GzipPieces() { deflateInit2(&z_, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_RLE); }
  ~GzipPieces() { deflateEnd(&z_); }
  GzipPieces(const GzipPieces&) = delete;
  GzipPieces& operator=(const GzipPieces&) = delete;

  GzipPieces& Add(const std::string& piece, size_t times = 1) {
    for (size_t i = 0; i < times; ++i) Feed(piece, Z_NO_FLUSH);
    return *this;
  }
  std::string Finish() {
    Feed("", Z_FINISH);
    return std::move(out_);
  }

 private:
  void Feed(const std::string& in, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[1 << 16];
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof(buf);
      deflate(&z_, flush);
      out_.append(buf, sizeof(buf) - z_.avail_out);
    } while (z_.avail_out == 0);
  }
  z_stream z_{};
  std::string out_;
};

}  // namespace norla::testing
