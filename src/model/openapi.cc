/*
 * Turns notifications into JSON objects with chosen keys, singly or as a list.
 */
#include "model/openapi.h"

namespace norla::model {

core::Json NotificationJson(const Notification& n) {
  core::Json j = core::Json::object();
  j["id"] = core::IdToString(n.id);
  j["tenant_id"] = core::IdToString(n.tenant_id);
  if (n.user_id.valid) j["user_id"] = core::IdToString(n.user_id.value);
  j["title"] = n.title;
  j["content"] = n.content.str();
  j["type"] = n.type;
  j["is_read"] = n.is_read;
  // Tests the text rather than valid, so an empty reference is dropped like an unset one.
  if (!n.ref_type.str().empty()) j["ref_type"] = n.ref_type.value;
  if (!n.ref_id.str().empty()) j["ref_id"] = n.ref_id.value;
  j["created_at"] = n.created_at;
  return j;
}

core::Json NotificationListJson(const std::vector<Notification>& list) {
  // Without this early return an empty list would come out as [].
  if (list.empty()) return nullptr;
  core::Json arr = core::Json::array();
  for (const auto& n : list) arr.push_back(NotificationJson(n));
  return arr;
}

}  // namespace norla::model
