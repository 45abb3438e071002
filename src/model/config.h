#pragma once

// A named setting per tenant (tenant 0: global settings).

#include <cstdint>
#include <string>

#include "core/fields.h"
#include "core/types.h"

namespace norla::model {

struct SysConfig {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string config_key{};    // dotted name such as "sales.disallow_negative_stock"
  std::string config_value{};  // "true"/"false" for bool, plain text for string, a JSON document for json
  std::string config_type{};   // "bool", "string" or "json"
  std::string description{};
  core::NumInt64 sync_version = 0;  // 1 when inserted, +1 on every update
  std::string updated_at{};         // UTC
};
NORLA_FIELDS(SysConfig, id, tenant_id, config_key, config_value, config_type, description, sync_version,
             updated_at)

}  // namespace norla::model
