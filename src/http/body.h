#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norla::http {

// What a route accepts of a request body. JSON routes keep the small default; file and whole-tenant
// routes declare their own, which the route chain grants only to a verified caller.
struct BodyLimit {
  size_t bytes = 0;
  // The route's own refusal (code and text) for a body over the limit; 0 answers HTTP 413.
  int code = 0;
  std::string message;
};

// The limit every request is read under until its route grants more.
inline constexpr size_t kDefaultBodyLimit = size_t{4} << 20;
// The limit of the routes anyone may call (sign-in, public intake) and of paths no route takes.
inline constexpr size_t kSmallBodyLimit = size_t{64} << 10;
// Bodies (and file parts) past this size go to a temporary file instead of memory.
inline constexpr size_t kBodySpillBytes = size_t{1} << 20;

// One part of a multipart form, in memory or (past the spill size) in a temporary file.
struct BodyPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string data;  // empty when spilled
  std::string path;  // the temporary file when spilled
  size_t size = 0;
};

// A request body as read: in memory, or in a temporary file once it passed the spill size. The
// temporary files are removed with the object.
struct RequestBody {
  std::string data;  // empty when spilled
  std::string path;
  size_t size = 0;
  bool multipart = false;
  std::vector<BodyPart> parts;

  RequestBody() = default;
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;
  ~RequestBody();
};

// kBusy: the server has no room to keep the body for now (its temporary space for bodies is taken).
enum class BodyStatus { kOK, kTooLarge, kTimeout, kBad, kBusy };

// The Retry-After of a body refused for want of room: the bodies in flight end (or are ended by the
// minimum rate) within about this many seconds.
inline constexpr int kBusyRetryAfterSeconds = 10;

// Collects the chunks of a body under a limit, spilling to a temporary file (mode 0600) in `temp_dir`
// past kBodySpillBytes.
class BodySink {
 public:
  BodySink(RequestBody& out, size_t limit, std::string temp_dir);
  ~BodySink();
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // Whole-body chunks; false once the limit is passed or the temporary file fails.
  bool Append(const char* data, size_t n);
  // Multipart: a new part starts, then its chunks follow through Append.
  void StartPart(std::string name, std::string filename, std::string content_type);
  bool too_large() const { return too_large_; }
  bool failed() const { return failed_; }
  // Flushes and closes the open file.
  void Finish();

 private:
  bool Write(std::string& mem, std::string& path, size_t& size, const char* data, size_t n);
  RequestBody& out_;
  size_t limit_;
  std::string temp_dir_;
  size_t total_ = 0;
  int fd_ = -1;
  bool too_large_ = false;
  bool failed_ = false;
};

// The directory bodies spill into when the server was given none: the process's own temporary folder
// (core/temp_folder.h), so that a killed process leaves no body behind for good.
std::string DefaultTempDir();

}  // namespace norla::http
