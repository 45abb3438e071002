/*
 * Builds one member service over the repositories, puts one handler on top of it and registers a
 * table of routes on the tenant group. Each row carries the permission code that Handle receives
 * for its route, so viewing, managing and recharging can be granted separately.
 */
#include "http/handler/member_routes.h"

#include <memory>
#include <string_view>

#include "core/perm.h"
#include "http/handler/member_handler.h"
#include "service/member/member.h"

namespace norla::http::handler {

namespace perm = core::perm;

void RegisterMemberRoutes(RouteGroup& tenant, const repo::Repos& repos) {
  auto svc = std::make_shared<service::member::Service>(repos);
  auto h = std::make_shared<MemberHandler>(svc);
  // Both lambdas hold h by value, so the handler and its service live as long as a registered
  // route holds its function. The call is spelled (*h).*fn because shared_ptr has no ->* operator.
  auto bind = [h](void (MemberHandler::*fn)(Context&)) -> HandlerFunc {
    return [h, fn](Context& c) { ((*h).*fn)(c); };
  };
  using H = MemberHandler;
  // The method and path views point at string literals, so they stay valid after the array is
  // gone.
  struct Row {
    std::string_view method, path, perm;
    HandlerFunc handler;
  };
  const Row routes[] = {
      {"GET", "/members", perm::MemberView, bind(&H::ListMembers)},
      {"POST", "/members", perm::MemberManage, bind(&H::CreateMember)},
      {"GET", "/members/:id", perm::MemberView, bind(&H::GetMember)},
      {"PUT", "/members/:id", perm::MemberManage, bind(&H::UpdateMember)},
      {"GET", "/members/by-mobile/:mobile", perm::MemberView, bind(&H::GetByMobile)},
      {"POST", "/members/:id/recharge", perm::MemberRecharge, bind(&H::Recharge)},
      {"GET", "/members/:id/points-log", perm::MemberView, bind(&H::ListPointsLog)},
      {"GET", "/members/:id/recharge-log", perm::MemberView, bind(&H::ListRechargeLog)},
      {"GET", "/member-levels", perm::MemberView, bind(&H::ListLevels)},
      {"POST", "/member-levels", perm::MemberManage, bind(&H::CreateLevel)},
      {"PUT", "/member-levels/:id", perm::MemberManage, bind(&H::UpdateLevel)},
      {"DELETE", "/member-levels/:id", perm::MemberManage, bind(&H::DeleteLevel)},
  };
  for (const auto& r : routes) tenant.Handle(r.method, r.path, {}, r.handler, r.perm);
}

}  // namespace norla::http::handler
