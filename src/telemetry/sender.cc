/*
 * Builds the User-Agent text and posts one JSON body per call through a client made for that call,
 * so nothing is kept between calls. Any answer yields its status, 4xx and 5xx included; an
 * unusable endpoint, a failed exchange or a standard exception yields 0 and a debug line.
 */
#include "telemetry/sender.h"

#include <httplib.h>

#include "core/logger.h"

namespace norla::telemetry {

std::string UserAgent(std::string_view client_version, std::string_view app_mode) {
  return "morvel-desktop/" + std::string(client_version) + " (windows/amd64; " + std::string(app_mode) + ")";
}

int PostJSON(const std::string& endpoint, const std::string& body, const std::string& user_agent,
             std::chrono::milliseconds deadline, const char* fail_message, const std::atomic<bool>* cancel) {
  // Split "scheme://host[:port]" from the path; the client takes the former.
  const size_t scheme_end = endpoint.find("://");
  const size_t path_start =
      scheme_end == std::string::npos ? std::string::npos : endpoint.find('/', scheme_end + 3);
  const std::string origin = path_start == std::string::npos ? endpoint : endpoint.substr(0, path_start);
  const std::string path = path_start == std::string::npos ? "/" : endpoint.substr(path_start);
  try {
    httplib::Client client(origin);
    if (!client.is_valid()) {
      log::Debug(fail_message, {{"error", "invalid endpoint"}});
      return 0;
    }
    // 2500 ms becomes 2 s and 500000 us, the pair httplib takes.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(deadline);
    const auto usecs = std::chrono::duration_cast<std::chrono::microseconds>(deadline - secs);
    client.set_connection_timeout(secs.count(), usecs.count());
    client.set_read_timeout(secs.count(), usecs.count());
    client.set_write_timeout(secs.count(), usecs.count());
    httplib::Headers headers{{"User-Agent", user_agent}};
    httplib::Request req;
    req.method = "POST";
    req.path = path;
    req.headers = headers;
    req.body = body;
    req.set_header("Content-Type", "application/json");
    if (cancel != nullptr) {
      // httplib gives up the exchange when this returns false. The flag is read through the
      // pointer, so it must live until send returns.
      req.progress = [cancel](uint64_t, uint64_t) { return !cancel->load(); };
    }
    // The answer's body is not wanted: a receiver that drops it keeps nothing of it in memory.
    req.content_receiver = [](const char*, size_t, uint64_t, uint64_t) { return true; };
    auto res = client.send(req);
    if (!res) {
      log::Debug(fail_message, {{"error", httplib::to_string(res.error())}});
      return 0;
    }
    return res->status;
  } catch (const std::exception& e) {
    log::Debug(fail_message, {{"error", e.what()}});
    return 0;
  }
}

}  // namespace norla::telemetry
