/*
 * Writes audit rows as hand-built JSON objects and a list of rows as an array of those same
 * objects.
 */
#include "model/identity.h"

namespace norla::model {

core::Json AuditLogJson(const AuditLog& log) {
  // Keys in alphabetical order; a NULL column leaves its key out.
  core::Json j = core::Json::object();
  // Present but empty text still gets its key, because only valid is tested.
  auto put = [&](const char* key, const core::NullString& v) {
    if (v.valid) j[key] = v.value;
  };
  j["action"] = log.action;
  j["created_at"] = log.created_at;
  put("detail", log.detail);
  j["id"] = core::IdToString(log.id);
  put("ip", log.ip);
  put("module", log.module);
  put("target_id", log.target_id);
  put("target_type", log.target_type);
  j["tenant_id"] = core::IdToString(log.tenant_id);
  put("user_agent", log.user_agent);
  // Tested inline because put takes text columns only, while this number needs IdToString first.
  if (log.user_id.valid) j["user_id"] = core::IdToString(log.user_id.value);
  put("username", log.username);
  return j;
}

core::Json AuditLogListJson(const std::vector<AuditLog>& logs) {
  if (logs.empty()) return nullptr;
  core::Json arr = core::Json::array();
  for (const auto& l : logs) arr.push_back(AuditLogJson(l));
  return arr;
}

}  // namespace norla::model
