#include "service/sync/documents.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "db/db.h"
#include "model/document.h"
#include "model/stock.h"
#include "service/sync/apply.h"
#include "service/sync/sync.h"

namespace norla::service::sync {

using core::Error;
using core::Result;
using core::Status;

namespace {

core::Error Refuse(std::string reason) { return Error::New(errcode::kBadRequest, std::move(reason)); }

// The device whose change of document header `id` the change log holds last (kServerDevice for the
// server's own), nullopt when it holds none.
Result<std::optional<std::string>> LastWriter(db::Executor& ex, int64_t tenant_id, int64_t id) {
  auto found = ex.Select<std::string>(
      "SELECT device_id FROM sync_changelog WHERE tenant_id = :t AND version = (SELECT MAX(version) FROM "
      "sync_changelog WHERE tenant_id = :t AND table_name = 'biz_doc_header' AND record_id = :id)",
      {{"t", tenant_id}, {"id", id}});
  if (!found.ok()) return found.error().Context("read the document's last writer");
  if (found->empty()) return std::optional<std::string>();
  return std::optional<std::string>(found->front());
}

// The document number a change names: a document change's own (DocumentNumber), a movement's doc_no;
// empty for any other change.
std::string NumberOf(const UploadChange& c) {
  const bool movement = c.table_name == "inv_stock_log";
  if ((!movement && !DocumentTable(c.table_name)) || c.data_snapshot.empty()) return {};
  auto row = core::ParseJson(c.data_snapshot);
  if (!row.ok() || !row->is_object()) return {};
  if (!movement) return DocumentNumber(c.table_name, c.operation, *row);
  auto no = row->find("doc_no");
  return no != row->end() && no->is_string() ? no->get<std::string>() : std::string();
}

}  // namespace

std::vector<UploadChange> WithTheirDocuments(const std::vector<UploadChange>& changes) {
  std::vector<std::string> numbers(changes.size());
  std::map<std::string, size_t, std::less<>> last_document;  // number -> its last document change
  for (size_t i = 0; i < changes.size(); ++i) {
    numbers[i] = NumberOf(changes[i]);
    if (!numbers[i].empty() && changes[i].table_name != "inv_stock_log") last_document[numbers[i]] = i;
  }
  std::vector<UploadChange> out;
  out.reserve(changes.size());
  std::map<std::string, std::vector<size_t>, std::less<>> waiting;  // movements, by number
  for (size_t i = 0; i < changes.size(); ++i) {
    const std::string& number = numbers[i];
    if (changes[i].table_name == "inv_stock_log") {
      auto doc = number.empty() ? last_document.end() : last_document.find(number);
      if (doc != last_document.end() && doc->second > i) {
        waiting[number].push_back(i);
        continue;
      }
      out.push_back(changes[i]);
      continue;
    }
    out.push_back(changes[i]);
    if (number.empty()) continue;
    auto held = waiting.find(number);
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
  NORLA_ASSIGN_OR_RETURN(std::optional<std::string> last, LastWriter(ex, tenant_id, id));
  if (last) return *last == device;
  const UploadScope::Sent* sent = number.empty() ? nullptr : scope.Find(number);
  return sent != nullptr && sent->table == "biz_doc_header" && sent->id == id;
}

// A device's movement belongs to the document this upload last wrote under its number, as the device sent
// it, and the server holds that document so now (locked, so that the server cannot post it meanwhile) as
// the device last wrote it: a header the change posted (an audit's movements), or took back from posted
// to saved or voided (the unaudit's or the void's reversals), the till sale, or the product whose opening
// stock it is. A movement under a number the server holds for a document of its own, under a document
// whose change the server did not take (a void of a posted document, a remote_win), or one that another
// writer changed after this upload wrote it, would move the server's goods for a document that never
// moved them: refused, naming the document.
Status CheckBelongs(db::Executor& ex, int64_t tenant_id, const model::InvStockLog& l, const UploadScope& scope,
                    std::string_view device) {
  const std::string& number = l.doc_no;
  const UploadScope::Sent* sent = number.empty() ? nullptr : scope.Find(number);
  if (sent == nullptr) return Refuse("库存流水的单据 " + core::Excerpt(number) + " 未随本次上传写入");
  const db::Params key{{"t", tenant_id}, {"no", number}};
  Result<HeldDoc> held = Error::NoRows();
  if (sent->table == "biz_doc_header") {
    held = ex.Get<HeldDoc>(
        db::Sql<"SELECT id, status FROM biz_doc_header WHERE tenant_id = :t AND doc_no = :no{for_update}">(
            ex.dialect()),
        key);
  } else if (sent->table == "pos_transaction") {
    held = ex.Get<HeldDoc>(
        db::Sql<
            "SELECT id, 0 AS status FROM pos_transaction WHERE tenant_id = :t AND txn_no = :no{for_update}">(
            ex.dialect()),
        key);
  } else {
    held = ex.Get<HeldDoc>(
        "SELECT id, 0 AS status FROM md_product WHERE tenant_id = :t AND product_code = :no",
        {{"t", tenant_id}, {"no", number.substr(std::min(number.size(), kOpeningPrefix.size()))}});
    if (held.ok() && held->id != l.product_id) return Refuse("库存流水的单据与服务器所存不符");
  }
  if (!held.ok() && !held.error().IsNoRows()) return held.error();
  const std::string named = "库存流水的单据 " + core::Excerpt(number);
  if (!held.ok() || held->id != sent->id) return Refuse(named + " 与服务器所存不符");
  if (sent->table != "biz_doc_header") return core::Ok();
  if (!sent->status || *sent->status != held->status) return Refuse(named + " 与服务器所存不符");
  NORLA_ASSIGN_OR_RETURN(std::optional<std::string> last, LastWriter(ex, tenant_id, held->id));
  if (last && *last != device) return Refuse(named + " 已被他处更改");
  if (const auto back = ReversalStatus(l.biz_type)) {
    if (*back != held->status || sent->from_status != model::kDocAudited) {
      return Refuse(named + " 的冲回不随其反审核或作废");
    }
    return core::Ok();
  }
  if (held->status != model::kDocAudited) return Refuse(named + " 尚未过账");
  return core::Ok();
}

}  // namespace norla::service::sync
