/*
 * Carries a stock count from a frozen sheet to posted adjustment documents. Create copies the
 * warehouse's stock into lines under a fresh count number, the update methods write counted
 * quantities while the header's status is 0, and Finalize turns the differences into a KI document
 * for overages and a KO document for shortages before it closes the header. Updates and
 * finalization take the same per-sheet lock and check the status only after they hold it. The
 * count number ties everything together: lines belong to it, and adjustment documents carry it as
 * ref_doc_no, which lets a repeated finalization find what an earlier attempt made.
 */
#include "service/inventory/stocktake.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "core/error.h"
#include "core/idgen.h"
#include "db/db.h"
#include "repo/repos.h"
#include "repo/stock_repo.h"
#include "service/common/lock_turns.h"
#include "service/document/document.h"
#include "service/inventory/engine.h"
#include "service/inventory/stock_value.h"

namespace norla::service::inventory {

// Passes no clock, so the default argument of the full constructor applies.
StocktakeService::StocktakeService(const repo::Repos& repos, std::shared_ptr<document::Service> docs,
                                   std::shared_ptr<AdjustmentEngine> engine)
    : StocktakeService(repos.inv_count_header, repos.inv_count_line, repos.db, std::move(docs),
                       std::move(engine)) {}

namespace {

// A stock row of the warehouse as the sheet freezes it.
struct StockProduct {
  int64_t product_id = 0;
  std::string product_code;
  std::string product_name;
  double qty = 0;
};
// The SELECT in Create aliases its columns to these same names; change both together.
NORLA_FIELDS(StockProduct, product_id, product_code, product_name, qty)

struct CostRow {
  int64_t product_id = 0;
  double avg_cost = 0;
};
NORLA_FIELDS(CostRow, product_id, avg_cost)

struct AdjustmentRow {
  std::string doc_type;
  std::string doc_no;
  int64_t status = 0;
};
NORLA_FIELDS(AdjustmentRow, doc_type, doc_no, status)

constexpr int kCountNoTries = 5;

// Optional texts are stored as null, not as empty strings; TextOf turns null back into an empty
// string.
core::NullString NullIfEmpty(std::string_view s) {
  return s.empty() ? core::NullString() : core::NullString(std::string(s));
}

std::string TextOf(const core::NullString& s) { return s.valid ? s.value : std::string(); }

// A failure while making an adjustment document: business errors keep their code and message.
core::Error AdjustmentFailure(std::string_view what, const core::Error& cause) {
  // A business error only gains the step as context, so the caller still sees its code. Any other
  // error becomes an internal one whose text is the step, a colon and the cause.
  if (cause.IsBusiness()) return cause.Context(what);
  std::string text(what);
  text.append(": ").append(cause.Text());
  return core::Error::Internal(text);
}

// Sooner reuse an audited document than a saved one, a saved one than a draft.
int Preference(int64_t status) {
  // Only the order of the results matters, except 0, which tells FindExistingAdjustments to ignore
  // the document.
  switch (status) {
    case 2:
      return 3;
    case 1:
      return 2;
    case 0:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

// Built on first use, so it does not depend on errcode being initialised before this file's
// globals. It answers both the status checks and a closing update that finds the sheet no longer
// pending.
const core::Error& ErrStocktakeFinalized() {
  static const core::Error e = core::Error::New(errcode::ErrBadRequest.code(), "stocktake already finalized");
  return e;
}

// A tenant's count entries and finalizations waiting here for its sheets at once: counters enter lines
// side by side, but a finalization of thousands of lines holds its sheet for seconds.
constexpr size_t kSheetCallersWaiting = 4;

StocktakeService::StocktakeService(std::shared_ptr<repo::InvCountHeaderRepo> header_repo,
                                   std::shared_ptr<repo::InvCountLineRepo> line_repo,
                                   std::shared_ptr<db::Database> db, std::shared_ptr<document::Service> docs,
                                   std::shared_ptr<AdjustmentEngine> engine, const core::Clock& clock)
    : header_repo_(std::move(header_repo)),
      line_repo_(std::move(line_repo)),
      db_(std::move(db)),
      docs_(std::move(docs)),
      engine_(std::move(engine)),
      clock_(clock),
      turns_(std::make_shared<LockTurns>(kSheetCallersWaiting, clock)) {}

core::Result<model::InvCountHeader> StocktakeService::Create(int64_t tenant_id, int64_t user_id,
                                                             std::string_view user_name,
                                                             const CreateCountReq& req) {
  // A sheet for a warehouse the tenant does not have would count nothing and adjust nothing.
  NORLA_TRY(CheckWarehouse(*db_, tenant_id, req.warehouse_id));
  // This single read fixes system_qty for the whole sheet. The left join keeps stock whose product
  // row is missing, with empty texts, and rows with a quantity of 0 get a line too.
  NORLA_ASSIGN_OR_RETURN(
      auto stock,
      db_->Select<StockProduct>(
          "SELECT s.product_id AS product_id, "
          "COALESCE(p.product_code,'') AS product_code, "
          "COALESCE(p.product_name,'') AS product_name, s.qty AS qty "
          "FROM inv_stock s LEFT JOIN md_product p ON p.id=s.product_id AND p.tenant_id=s.tenant_id "
          "WHERE s.tenant_id=:t AND s.warehouse_id=:w ORDER BY s.product_id",
          {{"t", tenant_id}, {"w", req.warehouse_id}}));

  model::InvCountHeader h;
  NORLA_ASSIGN_OR_RETURN(h.id, core::NextID());
  h.tenant_id = tenant_id;
  h.warehouse_id = req.warehouse_id;
  h.warehouse_name = NullIfEmpty(req.warehouse_name);
  // Status 0 is the open state that UpdateLine, BatchUpdateLines and Finalize insist on.
  h.status = 0;
  h.operator_id = core::NullInt64(user_id);
  h.operator_name = NullIfEmpty(user_name);
  h.remark = NullIfEmpty(req.remark);

  std::vector<model::InvCountLine> lines;
  lines.reserve(stock.size());
  for (const auto& s : stock) {
    model::InvCountLine l;
    NORLA_ASSIGN_OR_RETURN(l.id, core::NextID());
    l.tenant_id = tenant_id;
    l.product_id = s.product_id;
    l.product_code = NullIfEmpty(s.product_code);
    l.product_name = NullIfEmpty(s.product_name);
    l.system_qty = s.qty;
    l.actual_qty = 0;
    // Difference is actual minus system, so a stock of 12 starts at 0 counted and -12 difference,
    // and a line nobody enters is a shortage of 12. A stock of 0 gives -0.0, which compares equal
    // to 0 and is therefore no difference.
    l.diff_qty = -s.qty;
    lines.push_back(std::move(l));
  }

  const std::string day = core::FormatLocal(clock_.Now(), "%Y%m%d");
  core::Error last;
  // The four digits repeat easily within a day: a taken number is drawn again.
  for (int attempt = 0; attempt < kCountNoTries; ++attempt) {
    NORLA_ASSIGN_OR_RETURN(int64_t draw, core::NextID());
    char digits[8];
    // Pads to four digits: a draw ending in 30042 leaves 42 and prints 0042.
    std::snprintf(digits, sizeof digits, "%04lld", static_cast<long long>(draw % 10000));
    h.count_no = "PD" + day + digits;
    // Lines refer to their header by number, so each new draw has to be written into all of them.
    // The ids stay the same from one try to the next.
    for (auto& l : lines) l.count_no = h.count_no;
    // Header and lines together: a sheet never exists with part of its lines.
    auto st = db::InTx(*db_, [&](db::Tx& tx) -> core::Status {
      NORLA_TRY(header_repo_->Create(tx, h));
      return line_repo_->BatchCreate(tx, lines);
    });
    if (st.ok()) return h;
    last = st.error();
    // Another draw can only cure a conflict; any other failure would just repeat.
    if (!last.IsConflict()) break;
  }
  // Reached after a failure that is not a conflict or after the fifth conflict, so last holds a
  // real error.
  return last;
}

core::Result<repo::Paged<model::InvCountHeader>> StocktakeService::List(int64_t tenant_id,
                                                                        core::PageQuery& q) {
  return header_repo_->List(tenant_id, q);
}

// Loads the header whatever its status; callers that write must check the status themselves.
core::Result<model::InvCountHeader> StocktakeService::OpenHeader(int64_t tenant_id, int64_t id) {
  auto h = header_repo_->GetByID(tenant_id, id);
  if (!h.ok()) return core::NotFoundOr(h.error());
  return h;
}

core::Result<CountDetail> StocktakeService::GetDetail(int64_t tenant_id, int64_t id) {
  CountDetail d;
  NORLA_ASSIGN_OR_RETURN(d.header, OpenHeader(tenant_id, id));
  auto lines = line_repo_->ListByCountNo(tenant_id, d.header.count_no);
  if (!lines.ok()) return errcode::ErrInternal;
  d.lines = std::move(lines).value();
  return d;
}

// An unknown line of the sheet is the caller's mistake (10004), not a storage failure.
core::Status StocktakeService::CheckLine(int64_t tenant_id, const std::string& count_no, int64_t line_id) {
  // The count number is part of the condition, so a line of another sheet counts as unknown even
  // within the same tenant.
  auto n =
      db_->Get<int64_t>("SELECT COUNT(*) FROM inv_count_line WHERE id=:id AND tenant_id=:t AND count_no=:no",
                        {{"id", line_id}, {"t", tenant_id}, {"no", count_no}});
  if (!n.ok()) return errcode::ErrInternal;
  if (*n == 0) return core::Error::New(errcode::ErrNotFound.code(), "盘点明细不存在");
  return core::Ok();
}

core::Status StocktakeService::UpdateLine(int64_t tenant_id, int64_t id, const UpdateLineReq& req) {
  // Taken before the header is read: with the order reversed, a finalization could close the sheet
  // between the status check and the write. held has to live until the method returns.
  NORLA_ASSIGN_OR_RETURN(LockTurn held, SheetLock(tenant_id, id));
  NORLA_ASSIGN_OR_RETURN(auto h, OpenHeader(tenant_id, id));
  if (h.status != 0) return ErrStocktakeFinalized();
  NORLA_TRY(CheckLine(tenant_id, h.count_no, req.line_id));
  return line_repo_->UpdateActualQty(tenant_id, h.count_no, req.line_id, req.actual_qty);
}

core::Status StocktakeService::BatchUpdateLines(int64_t tenant_id, int64_t id, const BatchUpdateReq& req) {
  NORLA_ASSIGN_OR_RETURN(LockTurn held, SheetLock(tenant_id, id));
  NORLA_ASSIGN_OR_RETURN(auto h, OpenHeader(tenant_id, id));
  if (h.status != 0) return ErrStocktakeFinalized();
  // All ids are checked before the first write, so one unknown line rejects the batch with nothing
  // changed.
  for (const auto& e : req.lines) NORLA_TRY(CheckLine(tenant_id, h.count_no, e.line_id));
  // Entries are written in request order, so if a line is listed twice the later quantity stands.
  // An empty list succeeds without writing.
  for (const auto& e : req.lines) {
    if (!line_repo_->UpdateActualQty(tenant_id, h.count_no, e.line_id, e.actual_qty).ok()) {
      return errcode::ErrInternal;
    }
  }
  return core::Ok();
}

core::Result<LockTurn> StocktakeService::SheetLock(int64_t tenant_id, int64_t id) {
  int retry_after = 1;  // the answer's Retry-After (http::Context::Fail)
  // Tenant 7 and sheet 42 give count-sheet:7:42, so callers of one sheet contend for one name and
  // other sheets have their own.
  const std::string name = "count-sheet:" + std::to_string(tenant_id) + ":" + std::to_string(id);
  auto held = turns_->Take(*db_, tenant_id, name, retry_after);
  // A business error from the turns reaches the caller unchanged; everything else is wrapped as
  // internal.
  if (!held.ok() && !held.error().IsBusiness()) return errcode::ErrInternal.Wrap(held.error());
  return held;
}

// Takes no lock and does not look at the status, so it serves open and finalized sheets. It lists
// the stored differences other than 0, the same lines Finalize would adjust.
core::Result<std::vector<DiffReportItem>> StocktakeService::DiffReport(int64_t tenant_id, int64_t id) {
  NORLA_ASSIGN_OR_RETURN(auto d, GetDetail(tenant_id, id));
  std::vector<DiffReportItem> out;
  for (const auto& l : d.lines) {
    if (l.diff_qty == 0) continue;
    out.push_back({l.product_id, TextOf(l.product_code), TextOf(l.product_name), l.system_qty, l.actual_qty,
                   l.diff_qty});
  }
  return out;
}

core::Result<FinalizeResult> StocktakeService::Finalize(int64_t tenant_id, int64_t id) {
  // Held across the documents and the closing of the header, so no count can change after the
  // lines have been read for adjustment.
  NORLA_ASSIGN_OR_RETURN(LockTurn held, SheetLock(tenant_id, id));

  NORLA_ASSIGN_OR_RETURN(auto h, OpenHeader(tenant_id, id));
  if (h.status != 0) return ErrStocktakeFinalized();

  FinalizeResult r;
  r.count_no = h.count_no;
  // Without a document service, an engine or a warehouse the sheet is still closed, but no
  // adjustment is made.
  if (docs_ && engine_ && h.warehouse_id != 0) NORLA_TRY(GenerateAdjustmentDocs(tenant_id, h, r));

  // Comes last on purpose: if a document fails, the header stays open and Finalize can be called
  // again. The update is conditional, and a false answer means the sheet was no longer pending.
  auto changed = header_repo_->FinalizeIfPending(tenant_id, id);
  if (!changed.ok()) return errcode::ErrInternal;
  if (!*changed) return ErrStocktakeFinalized();
  return r;
}

// Splits the differing lines by sign, prices them at the warehouse's average cost and has one
// document made per non-empty side. The line counts and document numbers go into r.
core::Status StocktakeService::GenerateAdjustmentDocs(int64_t tenant_id, const model::InvCountHeader& h,
                                                      FinalizeResult& r) {
  auto lines = line_repo_->ListByCountNo(tenant_id, h.count_no);
  if (!lines.ok()) return errcode::ErrInternal;

  std::vector<document::LineReq> over, short_;
  bool any_diff = false;
  // Uses diff_qty as stored and does not work it out again from the quantities. A sheet without
  // differences returns before costs or earlier documents are read.
  for (const auto& l : *lines) any_diff = any_diff || l.diff_qty != 0;
  if (!any_diff) return core::Ok();

  // Without the costs the differences would be posted at 0 and skew the warehouse's average cost.
  auto costs = db_->Select<CostRow>(
      "SELECT product_id, avg_cost FROM inv_stock WHERE tenant_id=:t AND warehouse_id=:w",
      {{"t", tenant_id}, {"w", h.warehouse_id}});
  if (!costs.ok()) return core::Error::Internal("read average costs: " + costs.error().Text());
  std::unordered_map<int64_t, double> cost_of;
  for (const auto& c : *costs) cost_of[c.product_id] = c.avg_cost;

  for (const auto& l : *lines) {
    if (l.diff_qty == 0) continue;
    document::LineReq d;
    d.product_id = l.product_id;
    d.product_code = TextOf(l.product_code);
    d.product_name = TextOf(l.product_name);
    // Documents carry positive quantities, and the direction lies in the type: a difference of -3
    // becomes 3 on the KO document, +2.5 becomes 2.5 on the KI document.
    d.qty = std::fabs(l.diff_qty);
    auto it = cost_of.find(l.product_id);
    // The cost is the one read at finalization, not one frozen with the sheet, and it fills both
    // price fields.
    d.price = d.cost_price = it == cost_of.end() ? 0 : it->second;
    (l.diff_qty > 0 ? over : short_).push_back(std::move(d));
  }
  r.overage_lines = static_cast<int64_t>(over.size());
  r.shortage_lines = static_cast<int64_t>(short_.size());

  // Without knowing what an earlier attempt made, a retry could adjust the stock twice.
  auto existing = FindExistingAdjustments(tenant_id, h.count_no);
  if (!existing.ok())
    return core::Error::Internal("look up adjustment documents: " + existing.error().Text());

  // The pointer refers into existing, which must outlive both calls below.
  auto find = [&](const std::string& type) -> const ExistingDoc* {
    auto it = existing->find(type);
    return it == existing->end() ? nullptr : &it->second;
  };
  // Each side is made and audited on its own. If KI is posted and KO then fails, the next attempt
  // finds KI at status 2, takes over its number and goes on to KO.
  if (!over.empty()) {
    auto no = CreateAndAudit(tenant_id, h, "KI", find("KI"), over);
    if (!no.ok()) return AdjustmentFailure("生成盘盈单失败", no.error());
    r.overage_doc_no = *no;
  }
  if (!short_.empty()) {
    auto no = CreateAndAudit(tenant_id, h, "KO", find("KO"), short_);
    if (!no.ok()) return AdjustmentFailure("生成盘亏单失败", no.error());
    r.shortage_doc_no = *no;
  }
  return core::Ok();
}

// Finds the documents of earlier attempts through the count number in ref_doc_no and keeps at most
// one per type.
core::Result<std::map<std::string, StocktakeService::ExistingDoc>> StocktakeService::FindExistingAdjustments(
    int64_t tenant_id, std::string_view count_no) {
  NORLA_ASSIGN_OR_RETURN(auto rows, db_->Select<AdjustmentRow>(
                                        "SELECT doc_type, doc_no, status FROM biz_doc_header "
                                        "WHERE tenant_id=:t AND ref_doc_no=:no AND doc_type IN ('KI','KO') "
                                        "ORDER BY id",
                                        {{"t", tenant_id}, {"no", count_no}}));
  std::map<std::string, ExistingDoc> out;
  for (const auto& row : rows) {
    int pref = Preference(row.status);
    if (pref == 0) continue;  // voided: a new one takes its place
    auto it = out.find(row.doc_type);
    // The comparison is strict, so between equals the later id wins: of two saved documents the
    // second replaces the first. An audited one (3) met before a saved one (2) stays.
    if (it != out.end() && Preference(it->second.status) > pref) continue;
    out[row.doc_type] = ExistingDoc{row.doc_no, static_cast<int8_t>(row.status)};
  }
  return out;
}

// Brings one side's document to its posted state and returns its number. An audited document is
// taken as it is, a saved one is updated, a draft is refused, and with none at hand a new one is
// created.
core::Result<std::string> StocktakeService::CreateAndAudit(int64_t tenant_id, const model::InvCountHeader& h,
                                                           const std::string& doc_type,
                                                           const ExistingDoc* existing,
                                                           const std::vector<document::LineReq>& lines) {
  // The operator is the one recorded on the sheet, since Finalize is given no user; 0 stands for
  // none.
  const int64_t op = h.operator_id.valid ? h.operator_id.value : 0;
  if (existing && existing->status == 2) return existing->doc_no;  // already posted
  // Stops the finalization with the document's number in the error, and the sheet stays open.
  if (existing && existing->status == 0) {
    return errcode::ErrBadRequest.Wrap("adjustment document " + existing->doc_no + " is a draft");
  }

  document::CreateReq req;
  req.doc_type = doc_type;
  // Dated on the local day of the finalization, not the day the sheet was made.
  req.doc_date = core::TodayLocal(clock_);
  req.warehouse_id = h.warehouse_id;
  req.warehouse_name = TextOf(h.warehouse_name);
  // This is the key FindExistingAdjustments searches by; without it a repeated finalization would
  // create a second document.
  req.ref_doc_no = h.count_no;
  char remark[96];
  // A number from Create has 14 characters (PD, eight for the day, four digits), so the UTF-8 text
  // takes 37 bytes of the 96.
  std::snprintf(remark, sizeof remark, "盘点单 %s 自动生成", h.count_no.c_str());
  req.remark = remark;
  // Saved but not yet audited, the one status from which the step below goes on to the audit.
  req.status = 1;
  req.lines = lines;

  std::string doc_no;
  if (existing) {
    // Counts may have changed since the earlier attempt: post what the sheet says now.
    NORLA_ASSIGN_OR_RETURN(auto doc, docs_->Update(tenant_id, op, existing->doc_no, req));
    doc_no = doc.doc_no;
  } else {
    NORLA_ASSIGN_OR_RETURN(auto doc, docs_->Create(tenant_id, op, req));
    doc_no = doc.doc_no;
  }

  // The status is read back from the table instead of being assumed from the request. Only a
  // document at 1 goes to the engine; at any other status its number is returned without an audit.
  NORLA_ASSIGN_OR_RETURN(int8_t status, FindDocStatus(tenant_id, doc_no));
  if (status == 1) NORLA_TRY(engine_->AuditDocument(tenant_id, doc_no, op));
  return doc_no;
}

core::Result<int8_t> StocktakeService::FindDocStatus(int64_t tenant_id, std::string_view doc_no) {
  NORLA_ASSIGN_OR_RETURN(
      auto status, db_->Get<int64_t>("SELECT status FROM biz_doc_header WHERE tenant_id=:t AND doc_no=:no",
                                     {{"t", tenant_id}, {"no", doc_no}}));
  return static_cast<int8_t>(status);
}

}  // namespace norla::service::inventory
