/*
 * Decodes device sync requests, hands them to the sync and device services under the caller's
 * tenant, and shapes the results as JSON. Upload is decoded by hand, so that identifiers may
 * arrive as integers or quoted decimals and a bad field can be named in the reply; the other
 * bodies go through BindBody. The whole-table calls, the status query and the trigger take the
 * device from the query string instead. Service errors go back to the caller through Fail, and the
 * upload and download paths log them first.
 */
#include "http/handler/sync_handler.h"

#include <string>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/text.h"
#include "core/types.h"
#include "http/handler/masterdata_bind.h"
#include "http/middleware/audit.h"
#include "service/sync/device.h"
#include "service/sync/sync.h"

namespace norla::http::handler {

using core::Json;
namespace sync = service::sync;

namespace {

struct DownloadBody {
  std::string device_id;
  // Stays 0 when the device sends no version.
  core::NumInt64 last_version = 0;
};
NORLA_FIELDS(DownloadBody, device_id, last_version)

struct RegisterBody {
  std::string device_name;
  std::string device_type;
  static constexpr std::string_view kTable = "sync_device";
};
NORLA_FIELDS(RegisterBody, device_name, device_type)

struct UpdateBody {
  std::string device_name;
  std::string device_type;
  int8_t status = 0;
  static constexpr std::string_view kTable = "sync_device";
};
NORLA_FIELDS(UpdateBody, device_name, device_type, status)

// A text field: absent or null is "", anything but a text is refused.
bool ReadText(const Json& obj, const char* key, std::string& out, std::string& why) {
  // An absent or null key leaves out as it was, which is "" for the freshly made structs passed in
  // here.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    why = std::string(key) + ": expected a string";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// An identifier given as a JSON integer or a quoted decimal (null or "" reads 0); read exactly, never
// through a double.
bool ReadID(const Json& obj, const char* key, int64_t& out, std::string& why) {
  auto it = obj.find(key);
  // Cleared before any return, so an absent, null or empty value reads as 0 whatever the caller
  // held.
  out = 0;
  if (it == obj.end() || it->is_null()) return true;
  // Tested before the signed case because the JSON library counts unsigned numbers as integers
  // too. A value such as 9223372036854775808 is one above INT64_MAX and must reach the error below
  // instead of wrapping to a negative identifier.
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(u);
      return true;
    }
  } else if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return true;
  } else if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    // An empty text keeps the 0 set above and "42" gives 42. Text that does not parse falls
    // through to the error, as do fractions such as 1.5, booleans, arrays and objects.
    if (s.empty() || core::ParseInt64(s, out)) return true;
  }
  why = std::string(key) + ": expected a 64-bit integer";
  return false;
}

// Fills req from the raw body, or returns false with the first problem found in why. On failure
// req may be partly filled, so the caller must not use it.
bool DecodeUpload(const std::string& body, sync::UploadReq& req, std::string& why) {
  // With exceptions switched off, a syntax error comes back as a discarded value, which has to be
  // tested before anything else is asked of it.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    why = "invalid JSON";
    return false;
  }
  if (!j.is_object()) {
    why = "expected a JSON object";
    return false;
  }
  if (!ReadText(j, "device_id", req.device_id, why)) return false;
  auto changes = j.find("changes");
  // An upload without changes is valid and goes on with an empty list.
  if (changes == j.end() || changes->is_null()) return true;
  if (!changes->is_array()) {
    why = "changes: expected an array";
    return false;
  }
  for (const auto& c : *changes) {
    if (!c.is_object()) {
      why = "changes: expected objects";
      return false;
    }
    sync::UploadChange ch;
    // The chain stops at the first field that fails, so why names that field. One bad change
    // refuses the whole upload before the service sees any of it.
    if (!ReadID(c, "version", ch.version, why) || !ReadText(c, "table_name", ch.table_name, why) ||
        !ReadID(c, "record_id", ch.record_id, why) || !ReadText(c, "operation", ch.operation, why) ||
        !ReadText(c, "data_snapshot", ch.data_snapshot, why) ||
        !ReadText(c, "device_id", ch.device_id, why)) {
      return false;
    }
    req.changes.push_back(std::move(ch));
  }
  return true;
}

