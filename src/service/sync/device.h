#pragma once

// The device registry: registration draws each device a short code unique within its tenant.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "model/sync.h"

namespace norla::repo {
class SyncDeviceRepo;
struct Repos;
}  // namespace norla::repo

namespace norla::service::sync {

struct RegisterReq {
  std::string device_name;
  std::string device_type;
};

struct UpdateReq {
  std::string device_name;
  std::string device_type;
  int8_t status = 0;
};

// `length` characters of 0-9 and A-Z, each drawn uniformly from the cryptographic random source.
std::string GenerateBase36(size_t length);
// FNV-1a (32-bit) of the bytes, AND 0xFFF.
int64_t ComputeHash12Bit(std::string_view s);

class DeviceService {
 public:
  explicit DeviceService(std::shared_ptr<repo::SyncDeviceRepo> devices);
  // Over the set's device store.
  explicit DeviceService(const repo::Repos& repos);

  // The new device as built (stamps empty, last_sync_at null); 10005 when no free code was found or
  // the store failed.
  core::Result<model::SyncDevice> Register(int64_t tenant_id, const RegisterReq& req);
  // Name, type and status as given; an unknown id or another tenant's row changes nothing.
  core::Status Update(int64_t tenant_id, int64_t id, const UpdateReq& req);
  // The tenant's devices, as the store lists them.
  core::Result<std::vector<model::SyncDevice>> List(int64_t tenant_id);
  // By id within the tenant.
  core::Status Delete(int64_t tenant_id, int64_t id);

 private:
  std::shared_ptr<repo::SyncDeviceRepo> devices_;
};

}  // namespace norla::service::sync
