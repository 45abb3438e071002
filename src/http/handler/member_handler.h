/*
 * Declares one method per HTTP operation, all of the shape void(Context&), so that the route table
 * can bind them as member pointers to one shared instance. The service is only forward-declared,
 * which keeps its header out of this one.
 */
#pragma once

// The member and member-level endpoints, each answered by the member service.

#include <memory>

#include "http/context.h"

namespace norla::service::member {
class Service;
}

namespace norla::http::handler {

class MemberHandler {
 public:
  explicit MemberHandler(std::shared_ptr<service::member::Service> svc);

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
};

}  // namespace norla::http::handler
