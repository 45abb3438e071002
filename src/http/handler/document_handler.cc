/*
 * Maps the document routes onto three services: the document service stores and reads, the
 * inventory engine audits, unaudits and voids, and the pricing service takes over prices after an
 * audit. Each method takes the tenant from the context, makes one main call and returns at the
 * first error. Create and update share one binding step, so both hold the body to the same rules.
 */
#include "http/handler/document_handler.h"

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "http/handler/masterdata_bind.h"
#include "http/request_schema.h"
#include "service/docno/docno.h"
#include "service/document/document.h"
#include "service/inventory/engine.h"
#include "service/pricing/pricing.h"

namespace norla::http::handler {

namespace {

// The create/update body: a JSON object meeting the binding rules, else ErrBadRequest.
core::Status BindDocument(const Context& c, service::document::CreateReq& req) {
  // Binding runs before validation, because Validate needs a filled request. A binding error is
  // passed on as it is, while a failed validation is answered with the plain ErrBadRequest.
  auto raw = BindBody(c, req);
  if (!raw.ok()) return raw.error();
  return service::document::Validate(req).ok() ? core::Ok() : core::Status(errcode::ErrBadRequest);
}

// What a void reads from its optional body by hand (a reason of any other type counts as none), declared
// for the API description as a binder's record is.
struct VoidFields {
  std::string reason;
};
NORLA_FIELDS(VoidFields, reason)

}  // namespace

void DocumentHandler::ListDocuments(Context& c) {
  core::PageQuery q = c.PageQuery();
  std::vector<std::string> types = QueryDocTypes(c);
  std::optional<int8_t> status;
  std::string status_text = c.Query("status");
  // Without a status the filter stays unset; "abc" still sets one, with the value 0.
  if (!status_text.empty()) {
    int64_t v = 0;
    if (!core::ParseInt64(status_text, v)) v = 0;  // not an integer: the drafts
    status = static_cast<int8_t>(v);
  }
  auto page = docs_->List(c.TenantID(), q, types, status);
  if (!page.ok()) return c.Fail(page.error());
  // The page number and size sent back are those of the parsed query, next to the total from the
  // service.
  c.OKWithPage(core::JsonListOrNull(page->items), page->total, q.page, q.page_size);
}

void DocumentHandler::CreateDocument(Context& c) {
  service::document::CreateReq req;
  if (auto st = BindDocument(c, req); !st.ok()) return c.Fail(st.error());
  auto doc = docs_->Create(c.TenantID(), c.UserID(), req);
  if (!doc.ok()) return c.Fail(doc.error());
  c.OK(core::ToJson(*doc));
}

void DocumentHandler::GetDocument(Context& c) {
  auto doc = docs_->GetDetail(c.TenantID(), c.Param("docNo"));
  if (!doc.ok()) return c.Fail(doc.error());
  c.OK(core::ToJson(*doc));
}

void DocumentHandler::UpdateDocument(Context& c) {
  service::document::CreateReq req;
  if (auto st = BindDocument(c, req); !st.ok()) return c.Fail(st.error());
  auto doc = docs_->Update(c.TenantID(), c.UserID(), c.Param("docNo"), req);
  if (!doc.ok()) return c.Fail(doc.error());
  c.OK(core::ToJson(*doc));
}

void DocumentHandler::DeleteDocument(Context& c) {
  auto st = docs_->Delete(c.TenantID(), c.Param("docNo"));
  if (!st.ok()) return c.Fail(st.error());
  c.OK();
}

void DocumentHandler::AuditDocument(Context& c) {
  const int64_t tenant = c.TenantID();
  // The number is kept in a string of its own because both the audit and the price takeover need
  // it.
  const std::string doc_no(c.Param("docNo"));
  // A failed audit returns before the pricing step, so prices are taken over only from documents
  // whose audit succeeded.
  auto st = engine_->AuditDocument(tenant, doc_no, c.UserID());
  if (!st.ok()) return c.Fail(st.error());
  // Runs after the audit has committed; it only ever logs its failures.
  if (pricing_) pricing_->SyncOnAuditCR(tenant, doc_no);
  c.OK();
}

void DocumentHandler::UnauditDocument(Context& c) {
  auto st = engine_->UnauditDocument(c.TenantID(), c.Param("docNo"), c.UserID());
  if (!st.ok()) return c.Fail(st.error());
  c.OK();
}

void DocumentHandler::VoidDocument(Context& c) {
  // The body is optional: missing or unreadable means an empty reason.
  NoteBound<VoidFields>();
  // Stays empty unless the body is an object with a string under "reason": {"reason": 5} and []
  // both give an empty reason, and the void goes ahead.
  std::string reason;
  auto parsed = core::ParseJson(c.Body());
  if (parsed.ok() && parsed->is_object()) {
    auto it = parsed->find("reason");
    if (it != parsed->end() && it->is_string()) reason = it->get<std::string>();
  }
  // The text is checked against the column it is meant for before the engine is called, so a
  // reason that does not pass leaves the document as it was.
  if (auto st = CheckStoredText(reason, "reason", "biz_doc_header.void_reason"); !st.ok()) return c.Fail(st.error());
  auto st = engine_->VoidDocument(c.TenantID(), c.Param("docNo"), reason, c.UserID());
  if (!st.ok()) return c.Fail(st.error());
  c.OK();
}

void DocumentHandler::PreviewDocNo(Context& c) {
  std::string type = c.Query("doc_type");
  // There is no default type: the preview is asked for per tenant and type, so a request without
  // doc_type is refused.
  if (type.empty()) return c.Fail(errcode::ErrBadRequest);
  auto no = docs_->DocNo().Preview(c.TenantID(), type);
  if (!no.ok()) return c.Fail(no.error());
  core::Json data = core::Json::object();
  data["doc_no"] = *no;
  c.OK(data);
}

}  // namespace norla::http::handler
