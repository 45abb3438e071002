/*
 * Value records of two kinds: rows with their own stamps for telemetry and releases, and count
 * rows without an id that each sum up many reports. machine_id is what ties heartbeats, crash
 * reports and a blocklist entry to one machine. No member is nullable, so a missing text can only
 * show as an empty string and a missing number as 0. Each NORLA_FIELDS list repeats its struct's
 * members and has to change with them.
 */
#pragma once

// Records of the telemetry tables (heartbeats, crash reports, the machine blocklist), the answer rows
// of the telemetry statistics, and the release registry (app_versions). None of them carries a tenant.

#include <cstdint>
#include <string>

#include "core/fields.h"

namespace norla::model {

struct TelemetryHeartbeat {
  int64_t id = 0;
  std::string machine_id;
  std::string app_mode;
  std::string client_version;
  std::string os;
  std::string arch;
  std::string ip;
  std::string user_agent;
  core::NumInt64 uptime_seconds = 0;
  std::string created_at;
};
NORLA_FIELDS(TelemetryHeartbeat, id, machine_id, app_mode, client_version, os, arch, ip, user_agent,
             uptime_seconds, created_at)

struct TelemetryCrash {
  int64_t id = 0;
  std::string machine_id;
  std::string app_mode;
  std::string client_version;
  std::string os;
  std::string source;
  std::string err_type;
  std::string message;
  std::string fingerprint;
  std::string url;
  std::string user_agent;
  std::string ip;
  std::string stack;
  std::string created_at;  // RFC 3339 UTC when read back
};
NORLA_FIELDS(TelemetryCrash, id, machine_id, app_mode, client_version, os, source, err_type, message,
             fingerprint, url, user_agent, ip, stack, created_at)

struct TelemetryBlock {
  // Unlike heartbeat and crash rows, this one has no numeric id, so machine_id is what a caller
  // has to name an entry by.
  std::string machine_id;
  std::string reason;
  core::NumInt64 created_by = 0;
  std::string created_at;  // RFC 3339 UTC when read back
};
NORLA_FIELDS(TelemetryBlock, machine_id, reason, created_by, created_at)

struct TelemetryModeCount {
  std::string app_mode;
  core::NumInt64 count = 0;
};
NORLA_FIELDS(TelemetryModeCount, app_mode, count)

struct TelemetryVersionCount {
  std::string client_version;
  core::NumInt64 count = 0;
};
NORLA_FIELDS(TelemetryVersionCount, client_version, count)

struct TelemetryDailyCount {
  std::string day;
  core::NumInt64 count = 0;
};
NORLA_FIELDS(TelemetryDailyCount, day, count)

struct TelemetryRecentMachine {
  std::string machine_id;
  std::string app_mode;
  std::string client_version;
  std::string os;
  std::string ip;
  std::string last_seen;
  core::NumInt64 heartbeat_n = 0;
};
NORLA_FIELDS(TelemetryRecentMachine, machine_id, app_mode, client_version, os, ip, last_seen, heartbeat_n)

struct TelemetryCrashGroup {
  std::string fingerprint;
  std::string err_type;
  std::string message;
  std::string source;
  // Five reports with one fingerprint from two machines give count 5 and machines 2, so machines
  // cannot exceed count.
  core::NumInt64 count = 0;
  core::NumInt64 machines = 0;
  std::string last_seen;
};
NORLA_FIELDS(TelemetryCrashGroup, fingerprint, err_type, message, source, count, machines, last_seen)

// One released build of a client program. Stamps are local time.
struct AppVersion {
  int64_t id = 0;
  std::string package_name;
  std::string platform;
  std::string version;
  // An integer keeps releases in order where plain text does not: as text, "1.10.0" sorts before
  // "1.9.0".
  core::NumInt64 version_code = 0;
  std::string min_version;
  std::string download_url;
  std::string file_name;
  core::NumInt64 file_size = 0;
  std::string changelog;
  // Both flags start at 0, so a record filled without them is neither forced nor published.
  int force_update = 0;
  int is_published = 0;
  std::string build_date;
  std::string created_at;
  std::string updated_at;
};
NORLA_FIELDS(AppVersion, id, package_name, platform, version, version_code, min_version, download_url,
             file_name, file_size, changelog, force_update, is_published, build_date, created_at, updated_at)

}  // namespace norla::model
