#pragma once

// Posting one telemetry JSON document to the cloud's intake. Shared by the crash reporter and the
// heartbeat sender: both send the same headers and treat every failure alike (a debug log line).

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace norla::telemetry {

// "morvel-desktop/<version> (windows/amd64; <mode>)": the wire format names the platform the intake
// groups desktop installations under.
std::string UserAgent(std::string_view client_version, std::string_view app_mode);

// POSTs `body` as JSON to `endpoint` (a full http:// or https:// URL) with the User-Agent, within
// `deadline`. Returns the HTTP status, or 0 on a transport failure (logged at debug level with
// `fail_message`). `cancel`, when given, aborts a send in progress once it becomes true.
int PostJSON(const std::string& endpoint, const std::string& body, const std::string& user_agent,
             std::chrono::milliseconds deadline, const char* fail_message,
             const std::atomic<bool>* cancel = nullptr);

}  // namespace norla::telemetry
