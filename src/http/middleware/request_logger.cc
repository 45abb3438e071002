/*
 * Times a request around the rest of the chain and writes one log entry once that chain returns.
 * The query passes through MaskQuery first, which cuts the raw text at each '&', judges a decoded
 * copy of the key and keeps the original spelling in the output. Requests share only the captured
 * skip set, which is read and not changed.
 */
#include "http/middleware/request_logger.h"

#include <chrono>

#include "core/logger.h"
#include "core/secrets.h"
#include "core/text.h"

namespace norla::http {

namespace {

// The sensitive keys of every log line, and the open API's key and signature.
bool IsSecretKey(std::string_view key) {
  if (core::IsSensitiveKey(key)) return true;
  const std::string k = core::ToLowerASCII(key);
  return k == "api_key" || k == "apikey" || k == "signature" || k == "x-signature" || k == "x-api-key";
}

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// A query key as the server reads it: percent escapes and '+' decoded, so an encoded secret key is
// recognised too.
std::string DecodeKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '+') {
      out.push_back(' ');
    } else if (key[i] == '%' && i + 2 < key.size() && HexValue(key[i + 1]) >= 0 &&
               HexValue(key[i + 2]) >= 0) {
      // For %6B the digits give 6 * 16 + 11 = 107, the letter k. A '%' without two hex digits
      // behind it is copied as it stands.
      out.push_back(static_cast<char>(HexValue(key[i + 1]) * 16 + HexValue(key[i + 2])));
      i += 2;
    } else {
      out.push_back(key[i]);
    }
  }
  return out;
}

}  // namespace

std::string MaskQuery(std::string_view raw_query) {
  std::string out;
  size_t start = 0;
  // The bound includes size() so that the empty pair after a trailing '&' gets its turn: "a=1&"
  // comes out unchanged.
  while (start <= raw_query.size()) {
    size_t amp = raw_query.find('&', start);
    if (amp == std::string_view::npos) amp = raw_query.size();
    std::string_view pair = raw_query.substr(start, amp - start);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // Testing start as well keeps a leading separator: for "&a=1" the output is still empty at the
    // second pair, but start is already 1.
    if (!out.empty() || start > 0) out.push_back('&');
    if (eq != std::string_view::npos && IsSecretKey(core::TrimSpace(DecodeKey(key)))) {
      out.append(key).append("=***");
    } else {
      out.append(pair);
    }
    if (amp == raw_query.size()) break;
    start = amp + 1;
  }
  return out;
}

HandlerFunc RequestLogger(std::set<std::string, std::less<>> skip_paths) {
  return [skip = std::move(skip_paths)](Context& c) {
    // A steady clock keeps the latency right when the wall clock is set during the request.
    const auto start = std::chrono::steady_clock::now();
    const std::string path = c.Path();
    c.Next();
    if (skip.contains(path)) return;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (std::string_view q = c.RawQuery(); !q.empty()) {
      log::Info("request", {{"method", c.Method()},
                            {"path", path},
                            {"query", MaskQuery(q)},
                            {"status", c.StatusCode()},
                            {"latency", ms},
                            {"ip", c.ClientIP()}});
    } else {
      log::Info("request", {{"method", c.Method()},
                            {"path", path},
                            {"status", c.StatusCode()},
                            {"latency", ms},
                            {"ip", c.ClientIP()}});
    }
  };
}

}  // namespace norla::http
