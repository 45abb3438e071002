/*
 * Registers devices under random codes and passes listing, updates and deletion to the device
 * store. Register draws a six-character code, hashes it to 12 bits and asks the store whether the
 * tenant already has that hash, drawing again if so. Uniqueness therefore rests on the hash, not
 * the code: two different codes with one hash cannot both pass the check, and a tenant has 4096
 * values to share out.
 */
#include "service/sync/device.h"

#include <openssl/rand.h>

#include <utility>

#include "core/error.h"
#include "core/idgen.h"
#include "repo/repos.h"
#include "repo/sync_repo.h"

namespace norla::service::sync {

namespace {
constexpr char kBase36[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// With half of the 4096 hashes taken, twenty draws all miss about once in a million registrations;
// the odds worsen as a tenant fills up.
constexpr int kRegisterTries = 20;
}  // namespace

std::string GenerateBase36(size_t length) {
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    unsigned char b = 0;
    if (RAND_bytes(&b, 1) != 1) continue;
    // 252 = 7 * 36: bytes at or above it are redrawn, so every character is equally likely.
    if (b >= 252) continue;
    // Byte 37 gives index 1, '1', and byte 251 gives index 35, 'Z'.
    out.push_back(kBase36[b % 36]);
  }
  return out;
}

int64_t ComputeHash12Bit(std::string_view s) {
  // Must stay unsigned and 32 bits wide, because the multiplication relies on wrapping modulo
  // 2^32.
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  // Keeps the low 12 bits, so the result lies in 0 to 4095: "a" hashes to 0xE40C292C, which gives
  // 0x92C, or 2348.
  return static_cast<int64_t>(h & 0xFFF);
}

DeviceService::DeviceService(std::shared_ptr<repo::SyncDeviceRepo> devices) : devices_(std::move(devices)) {}

DeviceService::DeviceService(const repo::Repos& repos) : DeviceService(repos.sync_device) {}

core::Result<std::vector<model::SyncDevice>> DeviceService::List(int64_t tenant_id) {
  return devices_->List(tenant_id);
}

core::Status DeviceService::Delete(int64_t tenant_id, int64_t id) { return devices_->Delete(tenant_id, id); }

core::Result<model::SyncDevice> DeviceService::Register(int64_t tenant_id, const RegisterReq& req) {
  std::string code;
  int64_t hash = 0;
  bool found = false;
  for (int i = 0; i < kRegisterTries && !found; ++i) {
    std::string candidate = GenerateBase36(6);
    int64_t h = ComputeHash12Bit(candidate);
    auto taken = devices_->ExistsHash12Bit(tenant_id, h);
    // A store failure ends the registration at once; only a taken hash leads to another draw.
    if (!taken.ok()) return errcode::ErrInternal.Wrap(taken.error());
    if (!*taken) {
      code = std::move(candidate);
      hash = h;
      found = true;
    }
  }
  if (!found) return errcode::ErrInternal.Wrap("failed to generate unique device_id after retries");

  model::SyncDevice d;
  auto id = core::NextID();
  // Without an identifier node the registration waits (503), as every write then does.
  if (!id.ok()) return id.error().IsUnavailable() ? id.error() : errcode::ErrInternal.Wrap(id.error());
  d.id = *id;
  d.tenant_id = tenant_id;
  d.device_id = std::move(code);
  d.device_name = req.device_name;
  // The "pc" default applies only at registration; Update passes an empty type on as given.
  d.device_type = req.device_type.empty() ? "pc" : req.device_type;
  d.hash_12bit = hash;
  d.last_version = 0;
  d.status = 1;
  if (auto st = devices_->Create(d); !st.ok()) return errcode::ErrInternal.Wrap(st.error());
  return d;
}

core::Status DeviceService::Update(int64_t tenant_id, int64_t id, const UpdateReq& req) {
  // Only the keys and the three editable fields are filled; the other members hold defaults, not
  // the device's stored values.
  model::SyncDevice d;
  d.id = id;
  d.tenant_id = tenant_id;
  d.device_name = req.device_name;
  d.device_type = req.device_type;
  d.status = req.status;
  return devices_->Update(d);
}

}  // namespace norla::service::sync
