/*
 * Reads and writes gzip data through zlib. GzipReadBuf refills a compressed buffer from the source
 * and inflates it into a second one that the stream reads from, stopping at the end, an error or
 * the content limit. GzipFileWriter compresses into a file and needs an explicit Close, since only
 * that reports whether the end was written.
 */
#include "service/migration/gzip.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace norla::service::migration {

GzipReadBuf::GzipReadBuf(std::istream& src, uint64_t limit)
    : src_(src), limit_(limit), in_(64 << 10), out_(64 << 10) {
  // 16 + MAX_WBITS: a gzip wrapper, whose header inflateGetHeader lets us tell apart from the data.
  if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) {
    failure_ = Failure::kHeader;
    message_ = "inflate init failed";
    return;
  }
  // Must follow inflateInit2 and precede the first inflate. zlib sets header_.done to 1 once the
  // header is read, which later separates kHeader from kRead.
  inflateGetHeader(&z_, &header_);
  ready_ = true;
}

GzipReadBuf::~GzipReadBuf() {
  if (ready_) inflateEnd(&z_);
}

GzipReadBuf::int_type GzipReadBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (!ready_ || ended_ || failure_ != Failure::kNone) return traits_type::eof();
  for (;;) {
    if (z_.avail_in == 0) {
      src_.read(in_.data(), static_cast<std::streamsize>(in_.size()));
      const auto got = src_.gcount();
      if (got <= 0) {
        failure_ = header_.done == 1 ? Failure::kRead : Failure::kHeader;
        message_ = "unexpected EOF";
        return traits_type::eof();
      }
      z_.next_in = reinterpret_cast<Bytef*>(in_.data());
      z_.avail_in = static_cast<uInt>(got);
    }
    z_.next_out = reinterpret_cast<Bytef*>(out_.data());
    z_.avail_out = static_cast<uInt>(out_.size());
    const int rc = inflate(&z_, Z_NO_FLUSH);
    const size_t n = out_.size() - z_.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      failure_ = header_.done == 1 ? Failure::kRead : Failure::kHeader;
      message_ = z_.msg ? z_.msg : "inflate failed";
      return traits_type::eof();
    }
    // Only noted here, because the same call may have produced the last bytes; they are handed out
    // first and the next call answers eof.
    if (rc == Z_STREAM_END) ended_ = true;
    if (n > 0) {
      // Subtracting avoids overflow, as produced_ never exceeds limit_. With a limit of 100000 and
      // 65536 handed out, a block of 40000 exceeds the remaining 34464 and is withheld whole.
      if (n > limit_ - produced_) {
        failure_ = Failure::kTooLarge;
        message_ = "inflated content over its limit";
        return traits_type::eof();
      }
      produced_ += n;
      setg(out_.data(), out_.data(), out_.data() + n);
      return traits_type::to_int_type(*gptr());
    }
    if (ended_) return traits_type::eof();
  }
}

GzipFileWriter::GzipFileWriter(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  f_ = gzdopen(fd, "wb");
  // gzdopen takes over the descriptor only on success, so a failure leaves it to be closed here.
  if (f_ == nullptr) {
    ::close(fd);
    return;
  }
  // zlib accepts a buffer size only before the first write.
  gzbuffer(f_, 128 << 10);
}

GzipFileWriter::~GzipFileWriter() {
  if (f_) gzclose(f_);
}

core::Status GzipFileWriter::Write(std::string_view data) {
  if (!f_) return core::Error::Internal("gzip file not open");
  while (!data.empty()) {
    // gzwrite returns its count as an int, so a piece is held to 2^30 bytes.
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30));
    if (gzwrite(f_, data.data(), chunk) != static_cast<int>(chunk)) {
      int err = 0;
      return core::Error::Internal(std::string("gzip write: ") + gzerror(f_, &err));
    }
    data.remove_prefix(chunk);
  }
  return core::Ok();
}

core::Status GzipFileWriter::Close() {
  if (!f_) return core::Error::Internal("gzip file not open");
  const int rc = gzclose(f_);
  // gzclose frees the handle even when it fails; clearing it keeps the destructor from closing it
  // again.
  f_ = nullptr;
  if (rc != Z_OK) return core::Error::Internal("gzip close failed");
  return core::Ok();
}

}  // namespace norla::service::migration
