#pragma once

// The desktop's anonymous heartbeats: one small JSON document 15 seconds after start, then every
// `interval`, to the cloud's heartbeat intake.

#include <chrono>
#include <memory>
#include <string>

#include "core/json.h"

namespace norla::telemetry {

struct HeartbeatConfig {
  std::string endpoint;  // full URL of the intake; empty switches heartbeats off
  std::string app_mode;
  std::string client_version;
  std::chrono::milliseconds interval{0};  // 0 or less: 30 minutes
  // The wait before the first heartbeat (tests shorten it; 0 or less: 15 seconds).
  std::chrono::milliseconds first_delay{0};
};

// The running sender; Stop() (or destruction) cancels it, aborting a send in progress.
class HeartbeatTask {
 public:
  virtual ~HeartbeatTask() = default;
  virtual void Stop() = 0;
};

// Returns at once. With an empty endpoint nothing starts (and null is returned).
std::unique_ptr<HeartbeatTask> StartHeartbeats(HeartbeatConfig cfg);

// The six keys of one heartbeat, in wire order.
core::Json HeartbeatPayload(const std::string& machine_id, const HeartbeatConfig& cfg,
                            int64_t uptime_seconds);

}  // namespace norla::telemetry
