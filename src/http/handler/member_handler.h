#pragma once

// The member and member-level endpoints: writes and single-row reads go through the member service,
// the plain list reads straight to the member stores.

#include <memory>

#include "http/context.h"
#include "repo/repos.h"

namespace norla::service::member {
class Service;
}

namespace norla::http::handler {

class MemberHandler {
 public:
  MemberHandler(std::shared_ptr<service::member::Service> svc, const repo::Repos& repos);

  void ListMembers(Context& c);
  void CreateMember(Context& c);
  void GetMember(Context& c);
  void UpdateMember(Context& c);
  void GetByMobile(Context& c);
  void Recharge(Context& c);
  void ListPointsLog(Context& c);
  void ListRechargeLog(Context& c);
  void ListLevels(Context& c);
  void CreateLevel(Context& c);
  void UpdateLevel(Context& c);
  void DeleteLevel(Context& c);

 private:
  std::shared_ptr<service::member::Service> svc_;
  std::shared_ptr<repo::MbrMemberRepo> members_;
  std::shared_ptr<repo::MbrLevelRepo> levels_;
  std::shared_ptr<repo::MbrPointsLogRepo> points_log_;
  std::shared_ptr<repo::MbrRechargeLogRepo> recharge_log_;
};

}  // namespace norla::http::handler
