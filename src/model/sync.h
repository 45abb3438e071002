#pragma once

// Device synchronisation: the per-tenant change log, the registered devices and the conflicts met
// while devices upload. Stamps are UTC texts "YYYY-MM-DD HH:MM:SS" unless a field says otherwise.

#include <cstdint>
#include <string>

#include "core/fields.h"
#include "core/types.h"

namespace norla::model {

struct SyncChangelog {
  int64_t id = 0;
  int64_t tenant_id = 0;
  core::NumInt64 version = 0;  // 1, 2, ... within the tenant, never shared or skipped
  std::string table_name{};
  int64_t record_id = 0;
  std::string operation{};           // "INSERT", "UPDATE" or "DELETE"
  core::NullString data_snapshot{};  // the changed row as a JSON object text; null for deletions
  std::string device_id{};           // "SERVER" for the server's own writes
  int8_t synced = 0;
  std::string created_at{};
};
NORLA_FIELDS(SyncChangelog, id, tenant_id, version, table_name, record_id, operation, data_snapshot,
             device_id, synced, created_at)

struct SyncDevice {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string device_id{};  // six characters of 0-9 and A-Z when registration drew it
  std::string device_name{};
  std::string device_type{};
  core::NumInt64 hash_12bit = 0;
  core::NullString last_sync_at{};
  core::NumInt64 last_version = 0;
  int8_t status = 1;  // 1 active; anything else disabled
  std::string created_at{};
  std::string updated_at{};
};
NORLA_FIELDS(SyncDevice, id, tenant_id, device_id, device_name, device_type, hash_12bit, last_sync_at,
             last_version, status, created_at, updated_at)

struct SyncConflictLog {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string table_name{};
  int64_t record_id = 0;
  core::NullString local_data{};   // what the device sent
  core::NullString remote_data{};  // what the server had logged (or holds)
  std::string resolution{};        // "merged" or "remote_win"
  core::NullString resolved_at{};  // local time
  std::string created_at{};
};
NORLA_FIELDS(SyncConflictLog, id, tenant_id, table_name, record_id, local_data, remote_data, resolution,
             resolved_at, created_at)

}  // namespace norla::model
