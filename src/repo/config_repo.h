#pragma once

// Named settings per tenant (tenant 0: global settings); keys and values are opaque texts.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "model/config.h"

namespace norla::db {
class Executor;
}

namespace norla::repo {

class SysConfigRepo {
 public:
  virtual ~SysConfigRepo() = default;
  virtual core::Status Delete(int64_t tenant_id, std::string_view key) = 0;
  // The tenant's own row only; a missing key is core::Error::NoRows().
  virtual core::Result<model::SysConfig> Get(int64_t tenant_id, std::string_view key) = 0;
  // Keys starting with the prefix (its own % and _ act as wildcards), in key order.
  virtual core::Result<std::vector<model::SysConfig>> ListByPrefix(int64_t tenant_id,
                                                                   std::string_view prefix) = 0;
  // One statement: inserts with sync_version 1 (using the record's id) or updates value, type and
  // description, keeping the id and raising sync_version by 1.
  virtual core::Status Upsert(const model::SysConfig& c) = 0;
  virtual core::Status Upsert(db::Executor& ex, const model::SysConfig& c) = 0;
};

}  // namespace norla::repo