// The first 500 bytes of the body, cut at a character boundary, with its secrets masked as the audit
// log masks them.
std::string Preview(const std::string& body) { return RedactSensitive(core::TruncateUTF8(body, 500)); }

Json StatusJson(const sync::SyncStatus& s) {
  Json j = Json::object();
  j["unsynced_count"] = s.unsynced_count;
  j["latest_version"] = s.latest_version;
  j["last_sync_at"] = s.last_sync_at;
  j["device_id"] = s.device_id;
  return j;
}

}  // namespace

SyncHandler::SyncHandler(std::shared_ptr<sync::SyncService> s, std::shared_ptr<sync::DeviceService> devices)
    : sync_(std::move(s)), devices_(std::move(devices)) {}

void SyncHandler::Upload(Context& c) {
  const int64_t tenant = c.TenantID();
  // The body has to be read successfully before Body() is used below.
  if (c.ReadBody() != BodyStatus::kOK) {
    log::Warn("sync.Upload: read body failed", {{"tenant", tenant}});
    return c.Fail(
        core::Error::New(errcode::ErrBadRequest.code(), "读取请求体失败: request body could not be read"));
  }
  const std::string& body = c.Body();
  log::Info("sync.Upload: received", {{"tenant", tenant}, {"body_len", static_cast<int64_t>(body.size())}});
  sync::UploadReq req;
  std::string why;
  if (!DecodeUpload(body, req, why)) {
    // Only a shortened, masked preview is logged, since the body did not parse and may hold
    // anything. The reply carries the reason but not the body.
    log::Warn("sync.Upload: ShouldBindJSON failed", {{"tenant", tenant}, {"body_preview", Preview(body)}});
    return c.Fail(core::Error::New(errcode::ErrBadRequest.code(), "JSON解析失败: " + why));
  }
  log::Info(
      "sync.Upload: parsed",
      {{"tenant", tenant}, {"device", req.device_id}, {"changes", static_cast<int64_t>(req.changes.size())}});
  // The wait in seconds sent to the device if the service reports a busy lock without setting its
  // own value.
  int retry_after = 1;
  auto r = sync_->Upload(tenant, req, &retry_after);
  if (!r.ok()) {
    // The tenant's upload lock is busy: the device sends it again when told.
    if (r.error().code() == errcode::kTooManyRequests)
      c.SetHeader("Retry-After", std::to_string(retry_after));
    log::Warn("sync.Upload: service error",
              {{"tenant", tenant}, {"device", req.device_id}, log::Err(r.error())});
    return c.Fail(r.error());
  }
  log::Info("sync.Upload: success", {{"tenant", tenant},
                                     {"applied", r->applied},
                                     {"conflicts", static_cast<int64_t>(r->conflicts.size())},
                                     {"refused", static_cast<int64_t>(r->refused.size())}});
  Json data = Json::object();
  data["applied"] = r->applied;
  // The conflicts and refused keys are added only when there is something to list, so a clean
  // upload answers with applied alone. Record identifiers go out as text because readers that hold
  // JSON numbers as doubles lose exactness above 2^53.
  if (!r->conflicts.empty()) {
    Json list = Json::array();
    for (const auto& d : r->conflicts) {
      list.push_back({{"table_name", d.table_name},
                      {"record_id", core::IdToString(d.record_id)},
                      {"resolution", d.resolution}});
    }
    data["conflicts"] = std::move(list);
  }
  if (!r->refused.empty()) {
    Json list = Json::array();
    for (const auto& d : r->refused) {
      list.push_back(
          {{"table_name", d.table_name}, {"record_id", core::IdToString(d.record_id)}, {"reason", d.reason}});
    }
    data["refused"] = std::move(list);
  }
  c.OK(data);
}

void SyncHandler::Download(Context& c) {
  DownloadBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) return c.Fail(bound.error());
  sync::DownloadReq req{body.device_id, body.last_version};
  auto r = sync_->Download(c.TenantID(), req);
  if (!r.ok()) {
    log::Warn("sync.Download: service error", {{"device", req.device_id}, log::Err(r.error())});
    return c.Fail(r.error());
  }
  Json data = Json::object();
  data["changes"] = core::JsonListOrNull(r->changes);
  data["new_version"] = r->new_version;
  data["has_more"] = r->has_more;
  c.OK(data);
}

