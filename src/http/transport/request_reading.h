#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/context.h"
#include "http/transport/connection.h"

// Reading a request: its head, its declared body length and its body. The poller reads both head and
// body (no worker waits on a client); a worker is handed a request whose bytes have all arrived.
namespace norla::http::transport {

// Request line and headers as the parser accepts them; a head still unfinished at this size is refused.
constexpr size_t kMaxHeadBytes = 32 * 1024;
// A body arriving in the poller is kept in memory up to this size, the rest in a temporary file, so
// that many slow clients cost little memory each.
constexpr size_t kPollerMemBytes = 64 * 1024;

// What the poller needs of a request head (the parser reads it again in the worker).
struct HeadView {
  size_t length = 0;  // bytes of the head, up to and including the blank line
  std::string method;
  std::string path;  // decoded, without the query
  std::string token;  // a bearer token from Authorization, else the query's token
  // What a local reverse proxy says of the client (ResolveClientIP decides whether it counts).
  std::string forwarded_for, real_ip;
  int64_t content_length = 0;
  bool chunked = false;
  bool multipart = false;  // a multipart form: its parts are copied out of the body as it is read
  bool bad_length = false;
  // Offset of the Expect header's name within the head when it asks for 100-continue, else npos.
  size_t expect_at = std::string_view::npos;
  bool HasBody() const { return chunked || content_length > 0; }
};

// Parses a head at the start of `data`: false while it is incomplete.
bool ParseHead(std::string_view data, HeadView& out);

// Whether the connection's buffer holds a whole request, head and body, that a worker may serve without
// reading the socket; marks it for the worker if so. A chunked or larger body is left to the poller.
bool PrepareBuffered(Conn& c);

// Drops the rest of a body the request left unread; false when it is not all here (the connection
// then ends).
bool SkipBody(Conn& c);

// The declared body length of a request: no Content-Length (and no chunked coding) is an empty body;
// -1 is a chunked body. `bad` is set for a length that is not a plain number or that repeats with
// another value.
int64_t DeclaredLength(const httplib::Request& req, bool& bad);

// The body of one request, read through the library's content reader when a route asks for it, from
// what the poller has already received.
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
