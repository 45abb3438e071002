#pragma once

#include <zlib.h>

#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>
#include <vector>

#include "core/result.h"

namespace norla::service::migration {

// Inflates a gzip stream as it is read, handing out at most `limit` bytes of content: a stream that
// inflates to more ends there with kTooLarge, so a small file cannot unpack into an unbounded one.
// Errors end the stream; failure() then tells which kind it was.
class GzipReadBuf : public std::streambuf {
 public:
  enum class Failure { kNone, kHeader, kRead, kTooLarge };

  GzipReadBuf(std::istream& src, uint64_t limit);
  ~GzipReadBuf() override;
  GzipReadBuf(const GzipReadBuf&) = delete;
  GzipReadBuf& operator=(const GzipReadBuf&) = delete;

  Failure failure() const { return failure_; }
  const std::string& message() const { return message_; }

 protected:
  int_type underflow() override;

 private:
  std::istream& src_;
  uint64_t limit_;
  uint64_t produced_ = 0;
  z_stream z_{};
  gz_header header_{};
  bool ready_ = false;
  bool ended_ = false;
  Failure failure_ = Failure::kNone;
  std::string message_;
  std::vector<char> in_;
  std::vector<char> out_;
};

// A gzip file written at the default compression level.
class GzipFileWriter {
 public:
  explicit GzipFileWriter(const std::string& path);
  ~GzipFileWriter();
  GzipFileWriter(const GzipFileWriter&) = delete;
  GzipFileWriter& operator=(const GzipFileWriter&) = delete;

  bool ok() const { return f_ != nullptr; }
  core::Status Write(std::string_view data);
  // Writes the trailer; the file is complete only when this succeeded.
  core::Status Close();

 private:
  gzFile f_ = nullptr;
};

}  // namespace norla::service::migration
