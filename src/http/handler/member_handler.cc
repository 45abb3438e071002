/*
 * Serves members, their recharges and logs, and member levels by translating requests into calls
 * on one member service. A method checks the path identifier first, then the body and its required
 * fields, and returns at the first failure, so the service is not called with input that failed
 * these checks. Creates and lookups answer the row, while updates, recharge and delete answer
 * success without data.
 */
#include "http/handler/member_handler.h"

#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "http/handler/masterdata_bind.h"
#include "service/member/member.h"

namespace norla::http::handler {

namespace {

using service::member::CreateLevelReq;
using service::member::CreateMemberReq;
using service::member::RechargeReq;
using service::member::UpdateMemberReq;

template <class Page>
void AnswerPage(Context& c, const core::Result<Page>& page, const core::PageQuery& q) {
  // The page and size in the answer come from the handler's own q, the same object given to the
  // service call.
  if (!page.ok()) return c.Fail(page.error());
  c.OKWithPage(core::JsonListOrNull(page->items), page->total, q.page, q.page_size);
}

}  // namespace

MemberHandler::MemberHandler(std::shared_ptr<service::member::Service> svc) : svc_(std::move(svc)) {}

void MemberHandler::ListMembers(Context& c) {
  core::PageQuery q = c.PageQuery();
  int64_t level_id = 0;
  // A level that is not a number lists every level.
  if (c.HasQuery("level_id") && !core::ParseInt64(c.Query("level_id"), level_id)) level_id = 0;
  AnswerPage(c, svc_->ListMembers(c.TenantID(), q, level_id), q);
}

void MemberHandler::CreateMember(Context& c) {
  CreateMemberReq req;
  if (auto body = BindBody(c, req); !body.ok()) return c.Fail(body.error());
  // Both texts are required on creation, and a key left out is refused like an empty one.
  // UpdateMember has no such check, so a partial body gets through to the service.
  if (req.member_name.empty() || req.mobile.empty()) return c.Fail(errcode::ErrBadRequest);
  auto m = svc_->CreateMember(c.TenantID(), req, c.UserID());
  if (!m.ok()) return c.Fail(m.error());
  c.OK(core::ToJson(*m));
}

void MemberHandler::GetMember(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto m = svc_->GetMember(c.TenantID(), *id);
  if (!m.ok()) return c.Fail(m.error());
  c.OK(core::ToJson(*m));
}

void MemberHandler::UpdateMember(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  UpdateMemberReq req;
  auto body = BindBody(c, req);
  if (!body.ok()) return c.Fail(body.error());
  // The bound record alone cannot tell false from a missing key, so the raw body is consulted:
  // {"is_active": false} sets the flag, while a missing or null key leaves it unset. This must
  // follow BindBody, whose result it reads.
  req.has_is_active = Has(*body, "is_active");
  auto st = svc_->UpdateMember(c.TenantID(), *id, req);
  if (!st.ok()) return c.Fail(st.error());
  c.OK();
}

void MemberHandler::GetByMobile(Context& c) {
  // The mobile is used as text straight from the path, without the number check that PathID makes
  // for identifiers.
  auto m = svc_->GetByMobile(c.TenantID(), c.Param("mobile"));
  if (!m.ok()) return c.Fail(m.error());
  c.OK(core::ToJson(*m));
}

void MemberHandler::Recharge(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  RechargeReq req;
  if (auto body = BindBody(c, req); !body.ok()) return c.Fail(body.error());
  // The paid amount must be above zero, while the bonus may be zero but not negative: amount 100
  // with bonus 0 passes, amount 0 with bonus 50 is refused before the service is called.
  if (!(req.amount > 0) || !(req.bonus_amount >= 0)) return c.Fail(errcode::ErrBadRequest);
  auto st = svc_->Recharge(c.TenantID(), *id, req, c.UserID());
  if (!st.ok()) return c.Fail(st.error());
  c.OK();
}

void MemberHandler::ListPointsLog(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  core::PageQuery q = c.PageQuery();
  // Search text sent with the request is dropped, so it cannot affect the log query; paging is
  // kept. ListRechargeLog does the same.
  q.keyword.clear();
  AnswerPage(c, svc_->ListPointsLog(c.TenantID(), *id, q), q);
}

void MemberHandler::ListRechargeLog(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  core::PageQuery q = c.PageQuery();
  q.keyword.clear();
  AnswerPage(c, svc_->ListRechargeLog(c.TenantID(), *id, q), q);
}

void MemberHandler::ListLevels(Context& c) {
  auto levels = svc_->ListLevels(c.TenantID());
  if (!levels.ok()) return c.Fail(levels.error());
  c.OK(core::JsonListOrNull(*levels));
}

void MemberHandler::CreateLevel(Context& c) {
  CreateLevelReq req;
  if (auto body = BindBody(c, req); !body.ok()) return c.Fail(body.error());
  if (req.level_name.empty()) return c.Fail(errcode::ErrBadRequest);
  auto l = svc_->CreateLevel(c.TenantID(), req);
  if (!l.ok()) return c.Fail(l.error());
  c.OK(core::ToJson(*l));
}

void MemberHandler::UpdateLevel(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  // Update reuses the creation record, so level_name is required here too, and a key left out
  // reaches the service with the record's initial value, with no flag to show it was absent.
  CreateLevelReq req;
  if (auto body = BindBody(c, req); !body.ok()) return c.Fail(body.error());
  if (req.level_name.empty()) return c.Fail(errcode::ErrBadRequest);
  auto st = svc_->UpdateLevel(c.TenantID(), *id, req);
  if (!st.ok()) return c.Fail(st.error());
  c.OK();
}

void MemberHandler::DeleteLevel(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  // The handler makes no check of its own on whether members still use the level; a refusal would
  // come from the service as an error and is answered as it is.
  auto st = svc_->DeleteLevel(c.TenantID(), *id);
  if (!st.ok()) return c.Fail(st.error());
  c.OK();
}

}  // namespace norla::http::handler
