/*
 * Creates, edits, deletes and reads documents, each a header row and its lines joined by the
 * document number. A create draws its number first, in a transaction of its own; the rows are then
 * written in a second one. Edits and deletes lock the header, check its status and check it again
 * in the SQL that changes it, since only statuses 0 and 1 may still change. BuildLines makes the
 * line rows and the header's totals together, so it runs before the header is stored. The change
 * tracker is told after the commit, from rows carried out of the transaction.
 */
#include "service/document/document.h"

#include "core/error.h"
#include "core/idgen.h"
#include "core/json.h"
#include "core/numbers.h"
#include "db/db.h"
#include "db/like.h"
#include "repo/document_repo.h"
#include "repo/sync_tracker.h"
#include "service/docno/docno.h"
#include "service/inventory/stock_value.h"

namespace norla::service::document {

using core::Error;
using core::Result;
using core::Status;
using model::DocHeader;
using model::DocHeaderWithLines;
using model::DocLine;

namespace {

// Each refusal is given in two places: when the status read under the lock is no longer editable,
// and when the guarded statement then matches no row.
const Error kNotEditable = Error::New(errcode::ErrBadRequest.code(), "单据状态不允许编辑");
const Error kNotDeletable = Error::New(errcode::ErrBadRequest.code(), "只能删除草稿或已保存的单据");
// A document names only warehouses the tenant has (a transfer its target too): one into any other
// number would, once audited, leave a stock row that no page shows and no count finds.
Status CheckWarehouses(db::Executor& ex, int64_t tenant_id, const CreateReq& req) {
  // An id of 0 means that no warehouse was named and passes unchecked, as for a document without a
  // target. The check runs on the caller's executor, so an edit makes it inside its own
  // transaction.
  for (int64_t id : {req.warehouse_id, req.target_warehouse_id}) {
    if (id != 0) NORLA_TRY(inventory::CheckWarehouse(ex, tenant_id, id));
  }
  return core::Ok();
}

// Purchase orders, receipts and returns: every type bought from a supplier.
bool IsPurchaseType(std::string_view doc_type) { return !doc_type.empty() && doc_type.front() == 'C'; }

// Empty text, and below it id 0, become NULL rather than an empty value.
core::NullString OptText(const std::string& s) {
  return s.empty() ? core::NullString() : core::NullString(s);
}
core::NullInt64 OptID(int64_t id) { return id == 0 ? core::NullInt64() : core::NullInt64(id); }

// The assignment fills only the header part that the result inherits; the lines are a separate
// member and are moved in after it.
DocHeaderWithLines WithLines(DocHeader h, std::vector<DocLine> lines) {
  DocHeaderWithLines out;
  static_cast<DocHeader&>(out) = std::move(h);
  out.lines = std::move(lines);
  return out;
}

// Shared by create and edit. Each of these fields is overwritten, so an edit has to send them all:
// a remark left empty becomes NULL and does not keep its old text.
void CopyHeaderFields(const CreateReq& req, DocHeader& h) {
  h.partner_id = OptID(req.partner_id);
  h.partner_name = OptText(req.partner_name);
  h.warehouse_id = OptID(req.warehouse_id);
  h.warehouse_name = OptText(req.warehouse_name);
  h.target_warehouse_id = OptID(req.target_warehouse_id);
  h.target_warehouse_name = OptText(req.target_warehouse_name);
  h.ref_doc_no = OptText(req.ref_doc_no);
  h.remark = OptText(req.remark);
}

}  // namespace

// Looks at the request alone, without the database, and stops at the first failure, naming the
// line by its index from 0: the second line is lines[1]. A request without lines passes. Create
// and Update do not call it, so it is for their caller to run first.
Status Validate(const CreateReq& req) {
  if (req.doc_type.empty()) return errcode::ErrBadRequest.Wrap("doc_type is required");
  for (size_t i = 0; i < req.lines.size(); ++i) {
    const LineReq& l = req.lines[i];
    if (l.product_id == 0)
      return errcode::ErrBadRequest.Wrap("lines[" + std::to_string(i) + "].product_id is required");
    if (l.qty == 0) return errcode::ErrBadRequest.Wrap("lines[" + std::to_string(i) + "].qty is required");
    // Too many decimals are refused, not rounded, so the quantity stored is the one that was sent.
    if (!core::KeepsQtyDecimals(l.qty)) {
      return errcode::ErrBadRequest.Wrap("lines[" + std::to_string(i) + "].qty has more than " +
                                         std::to_string(core::kQtyDecimals) + " decimals");
    }
  }
  return core::Ok();
}

// The database must not be null, as the body asks it for its dialect. A null tracker is replaced
// by the no-op one, which lets the methods report changes without a check. The statement built
// here is the same for every edit, so it is put together once.
Service::Service(std::shared_ptr<db::Database> db, std::shared_ptr<repo::DocHeaderRepo> header_repo,
                 std::shared_ptr<repo::DocLineRepo> line_repo, std::shared_ptr<docno::Service> docno,
                 std::shared_ptr<repo::SyncTracker> sync, const core::Clock& clock)
    : db_(std::move(db)),
      header_repo_(std::move(header_repo)),
      line_repo_(std::move(line_repo)),
      docno_(std::move(docno)),
      sync_(sync ? std::move(sync) : repo::NoopSyncTracker()),
      clock_(clock) {
  // The header columns an edit may change, written only while the document is still editable: an
  // audit that commits between our read and this write makes it match nothing.
  guarded_update_sql_ = db::UpdateSQL<DocHeader>("biz_doc_header", {"id", "tenant_id"},
                                                 {"doc_no", "doc_type", "audit_user_id", "audit_time",
                                                  "void_reason", "sync_version", "sync_status", "device_id",
                                                  "created_by", "created_at", "updated_at"},
                                                 "updated_at=" + std::string(db_->dialect().NowLocal())) +
                        " AND status IN (0,1)";
}

// Gives each requested line a fresh id and a number from 1 up in the order sent, and sets the two
// totals of `header` on the way. It stores nothing itself. Without lines the totals become 0.
std::vector<DocLine> Service::BuildLines(int64_t tenant_id, std::string_view doc_no, const CreateReq& req,
                                         DocHeader& header) const {
  std::vector<DocLine> lines;
  lines.reserve(req.lines.size());
  double total_qty = 0;
  double total_amount = 0;
  core::NumInt64 line_no = 0;
  for (const LineReq& r : req.lines) {
    DocLine l;
    l.id = core::MustNextID();
    l.tenant_id = tenant_id;
    l.doc_no = std::string(doc_no);
    l.line_no = ++line_no;
    l.product_id = r.product_id;
    l.product_code = OptText(r.product_code);
    l.product_name = OptText(r.product_name);
    l.spec = OptText(r.spec);
    l.unit = OptText(r.unit);
    l.barcode = OptText(r.barcode);
    l.qty = r.qty;
    l.price = r.price;
    // The rate counts thousandths of the price still to be paid: 850 leaves 85%. Outside 1 to 999
    // the full price holds. A purchase line at 9.99 with rate 850 thus costs 8.4915 a unit, which
    // is not rounded here.
    const bool discounted = r.discount_rate >= 1 && r.discount_rate <= 999;
    // A purchase line with a price costs what it is bought at, whatever the sender put as cost: the
    // product card's cost (a form's default) would value the stock at a price nobody paid. A line
    // without a price keeps the cost it was sent with, as the last purchase price reads it.
    l.cost_price = IsPurchaseType(req.doc_type) && r.price > 0
                       ? (discounted ? r.price * static_cast<double>(r.discount_rate) / 1000 : r.price)
                       : r.cost_price;
    // Rounded before the discount and again after it: 3 at 9.99 make 29.97, and rate 850 turns
    // that into 25.4745, stored as 25.47.
    double amount = core::roundTwo(r.qty * r.price);
    if (discounted) amount = core::roundTwo(static_cast<double>(r.discount_rate) * amount / 1000);
    l.amount = amount;
    // A rate of 0 means that none was sent and is stored as 1000, the full price. Other rates are
    // stored as they came.
    l.discount_rate = r.discount_rate == 0 ? 1000 : r.discount_rate;
    // Recorded as sent; the line's amount and the header's total are worked out from the rate
    // alone.
    l.discount_amount = r.discount_amount;
    l.remark = OptText(r.remark);
    l.batch_no = OptText(r.batch_no);
    l.expire_date = OptText(r.expire_date);
    total_qty += l.qty;
    total_amount += l.amount;
    lines.push_back(std::move(l));
  }
  header.total_qty = core::roundTwo(total_qty);
  // Adds up line amounts that are already rounded, so the header agrees with the sum of its stored
  // lines.
  header.total_amount = core::roundTwo(total_amount);
  return lines;
}

Result<DocHeaderWithLines> Service::Create(int64_t tenant_id, int64_t user_id, const CreateReq& req) {
  // Before a number is used up on it.
  NORLA_TRY(CheckWarehouses(*db_, tenant_id, req));
  // The counter's step is committed here. If the write below fails, the number stays used up and
  // the day's sequence has a gap: after a failed 0007 the next create goes on from 0008.
  auto number = docno_->Confirm(tenant_id, req.doc_type);
  if (!number.ok()) return number.error().Context("generate doc no");
  const std::string& doc_no = *number;

  DocHeader h;
  h.id = core::MustNextID();
  h.tenant_id = tenant_id;
  h.doc_no = doc_no;
  h.doc_type = req.doc_type;
  // A date that is sent may lie on another day, while the number carries the day on which it was
  // drawn.
  h.doc_date = req.doc_date.empty() ? core::TodayLocal(clock_) : req.doc_date;
  h.doc_time = core::FormatLocal(clock_.Now(), "%H:%M:%S");
  CopyHeaderFields(req, h);
  h.operator_id = user_id;
  h.created_by = user_id;
  h.updated_by = user_id;
  // The same code stands in the middle of the number, so the row and its number name one device.
  h.device_id = docno_->device_id();
  // An editable status is taken as sent and any other becomes a draft, so no request can create a
  // document that is already past editing.
  h.status = model::DocEditable(req.status) ? req.status : model::kDocDraft;
  // Has to come before the insert, because it also puts the totals into `h`.
  std::vector<DocLine> lines = BuildLines(tenant_id, doc_no, req, h);

  // The stored rows, with their default columns, are what the caller and the change log get.
  auto written = db::InTx(*db_, [&](db::Tx& tx) -> Result<DocHeaderWithLines> {
    NORLA_TRY(header_repo_->Create(tx, h));
    NORLA_TRY(line_repo_->BatchCreate(tx, lines));
    NORLA_ASSIGN_OR_RETURN(DocHeader stored, header_repo_->GetByDocNo(tx, tenant_id, doc_no));
    NORLA_ASSIGN_OR_RETURN(std::vector<DocLine> stored_lines, line_repo_->ListByDocNo(tx, tenant_id, doc_no));
    return WithLines(std::move(stored), std::move(stored_lines));
  });
  if (!written.ok()) return written.error();

  const DocHeaderWithLines& doc = *written;
  // Reported only once the commit has succeeded, so a failed create leaves no trace in the change
  // log. The cast tracks the header without its lines, which follow as rows of their own.
  repo::TrackRow(*sync_, tenant_id, "biz_doc_header", doc.id, "INSERT", static_cast<const DocHeader&>(doc));
  for (const DocLine& l : doc.lines) repo::TrackRow(*sync_, tenant_id, "biz_doc_line", l.id, "INSERT", l);
  return written;
}

// Replaces the lines as a whole instead of matching old ones to new: the old rows are deleted and
// the new ones get new ids. The log therefore shows lines deleted and inserted, and only the
// header updated.
Result<DocHeaderWithLines> Service::Update(int64_t tenant_id, int64_t user_id, std::string_view doc_no,
                                           const CreateReq& req) {
  std::vector<DocLine> old_lines;
  auto written = db::InTx(*db_, [&](db::Tx& tx) -> Result<DocHeaderWithLines> {
    // Emptied at the start, so that a repeated run of this body would not report lines of an
    // earlier run.
    old_lines.clear();
    // Locked: an audit of the document waits for this edit (or this edit for the audit, and then finds
    // it no longer editable), and two edits do not interleave their lines.
    auto found = header_repo_->GetByDocNoForUpdate(tx, tenant_id, doc_no);
    if (!found.ok()) return core::NotFoundOr(found.error());
    DocHeader h = std::move(found).value();
    if (!model::DocEditable(h.status)) return kNotEditable;
    NORLA_TRY(CheckWarehouses(tx, tenant_id, req));

    h.doc_date = req.doc_date;
    CopyHeaderFields(req, h);
    h.updated_by = user_id;
    // An edit can turn a draft into a saved document but not back: any other status sent leaves
    // the stored one as it is.
    if (req.status == model::kDocSaved) h.status = model::kDocSaved;

    // Read before the delete, as the tracker later needs the ids of the rows that went.
    auto listed = line_repo_->ListByDocNo(tx, tenant_id, doc_no);
    if (listed.ok()) old_lines = std::move(listed).value();
    auto deleted = line_repo_->DeleteByDocNo(tx, tenant_id, doc_no);
    if (!deleted.ok()) return deleted.error().Context("delete old lines");

    // Puts the new totals into `h`, which the guarded update then stores.
    std::vector<DocLine> lines = BuildLines(tenant_id, doc_no, req, h);
    NORLA_ASSIGN_OR_RETURN(auto res, tx.Exec(guarded_update_sql_, db::Bind(h)));
    // The status left 0 and 1 after it was read. The error ends the transaction, so the lines
    // deleted above stay.
    if (res.rows_affected == 0) return kNotEditable;
    NORLA_TRY(line_repo_->BatchCreate(tx, lines));
    NORLA_ASSIGN_OR_RETURN(DocHeader stored, header_repo_->GetByDocNo(tx, tenant_id, doc_no));
    NORLA_ASSIGN_OR_RETURN(std::vector<DocLine> stored_lines, line_repo_->ListByDocNo(tx, tenant_id, doc_no));
    return WithLines(std::move(stored), std::move(stored_lines));
  });
  if (!written.ok()) return written.error();

  const DocHeaderWithLines& doc = *written;
  // Told in the order in which the rows changed: old lines out, header updated, new lines in.
  for (const DocLine& l : old_lines) repo::TrackDelete(*sync_, tenant_id, "biz_doc_line", l.id);
  repo::TrackRow(*sync_, tenant_id, "biz_doc_header", doc.id, "UPDATE", static_cast<const DocHeader&>(doc));
  for (const DocLine& l : doc.lines) repo::TrackRow(*sync_, tenant_id, "biz_doc_line", l.id, "INSERT", l);
  return written;
}

// The header decides whether the document exists; the lines are looked up only once it is found.
Result<DocHeaderWithLines> Service::GetDetail(int64_t tenant_id, std::string_view doc_no) {
  auto found = header_repo_->GetByDocNo(tenant_id, doc_no);
  if (!found.ok()) return core::NotFoundOr(found.error());
  auto lines = line_repo_->ListByDocNo(tenant_id, doc_no);
  if (!lines.ok()) return lines.error().Context("list doc lines");
  return WithLines(std::move(found).value(), std::move(lines).value());
}

// Takes the same header lock as an edit, then removes the lines and the header together. The
// number is not given back to the counter.
Status Service::Delete(int64_t tenant_id, std::string_view doc_no) {
  // The id and the old lines are kept out here because the rows are gone by the time the tracker
  // is told.
  int64_t header_id = 0;
  std::vector<DocLine> old_lines;
  Status st = db::InTx(*db_, [&](db::Tx& tx) -> Status {
    old_lines.clear();
    auto found = header_repo_->GetByDocNoForUpdate(tx, tenant_id, doc_no);
    if (!found.ok()) return core::NotFoundOr(found.error());
    if (!model::DocEditable(found->status)) return kNotDeletable;
    header_id = found->id;
    auto listed = line_repo_->ListByDocNo(tx, tenant_id, doc_no);
    if (listed.ok()) old_lines = std::move(listed).value();
    auto deleted = line_repo_->DeleteByDocNo(tx, tenant_id, doc_no);
    if (!deleted.ok()) return deleted.error().Context("delete doc lines");
    NORLA_ASSIGN_OR_RETURN(auto res, tx.Exec("DELETE FROM biz_doc_header WHERE tenant_id=:t AND doc_no=:no "
                                             "AND status IN (0,1)",
                                             {{"t", tenant_id}, {"no", doc_no}}));
    // Nothing matched, so the document is no longer editable; the error also undoes the delete of
    // its lines.
    if (res.rows_affected == 0) return kNotDeletable;
    return core::Ok();
  });
  if (!st.ok()) return st;
  for (const DocLine& l : old_lines) repo::TrackDelete(*sync_, tenant_id, "biz_doc_line", l.id);
  repo::TrackDelete(*sync_, tenant_id, "biz_doc_header", header_id);
  return core::Ok();
}

Result<repo::Paged<DocHeader>> Service::List(int64_t tenant_id, core::PageQuery& q,
                                             const std::vector<std::string>& doc_types,
                                             std::optional<int8_t> status) {
  // The store's list takes one type, so none (passed as an empty text) or a single one goes there,
  // and only two or more reach the query below.
  if (doc_types.size() <= 1) {
    return header_repo_->List(tenant_id, q, doc_types.empty() ? std::string_view() : doc_types.front(),
                              status);
  }
  // Several types in one page, with the same filters and order as the store's list.
  q.Normalize();
  db::Params params{{"t", tenant_id}, {"types", db::In(doc_types)}};
  // The count and the page both use this text and the same parameters, so a filter added here
  // holds for both and the total fits the items.
  std::string where = " FROM biz_doc_header WHERE tenant_id=:t AND doc_type IN (:types)";
  if (status.has_value()) {
    where += " AND status=:status";
    params.Add("status", *status);
  }
  std::string kw;
  if (!q.keyword.empty()) {
    // Finds the keyword anywhere in the number or the partner's name. The parentheses below keep
    // the OR inside the conditions on tenant and type.
    kw = "%" + q.keyword + "%";
    where += " AND (doc_no LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) +
             " OR partner_name LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) + ")";
    params.Add("kw", kw);
  }
  repo::Paged<DocHeader> out;
  NORLA_ASSIGN_OR_RETURN(out.total, db_->Get<int64_t>("SELECT COUNT(*)" + where, params));
  // Added after the count, whose statement has no limit or offset.
  params.Add("limit", static_cast<int64_t>(q.page_size)).Add("offset", q.Offset());
  // The id settles the order of documents created at the same moment; without it, one of them
  // could show up on two pages or on none.
  NORLA_ASSIGN_OR_RETURN(out.items,
                         db_->Select<DocHeader>("SELECT *" + where + " ORDER BY created_at DESC,id DESC" +
                                                    std::string(db_->dialect().LimitOffset()),
                                                params));
  return out;
}

}  // namespace norla::service::document
