#include "service/sync/documents.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "core/numbers.h"
#include "core/text.h"
#include "db/db.h"
#include "model/document.h"
#include "model/stock.h"
#include "service/inventory/stock_value.h"
#include "service/sync/apply.h"
#include "service/sync/sync.h"

namespace norla::service::sync {

using core::Error;
using core::Result;
using core::Status;

namespace {

core::Error Refuse(std::string reason) { return Error::New(errcode::kBadRequest, std::move(reason)); }

// The device whose change of row `id` of `table` the change log holds last (kServerDevice for the
// server's own), nullopt when it holds none.
Result<std::optional<std::string>> LastWriter(db::Executor& ex, int64_t tenant_id, std::string_view table,
                                              int64_t id) {
  auto found = ex.Select<std::string>(
      "SELECT device_id FROM sync_changelog WHERE tenant_id = :t AND version = (SELECT MAX(version) FROM "
      "sync_changelog WHERE tenant_id = :t AND table_name = :table AND record_id = :id)",
      {{"t", tenant_id}, {"table", std::string(table)}, {"id", id}});
  if (!found.ok()) return found.error().Context("read the document's last writer");
  if (found->empty()) return std::optional<std::string>();
  return std::optional<std::string>(found->front());
}

// What a change tells of its document: the number it names (a document change's own, DocumentNumber, or
// a movement's doc_no; empty for any other change), and the header status it writes or, for a
// movement, needs its header to hold (ReversalStatus, else posted).
struct DocumentMark {
  std::string number;
  std::optional<int64_t> status;
};

DocumentMark MarkOf(const UploadChange& c) {
  const bool movement = c.table_name == "inv_stock_log";
  if ((!movement && !DocumentTable(c.table_name)) || c.data_snapshot.empty()) return {};
  auto row = core::ParseJson(c.data_snapshot);
  if (!row.ok() || !row->is_object()) return {};
  auto text = [&](const char* key) {
    auto it = row->find(key);
    return it != row->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (movement) return {text("doc_no"), ReversalStatus(text("biz_type")).value_or(model::kDocAudited)};
  DocumentMark mark{DocumentNumber(c.table_name, c.operation, *row), std::nullopt};
  if (c.table_name == "biz_doc_header") {
    if (auto it = row->find("status"); it != row->end() && !it->is_null()) mark.status = ToInt64(*it);
  }
  return mark;
}

}  // namespace

std::vector<UploadChange> WithTheirDocuments(const std::vector<UploadChange>& changes) {
  std::vector<DocumentMark> marks(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) marks[i] = MarkOf(changes[i]);
  // The change of its document a movement waits for: the next one of its number, when that writes the
  // status the movement needs (any change for a till sale or a product) and the one before it does not.
  // None for a movement the recorder logged after its header, nor for one of an operation whose header an
  // earlier upload carried (the next change of its document is a later operation's).
  auto waits_for = [&](size_t i) -> std::optional<size_t> {
    const DocumentMark& m = marks[i];
    auto fits = [&](size_t j) {
      return changes[j].table_name != "biz_doc_header" || !marks[j].status || *marks[j].status == *m.status;
    };
    auto of_document = [&](size_t j) {
      return changes[j].table_name != "inv_stock_log" && marks[j].number == m.number;
    };
    for (size_t j = i; j-- > 0;) {
      if (!of_document(j)) continue;
      if (fits(j)) return std::nullopt;
      break;
    }
    for (size_t j = i + 1; j < changes.size(); ++j) {
      if (of_document(j)) return fits(j) ? std::optional<size_t>(j) : std::nullopt;
    }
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


Result<bool> DeviceHolds(db::Executor& ex, int64_t tenant_id, const UploadScope& scope,
                         std::string_view device, int64_t id, std::string_view number) {
  NORLA_ASSIGN_OR_RETURN(std::optional<std::string> last, LastWriter(ex, tenant_id, "biz_doc_header", id));
  if (last) return *last == device;
  const UploadScope::Sent* sent = number.empty() ? nullptr : scope.Find(number);
  return sent != nullptr && sent->table == "biz_doc_header" && sent->id == id;
}

// A device's movement belongs to the document it names, as the server holds it now (locked, so that the
// server cannot post it meanwhile) and as the device last wrote it: a header posted (an audit's
// movements), or taken back from posted to saved or voided (the unaudit's or the void's reversals), the
// till sale, or the product whose opening stock it is. The device wrote that change in this upload (as
// its device sent it) or in an earlier one, and nobody has changed the document since: the device's
// recorder logs a document's change ahead of its movements, so a log cut between the two brings the
// movements in the next upload. A movement under a number the server holds for a document of its own,
// under a document whose change the server did not take (a void of a posted document, a remote_win), or
// one that another writer changed after the device wrote it, would move the server's goods for a
// document that never moved them: refused, naming the document.
Status CheckBelongs(db::Executor& ex, int64_t tenant_id, const model::InvStockLog& l, const UploadScope& scope,
                    std::string_view device) {
  const std::string& number = l.doc_no;
  const std::string named = "库存流水的单据 " + core::Excerpt(number);
  const UploadScope::Sent* sent = number.empty() ? nullptr : scope.Find(number);
  // Its document's change in this upload was refused or kept as the server's: so is the movement.
  if (number.empty() || (sent == nullptr && scope.MissedChangeOf(number))) {
    return Refuse(named + " 未随本次上传写入");
  }
  const db::Params key{{"t", tenant_id}, {"no", number}};
  const bool opening = number.starts_with(kOpeningPrefix);
  std::string table = sent != nullptr ? sent->table : std::string();
  Result<HeldDoc> held = Error::NoRows();
  if (table.empty() || table == "biz_doc_header") {
    held = ex.Get<HeldDoc>(
        db::Sql<"SELECT id, status FROM biz_doc_header WHERE tenant_id = :t AND doc_no = :no{for_update}">(
            ex.dialect()),
        key);
    if (held.ok()) table = "biz_doc_header";
  }
  if ((table.empty() && !opening) || table == "pos_transaction") {
    held = ex.Get<HeldDoc>(
        db::Sql<
            "SELECT id, 0 AS status FROM pos_transaction WHERE tenant_id = :t AND txn_no = :no{for_update}">(
            ex.dialect()),
        key);
    if (held.ok()) table = "pos_transaction";
  }
  if ((table.empty() && opening) || table == "md_product") {
    held = ex.Get<HeldDoc>(
        "SELECT id, 0 AS status FROM md_product WHERE tenant_id = :t AND product_code = :no",
        {{"t", tenant_id}, {"no", opening ? number.substr(kOpeningPrefix.size()) : number}});
    if (held.ok()) table = "md_product";
    if (held.ok() && held->id != l.product_id) return Refuse(named + " 与服务器所存不符");
  }
  if (!held.ok() && !held.error().IsNoRows()) return held.error();
  if (!held.ok()) return Refuse(named + (sent != nullptr ? " 与服务器所存不符" : " 未随本次上传写入"));
  if (sent != nullptr && held->id != sent->id) return Refuse(named + " 与服务器所存不符");
  NORLA_ASSIGN_OR_RETURN(std::optional<std::string> last, LastWriter(ex, tenant_id, table, held->id));
  if (sent == nullptr && (!last || *last != device)) return Refuse(named + " 未随本次上传写入");
  if (last && *last != device) return Refuse(named + " 已被他处更改");
  if (table != "biz_doc_header") return core::Ok();
  if (sent != nullptr && (!sent->status || *sent->status != held->status)) {
    return Refuse(named + " 与服务器所存不符");
  }
  if (const auto back = ReversalStatus(l.biz_type)) {
    if (*back != held->status) return Refuse(named + " 的冲回不随其反审核或作废");
    // Whether taken back in this upload or an earlier one (an edit may lie between), the reversal takes
    // back no more than the document's movements the server holds moved.
    if (l.biz_type.starts_with(inventory::kSettleType)) return core::Ok();
    auto moved = ex.Get<double>(
        "SELECT COALESCE(SUM(direction * qty), 0) FROM inv_stock_log WHERE tenant_id = :t AND doc_no = :no "
        "AND product_id = :p AND warehouse_id = :w AND biz_type NOT LIKE :settle",
        {{"t", tenant_id},
         {"no", number},
         {"p", l.product_id},
         {"w", l.warehouse_id},
         {"settle", std::string(inventory::kSettleType) + "%"}});
    if (!moved.ok()) return moved.error().Context("read the document's movements");
    if (core::QtyUnits(*moved * l.direction + l.qty) > 0) return Refuse(named + " 的冲回多于其所记");
    return core::Ok();
  }
  if (held->status != model::kDocAudited) return Refuse(named + " 尚未过账");
  return core::Ok();
}

}  // namespace norla::service::sync