void SyncHandler::RegisterDevice(Context& c) {
  const int64_t tenant = c.TenantID();
  RegisterBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) {
    log::Warn("sync.RegisterDevice: bind failed", {{"tenant", tenant}});
    return c.Fail(bound.error());
  }
  log::Info("sync.RegisterDevice: request",
            {{"tenant", tenant}, {"name", body.device_name}, {"type", body.device_type}});
  // The request supplies only a name and a type; the device_id comes from the service's result and
  // reaches the device in the reply.
  auto d = devices_->Register(tenant, {body.device_name, body.device_type});
  if (!d.ok()) {
    log::Warn("sync.RegisterDevice: error", {{"tenant", tenant}, log::Err(d.error())});
    return c.Fail(d.error());
  }
  log::Info("sync.RegisterDevice: success", {{"tenant", tenant}, {"device_id", d->device_id}});
  c.OK(core::ToJson(*d));
}

void SyncHandler::ListDevices(Context& c) {
  auto list = devices_->List(c.TenantID());
  if (!list.ok()) return c.Fail(list.error());
  c.OK(core::JsonListOrNull(*list));
}

void SyncHandler::UpdateDevice(Context& c) {
  // The path is checked before the body, so a bad id is answered first and the body is left
  // unbound.
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  UpdateBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) return c.Fail(bound.error());
  auto st = devices_->Update(c.TenantID(), *id, {body.device_name, body.device_type, body.status});
  if (!st.ok()) return c.Fail(st.error());
  c.OK();
}

void SyncHandler::DeleteDevice(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto st = devices_->Delete(c.TenantID(), *id);
  if (!st.ok()) return c.Fail(st.error());
  c.OK();
}

void SyncHandler::GetStatus(Context& c) {
  std::string device = c.Query("device_id");
  // A missing and an empty device_id are treated alike and refused before the service is called.
  if (device.empty()) return c.Fail(errcode::ErrBadRequest);
  // GetStatus yields a plain status rather than a result, so there is no error branch here.
  c.OK(StatusJson(sync_->GetStatus(c.TenantID(), device)));
}

void SyncHandler::Trigger(Context& c) {
  std::string device = c.Query("device_id");
  if (device.empty()) return c.Fail(errcode::ErrBadRequest);
  auto st = sync_->Trigger(c.TenantID(), device);
  if (!st.ok()) return c.Fail(st.error());
  c.OK();
}

void SyncHandler::ListConflicts(Context& c) {
  // The same query object goes to the service and into the reply, so the page and size reported
  // are those asked for.
  core::PageQuery q = c.PageQuery();
  auto page = sync_->ListConflicts(c.TenantID(), q);
  if (!page.ok()) return c.Fail(page.error());
  c.OKWithPage(core::JsonList(page->items), page->total, q.page, q.page_size);
}

void SyncHandler::FullUpload(Context& c) {
  std::string device = c.Query("device_id");
  if (device.empty()) return c.Fail(errcode::ErrBadRequest);
  int retry_after = 1;
  // Follows the same contract as Upload: on a too-many-requests error the wait is put in
  // Retry-After before Fail answers, and other errors carry no such header.
  auto r = sync_->FullUpload(c.TenantID(), device, &retry_after);
  if (!r.ok()) {
    if (r.error().code() == errcode::kTooManyRequests)
      c.SetHeader("Retry-After", std::to_string(retry_after));
    log::Warn("sync.FullUpload: service error", {{"device", device}, log::Err(r.error())});
    return c.Fail(r.error());
  }
  c.OK(Json{{"tables_processed", r->tables_processed}, {"total_records", r->total_records}});
}

void SyncHandler::FullDownload(Context& c) {
  std::string device = c.Query("device_id");
  if (device.empty()) return c.Fail(errcode::ErrBadRequest);
  auto r = sync_->FullDownload(c.TenantID(), device);
  if (!r.ok()) {
    log::Warn("sync.FullDownload: service error", {{"device", device}, log::Err(r.error())});
    return c.Fail(r.error());
  }
  Json data = Json::object();
  // Moves only the tables out of the result; total_records is a separate member and is still valid
  // on the next line.
  data["tables"] = std::move(r->tables);
  data["total_records"] = r->total_records;
  c.OK(data);
}

}  // namespace norla::http::handler
