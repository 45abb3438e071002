#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/context.h"
#include "http/transport/connection.h"

// Reading a request: when its head is complete, its declared body length, and its body, read only when
// the route asks for it and under the route's limit.
namespace norla::http::transport {

// Request line and headers as the parser accepts them; a head still unfinished at this size is refused.
constexpr size_t kMaxHeadBytes = 32 * 1024;
// Bodies up to this size are waited for in the poller as part of the head, so a client trickling a
// small body holds no worker either.
constexpr size_t kPollerBodyBytes = 32 * 1024;

enum class HeadState { kWaiting, kReady, kTooLarge };

// Whether the bytes hold a whole request head (and, for a small declared body, the body too).
HeadState CheckHead(std::string_view data);

// The declared body length of a request: no Content-Length (and no chunked coding) is an empty body;
// -1 is a chunked body. `bad` is set for a length that is not a plain number or that repeats with
// another value.
int64_t DeclaredLength(const httplib::Request& req, bool& bad);

// Reads and drops a small body nobody asked for, so the connection can go on; false when the body is
// too large for that or does not arrive in time.
bool DrainBody(Conn& c, const Exchange& ex, const ServerSettings& s);

// The body of one request, read through the library's content reader when a route asks for it.
class ReaderBodySource final : public BodySource {
 public:
  ReaderBodySource(const httplib::Request& req, const httplib::ContentReader* reader, Exchange& ex,
                   const ServerSettings& s)
      : req_(req), reader_(reader), ex_(ex), s_(s) {}

  int64_t Declared() const override { return ex_.declared; }
  BodyStatus Read(size_t limit, RequestBody& out) override;

 private:
  const httplib::Request& req_;
  const httplib::ContentReader* reader_;
  Exchange& ex_;
  const ServerSettings& s_;
};

}  // namespace norla::http::transport
