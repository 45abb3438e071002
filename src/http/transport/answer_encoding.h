#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace norla::http::transport {

// Compresses a text answer of a kilobyte or more in gzip when the client accepts it. The library
// itself is kept from encoding anything (the request's Accept-Encoding is dropped): it would pick
// brotli at its slowest level for browsers. Streamed answers (the embedded front-end, files) are sent
// as they are; the front-end's gzip forms are made at build time.
void ChooseEncoding(httplib::Request& req, httplib::Response& res);

}  // namespace norla::http::transport
