#include "service/sync/documents.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/fields.h"
#include "core/json.h"
#include "core/numbers.h"
#include "core/text.h"
#include "db/db.h"
#include "model/document.h"
#include "model/stock.h"
#include "repo/stock_repo.h"
#include "repo/sync_repo.h"
#include "service/inventory/engine.h"
#include "service/inventory/stock_value.h"
#include "service/sync/rows.h"
#include "service/sync/sync.h"
#include "service/sync/values.h"

namespace norla::service::sync {

using core::Error;
using core::Json;
using core::Result;
using core::Status;
using model::SyncChangelog;

namespace {

constexpr char kHeaderTable[] = "biz_doc_header";
// The number a product's opening stock is moved under: this and the product's code.
constexpr std::string_view kOpeningPrefix = "INIT-";

// A document as the server holds it.
struct HeldDoc {
  int64_t id = 0;
  int64_t status = 0;
  std::string doc_no;
};
NORLA_FIELDS(HeldDoc, id, status, doc_no)

// The header of `number` (or, with `by_id`, of row `id`), locked so that no other writer changes the
// document until the upload's slice ends; nullopt when the server holds none.
Result<std::optional<HeldDoc>> LockHeader(db::Executor& ex, int64_t tenant_id, std::string_view number,
                                          int64_t id = 0) {
  auto found =
      id != 0 ? ex.Get<HeldDoc>(db::Sql<"SELECT id, status, doc_no FROM biz_doc_header WHERE tenant_id = :t "
                                        "AND id = :id{for_update}">(ex.dialect()),
                                {{"t", tenant_id}, {"id", id}})
              : ex.Get<HeldDoc>(db::Sql<"SELECT id, status, doc_no FROM biz_doc_header WHERE tenant_id = :t "
                                        "AND doc_no = :no{for_update}">(ex.dialect()),
                                {{"t", tenant_id}, {"no", number}});
  if (found.ok()) return std::optional<HeldDoc>(std::move(found).value());
  if (found.error().IsNoRows()) return std::optional<HeldDoc>();
  return found.error().Context("read the document");
}

std::optional<int64_t> IdOf(const std::optional<HeldDoc>& doc) {
  return doc ? std::optional<int64_t>(doc->id) : std::nullopt;
}

// The status a device's header takes the server's document to, performed by the server's engine: an
// audit, an unaudit or a void (nothing for a change that keeps the status, or moves it between draft and
// saved). A step the engine would refuse is refused with the engine's own words.
Status PerformStatus(db::Tx& tx, const ApplyServices& s, int64_t tenant_id, const SliceWrites& writes,
                     std::string_view device, const HeldDoc& held, const Json& row, Applied& out) {
  const int64_t to = IdField(row, "status");
  if (to == held.status || (model::DocEditable(held.status) && model::DocEditable(to))) return core::Ok();
  const bool audit = held.status == model::kDocSaved && to == model::kDocAudited;
  const bool back = held.status == model::kDocAudited && (to == model::kDocSaved || to == model::kDocVoided);
  if (!audit && !back) {
    if (to == model::kDocAudited) return Refuse("只能审核已保存的单据");
    if (to == model::kDocVoided && held.status != model::kDocVoided) return Refuse("只能作废已审核的单据");
    return Refuse("单据状态不允许编辑");
  }
  // Only a document the device wrote is posted or taken back for it.
  NORLA_TRY(
      CheckHeldAsSent(tx, s, tenant_id, writes, device, kHeaderTable, held.id, "状态变更", held.doc_no));
  if (audit) {
    return s.engine->AuditWithin(tx, tenant_id, held.doc_no, IdField(row, "audit_user_id"), s.guard_stock,
                                 out.performed);
  }
  const bool is_void = to == model::kDocVoided;
  return s.engine->ReverseWithin(tx, tenant_id, held.doc_no, is_void ? TextField(row, "void_reason") : "",
                                 IdField(row, "updated_by"), is_void, out.performed);
}

}  // namespace

Status CheckHeldAsSent(db::Executor& ex, const ApplyServices& s, int64_t tenant_id, const SliceWrites& writes,
                       std::string_view device, std::string_view table, const std::optional<int64_t>& id,
                       const std::string& what, std::string_view number) {
  const std::string named = what + "的单据 " + core::Excerpt(std::string(number));
  if (!id) return Refuse(named + " 不在服务器上");
  if (writes.Holds(table, *id)) return core::Ok();
  auto last = s.changelog->LastWriterOfRow(ex, tenant_id, table, *id);
  if (!last.ok()) return last.error().Context("read the last writer");
  if (!*last) return Refuse(named + " 未随本次上传写入");
  if (**last != device) return Refuse(named + " 已被他处更改");
  return core::Ok();
}

Status ApplyHeader(db::Tx& tx, const ApplyServices& s, int64_t tenant_id, const SyncChangelog& change,
                   SliceWrites& writes, Applied& out) {
  NORLA_ASSIGN_OR_RETURN(std::optional<HeldDoc> held, LockHeader(tx, tenant_id, {}, change.record_id));
  if (change.operation == "DELETE") {
    if (!held) return core::Ok();
    // Deleted by the device that last wrote it, while editable, with every line it still has (the device
    // deleted them first; one refused would be left without its document).
    if (!model::DocEditable(held->status)) return Refuse("单据状态不允许编辑");
    NORLA_TRY(CheckHeldAsSent(tx, s, tenant_id, writes, change.device_id, kHeaderTable, held->id, "删除",
                              held->doc_no));
    NORLA_ASSIGN_OR_RETURN(
        auto lines, tx.Select<int64_t>("SELECT id FROM biz_doc_line WHERE tenant_id = :t AND doc_no = :no",
                                       {{"t", tenant_id}, {"no", held->doc_no}}));
    for (int64_t line : lines) {
      NORLA_TRY(DeleteRow(tx, tenant_id, "biz_doc_line", line));
      out.performed.push_back(repo::TrackedChange{"biz_doc_line", line, "DELETE", false, {}});
    }
    NORLA_TRY(DeleteRow(tx, tenant_id, kHeaderTable, held->id));
    writes.Removed(kHeaderTable, held->id);
    return core::Ok();
  }
  if (!change.data_snapshot.valid) return core::Ok();
  NORLA_ASSIGN_OR_RETURN(Json row, RowOf(change, tenant_id, "unmarshal snapshot"));
  if (!held) {
    // A new document comes as the device's document service made it, a draft or saved: it has no lines
    // on the server yet to post.
    if (!model::DocEditable(IdField(row, "status"))) return Refuse("新单据只能为草稿或已保存");
  } else {
    if (TextField(row, "doc_no") != held->doc_no) return Refuse("单据编号不可更改");
    // The server's own engine takes the step on the server's lines and stock, in this transaction.
    NORLA_TRY(PerformStatus(tx, s, tenant_id, writes, change.device_id, *held, row, out));
  }
  NORLA_TRY(UpsertRow(tx, tenant_id, kHeaderTable, row));
  writes.Wrote(kHeaderTable, change.record_id);
  return core::Ok();
}

Status ApplyDocLine(db::Tx& tx, const ApplyServices& s, int64_t tenant_id, const SyncChangelog& change,
                    SliceWrites& writes, Applied& out) {
  const std::string table = change.table_name;
  auto in = tx.Select<std::string>("SELECT doc_no FROM biz_doc_line WHERE tenant_id = :t AND id = :id",
                                   {{"t", tenant_id}, {"id", change.record_id}});
  if (!in.ok()) return in.error().Context("read the line");
  std::optional<Json> row;
  if (change.operation != "DELETE") {
    if (!change.data_snapshot.valid) return core::Ok();
    NORLA_ASSIGN_OR_RETURN(row, RowOf(change, tenant_id, "unmarshal snapshot"));
  }
  const std::string number = row ? TextField(*row, "doc_no") : (in->empty() ? std::string() : in->front());
  if (!row && in->empty()) return core::Ok();  // a deletion of a line nobody holds
  NORLA_ASSIGN_OR_RETURN(std::optional<HeldDoc> doc, LockHeader(tx, tenant_id, number));
  NORLA_TRY(CheckHeldAsSent(tx, s, tenant_id, writes, change.device_id, kHeaderTable, IdOf(doc), "单据明细",
                            number));
  if (!model::DocEditable(doc->status)) {
    // The cost its audit recorded on a posted line: the server's own audit recorded the server's.
    if (doc->status == model::kDocAudited && change.operation == "UPDATE" && !in->empty() &&
        in->front() == number) {
      out.log_change = false;
      return core::Ok();
    }
    return Refuse("单据状态不允许编辑");
  }
  if (!in->empty() && in->front() != number) return Refuse("单据明细不可移到其他单据");
  if (row && !core::KeepsQtyDecimals(NumberField(*row, "qty")))
    return Refuse("单据明细的数量超出允许的小数位");
  if (!row) return DeleteRow(tx, tenant_id, table, change.record_id);
  return UpsertRow(tx, tenant_id, table, *row);
}

Result<bool> LineOfOwnPostedDocument(db::Executor& ex, const ApplyServices& s, int64_t tenant_id,
                                     const SliceWrites& writes, std::string_view device, int64_t id) {
  auto doc = ex.Select<HeldDoc>(
      "SELECT h.id, h.status, h.doc_no FROM biz_doc_line l JOIN biz_doc_header h ON h.tenant_id = "
      "l.tenant_id "
      "AND h.doc_no = l.doc_no WHERE l.tenant_id = :t AND l.id = :id",
      {{"t", tenant_id}, {"id", id}});
  if (!doc.ok()) return doc.error().Context("read the line's document");
  if (doc->empty() || doc->front().status != model::kDocAudited) return false;
  const HeldDoc& held = doc->front();
  Status own =
      CheckHeldAsSent(ex, s, tenant_id, writes, device, kHeaderTable, held.id, "单据明细", held.doc_no);
  if (own.ok() || own.error().IsBusiness()) return own.ok();
  return own.error();
}

namespace {

// A product's opening stock, which the device moved as it created the product: entered as the server's
// own product creation enters it (the quantity at the cost on the product's card), once per warehouse.
Status EnterOpeningStock(db::Tx& tx, const ApplyServices& s, int64_t tenant_id, const model::InvStockLog& l,
                         Applied& out) {
  auto entered = tx.Select<int64_t>(
      "SELECT 1 FROM inv_stock_log WHERE tenant_id = :t AND doc_no = :no AND warehouse_id = :w AND "
      "product_id = :p LIMIT 1",
      {{"t", tenant_id}, {"no", l.doc_no}, {"w", l.warehouse_id}, {"p", l.product_id}});
  if (!entered.ok()) return entered.error().Context("read the opening stock");
  if (!entered->empty() || l.direction < 0) return core::Ok();
  NORLA_ASSIGN_OR_RETURN(double cost, inventory::CardCost(tx, tenant_id, l.product_id));
  NORLA_TRY(s.stock->LockRows(tx, tenant_id, {{l.warehouse_id, l.product_id}}));
  const inventory::Movement opening{l.warehouse_id, l.product_id,           l.doc_no, "INIT", 1, l.qty,
                                    cost,           std::string("期初库存")};
  NORLA_ASSIGN_OR_RETURN(inventory::LoggedMove moved,
                         inventory::MoveAndLog(tx, *s.stock, *s.stock_log, tenant_id, opening,
                                               inventory::Basis::kValue, core::roundTwo(cost * l.qty)));
  for (const model::InvStockLog& row : moved.logs) {
    out.performed.push_back(repo::ChangeOf("inv_stock_log", row.id, "INSERT", row));
  }
  out.corrected.push_back({kStockTable, moved.stock_id, "UPDATE"});
  return core::Ok();
}

}  // namespace

Status ApplyMovement(db::Tx& tx, const ApplyServices& s, int64_t tenant_id, const SyncChangelog& change,
                     SliceWrites& writes, Applied& out) {
  NORLA_ASSIGN_OR_RETURN(bool held, HoldsRow(tx, tenant_id, change.table_name, change.record_id));
  if (held || change.operation != "INSERT") return Refuse("库存流水不允许修改");
  if (!change.data_snapshot.valid) return Refuse("库存流水缺少内容");
  NORLA_ASSIGN_OR_RETURN(Json row, RowOf(change, tenant_id, "unmarshal snapshot"));
  model::InvStockLog l;
  l.tenant_id = tenant_id;
  l.product_id = IdField(row, "product_id");
  l.warehouse_id = IdField(row, "warehouse_id");
  const double direction = NumberField(row, "direction");
  l.direction = static_cast<int8_t>(direction == 1 ? 1 : direction == -1 ? -1 : 0);
  l.qty = NumberField(row, "qty");
  l.amount = row.contains("amount") ? NumberField(row, "amount")
                                    : core::roundTwo(direction * l.qty * NumberField(row, "cost_price"));
  l.doc_no = TextField(row, "doc_no");
  l.biz_type = TextField(row, "biz_type");
  NORLA_TRY(inventory::CheckMovement(tx, tenant_id, l));
  out.log_change = false;
  const std::string& number = l.doc_no;
  if (number.starts_with(kOpeningPrefix)) {
    auto product =
        tx.Select<int64_t>("SELECT id FROM md_product WHERE tenant_id = :t AND product_code = :code",
                           {{"t", tenant_id}, {"code", number.substr(kOpeningPrefix.size())}});
    if (!product.ok()) return product.error().Context("read the product");
    std::optional<int64_t> id;
    if (!product->empty()) id = product->front();
    NORLA_TRY(
        CheckHeldAsSent(tx, s, tenant_id, writes, change.device_id, "md_product", id, "库存流水", number));
    if (*id != l.product_id) return Refuse("库存流水的单据 " + core::Excerpt(number) + " 与服务器所存不符");
    return EnterOpeningStock(tx, s, tenant_id, l, out);
  }
  NORLA_ASSIGN_OR_RETURN(std::optional<HeldDoc> doc, LockHeader(tx, tenant_id, number));
  if (!doc) {
    // A till sale or refund: the server moved its stock as it took the sale's lines.
    auto sale = tx.Select<int64_t>("SELECT id FROM pos_transaction WHERE tenant_id = :t AND txn_no = :no",
                                   {{"t", tenant_id}, {"no", number}});
    if (!sale.ok()) return sale.error().Context("read the sale");
    std::optional<int64_t> id;
    if (!sale->empty()) id = sale->front();
    return CheckHeldAsSent(tx, s, tenant_id, writes, change.device_id, "pos_transaction", id, "库存流水",
                           number);
  }
  NORLA_TRY(
      CheckHeldAsSent(tx, s, tenant_id, writes, change.device_id, kHeaderTable, doc->id, "库存流水", number));
  // The server took the document's step when it took its header: the movement needs the document in the
  // status that step left it in.
  const std::string named = "库存流水的单据 " + core::Excerpt(number);
  if (const auto back = ReversalStatus(l.biz_type)) {
    if (*back != doc->status) return Refuse(named + " 的冲回不随其反审核或作废");
  } else if (doc->status != model::kDocAudited) {
    return Refuse(named + " 尚未过账");
  }
  return core::Ok();
}

namespace {

// What a change tells of its document: the number it names (a header's or a till sale's own, or a
// movement's doc_no; empty for any other change), and the header status it writes or, for a movement,
// needs its header to hold (ReversalStatus, else posted).
struct DocumentMark {
  std::string number;
  std::optional<int64_t> status;
};

DocumentMark MarkOf(const UploadChange& c) {
  const bool movement = c.table_name == "inv_stock_log";
  const bool header = c.table_name == kHeaderTable;
  if ((!movement && !header && c.table_name != "pos_transaction") || c.data_snapshot.empty()) return {};
  auto row = core::ParseJson(c.data_snapshot);
  if (!row.ok() || !row->is_object()) return {};
  if (movement) {
    return {TextField(*row, "doc_no"),
            ReversalStatus(TextField(*row, "biz_type")).value_or(model::kDocAudited)};
  }
  DocumentMark mark{TextField(*row, header ? "doc_no" : "txn_no"), std::nullopt};
  if (header) {
    if (auto it = row->find("status"); it != row->end() && !it->is_null()) mark.status = ToInt64(*it);
  }
  return mark;
}

}  // namespace

namespace {

// A line written or deleted after its document's header was posted in the same upload belongs to the
// document as it stood before: a document's lines change only while it is editable, and a writer that
// logged its headers ahead of the rest puts an edit's lines after the audit that followed it. Such a line
// is taken right before that header change; every other change keeps its place.
std::vector<UploadChange> LinesBeforeTheirAudit(const std::vector<UploadChange>& changes,
                                                const LineDocument& line_document) {
  std::vector<UploadChange> out;
  out.reserve(changes.size());
  std::map<std::string, std::pair<size_t, bool>, std::less<>> header_at;  // number -> (place, posted)
  for (const UploadChange& c : changes) {
    const bool line = c.table_name == "biz_doc_line" && c.operation != "UPDATE";
    if (c.table_name != kHeaderTable && !line) {
      out.push_back(c);
      continue;
    }
    Json row;
    if (!c.data_snapshot.empty()) {
      auto parsed = core::ParseJson(c.data_snapshot);
      if (parsed.ok() && parsed->is_object()) row = std::move(parsed).value();
    }
    // A deleted line names no document: it is the one the line is in.
    const std::string number = row.is_object()                                    ? TextField(row, "doc_no")
                               : line && c.operation == "DELETE" && line_document ? line_document(c.record_id)
                                                                                  : std::string();
    if (number.empty()) {
      out.push_back(c);
      continue;
    }
    auto it = header_at.find(number);
    if (line && it != header_at.end() && it->second.second) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(it->second.first), c);
      ++it->second.first;
      continue;
    }
    if (line) {
      out.push_back(c);
      continue;
    }
    header_at[number] = {out.size(), IdField(row, "status") == model::kDocAudited};
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::vector<UploadChange> WithTheirDocuments(const std::vector<UploadChange>& given,
                                             const LineDocument& line_document) {
  const std::vector<UploadChange> changes = LinesBeforeTheirAudit(given, line_document);
  std::vector<DocumentMark> marks(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) marks[i] = MarkOf(changes[i]);
  // Where each document's own changes (its header's, a till sale's) stand, in order, by its number.
  std::map<std::string_view, std::vector<size_t>, std::less<>> of_document;
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].table_name != "inv_stock_log" && !marks[i].number.empty()) {
      of_document[marks[i].number].push_back(i);
    }
  }
  // The change of its document a movement waits for: the next one of its number, when that writes the
  // status the movement needs (any change for a till sale) and the one before it does not. None for a
  // movement the recorder logged after its header, nor for one of an operation whose header an earlier
  // upload carried (the next change of its document is a later operation's).
  auto waits_for = [&](size_t i) -> std::optional<size_t> {
    const DocumentMark& m = marks[i];
    auto fits = [&](size_t j) {
      return changes[j].table_name != kHeaderTable || !marks[j].status || *marks[j].status == *m.status;
    };
    auto found = of_document.find(m.number);
    if (found == of_document.end()) return std::nullopt;
    const std::vector<size_t>& places = found->second;
    auto next = std::lower_bound(places.begin(), places.end(), i);
    if (next != places.begin() && fits(*std::prev(next))) return std::nullopt;
    if (next != places.end() && fits(*next)) return *next;
    return std::nullopt;
  };
  std::vector<UploadChange> out;
  out.reserve(changes.size());
  std::map<size_t, std::vector<size_t>> waiting;  // document change -> the movements taken after it
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].table_name == "inv_stock_log" && !marks[i].number.empty()) {
      if (auto j = waits_for(i)) {
        waiting[*j].push_back(i);
        continue;
      }
    }
    out.push_back(changes[i]);
    auto held = waiting.find(i);
    if (held == waiting.end()) continue;
    for (size_t m : held->second) out.push_back(changes[m]);
    waiting.erase(held);
  }
  return out;
}

std::optional<int64_t> ReversalStatus(std::string_view biz_type) {
  if (biz_type.ends_with("-UNAUDIT")) return model::kDocSaved;
  if (biz_type.ends_with("-VOID")) return model::kDocVoided;
  return std::nullopt;
}

}  // namespace norla::service::sync
