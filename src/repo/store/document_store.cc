#include "repo/store/document_store.h"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <string>

#include "core/idgen.h"
#include "db/db.h"
#include "db/like.h"
#include "repo/repos.h"
#include "repo/store/fill.h"
#include "repo/store/store_helpers.h"

namespace norla::repo::store {

using core::Result;
using core::Status;
using model::DocHeader;
using model::DocLine;

// ---- DocSequenceStore -------------------------------------------------------------------------------

Result<int64_t> DocSequenceStore::CurrentSeq(int64_t tenant_id, std::string_view doc_type,
                                             std::string_view date_key, std::string_view device_id) {
  // A preview: a counter that does not exist or cannot be read counts as 0.
  auto seq = db_->Get<int64_t>(
      "SELECT current_seq FROM biz_doc_sequence WHERE tenant_id=:t AND doc_type=:type AND date_key=:date "
      "AND device_id=:device",
      {{"t", tenant_id}, {"type", doc_type}, {"date", date_key}, {"device", device_id}});
  return seq.ok() ? *seq : int64_t{0};
}

Result<int64_t> DocSequenceStore::NextSeq(int64_t tenant_id, std::string_view doc_type,
                                          std::string_view date_key, std::string_view device_id) {
  return NextSeq(*db_, tenant_id, doc_type, date_key, device_id);
}

Result<int64_t> DocSequenceStore::NextSeq(db::Executor& ex, int64_t tenant_id, std::string_view doc_type,
                                          std::string_view date_key, std::string_view device_id) {
  return NextSeqPast(ex, tenant_id, doc_type, date_key, device_id, 0);
}

namespace {

// The counter statement in its two forms: SQLite raises (or creates) the row and the new value is read
// back in the same transaction (RETURNING would build a temporary table on every call, whose memory
// goes back to the kernel each time); MySQL hands the raised value back as the statement's insert id.
constexpr const char* kNextSeqUpsert =
    "INSERT INTO biz_doc_sequence (id, tenant_id, doc_type, date_key, device_id, current_seq) "
    "VALUES (:id, :t, :type, :date, :device, :past + 1) "
    "ON CONFLICT(tenant_id, doc_type, date_key, device_id) DO UPDATE SET "
    "current_seq=MAX(current_seq, :past)+1";
constexpr const char* kNextSeqRead =
    "SELECT current_seq FROM biz_doc_sequence WHERE tenant_id=:t AND doc_type=:type AND date_key=:date "
    "AND device_id=:device";
constexpr const char* kNextSeqLastInsertId =
    "INSERT INTO biz_doc_sequence (id, tenant_id, doc_type, date_key, device_id, current_seq) "
    "VALUES (:id, :t, :type, :date, :device, :past + 1) "
    "ON DUPLICATE KEY UPDATE current_seq=LAST_INSERT_ID(GREATEST(current_seq, :past)+1)";

// Where each holder keeps its numbers, in the order of NumberHolder; every one has a unique key on
// (tenant_id, number).
struct HolderColumn {
  const char* table;
  const char* column;
};
constexpr HolderColumn kHolderColumns[] = {
    {"biz_doc_header", "doc_no"},  {"pos_transaction", "txn_no"},       {"pos_pending_order", "pending_no"},
    {"pos_shift", "shift_no"},     {"fin_receivable", "receivable_no"}, {"fin_payable", "payable_no"},
    {"fin_cashflow", "flow_no"},   {"fin_receipt", "receipt_no"},       {"fin_payment", "payment_no"},
    {"fin_expense", "expense_no"},
};
constexpr size_t kHolders = std::size(kHolderColumns);
static_assert(kHolders == static_cast<size_t>(NumberHolder::kExpense) + 1);

// The statement `form` for every holder ({0} its table, {1} its number column), by holder.
std::array<std::string, kHolders> ForEachHolder(const char* form) {
  std::array<std::string, kHolders> out;
  for (size_t i = 0; i < kHolders; ++i) {
    out[i] = fmt::format(fmt::runtime(form), kHolderColumns[i].table, kHolderColumns[i].column);
  }
  return out;
}

}  // namespace

Result<int64_t> DocSequenceStore::NextSeqPast(db::Executor& ex, int64_t tenant_id, std::string_view doc_type,
                                              std::string_view date_key, std::string_view device_id,
                                              int64_t past) {
  // One statement creates the counter past `past` or raises it, so concurrent callers are serialised by
  // the engine and each gets its own number. The identifier is used only when the row is created.
  NORLA_ASSIGN_OR_RETURN(int64_t id, core::NextID());
  const db::Params params{{"id", id},         {"t", tenant_id},      {"type", doc_type},
                          {"date", date_key}, {"device", device_id}, {"past", past}};
  if (ex.dialect().HasReturning()) {
    // Raised and read in one transaction (the caller's, or one of its own), so no other writer's raise
    // can come in between.
    return db::InTx(ex, [&](db::Tx& tx) -> Result<int64_t> {
      NORLA_TRY(tx.Exec(kNextSeqUpsert, params));
      return tx.Get<int64_t>(kNextSeqRead, params);
    });
  }
  // Without RETURNING the raised value comes back through LAST_INSERT_ID(expr) of the same statement:
  // one row affected means the counter was created past `past`.
  NORLA_ASSIGN_OR_RETURN(auto r, ex.Exec(kNextSeqLastInsertId, params));
  return r.rows_affected == 1 ? past + 1 : r.last_insert_id;
}

Result<bool> DocSequenceStore::Holds(db::Executor& ex, int64_t tenant_id, NumberHolder holder,
                                     std::string_view number) {
  static const auto kSql = ForEachHolder("SELECT COUNT(*) FROM {0} WHERE tenant_id=:t AND {1}=:no");
  NORLA_ASSIGN_OR_RETURN(
      int64_t n, ex.Get<int64_t>(kSql[static_cast<size_t>(holder)], {{"t", tenant_id}, {"no", number}}));
  return n > 0;
}

Result<std::string> DocSequenceStore::HighestHeld(db::Executor& ex, int64_t tenant_id, NumberHolder holder,
                                                  std::string_view from, std::string_view to) {
  // Read down the unique key from `to`: only numbers of another length between the bounds are passed
  // over on the way.
  static const auto kSql = ForEachHolder(
      "SELECT {1} FROM {0} WHERE tenant_id=:t AND {1}>=:from AND {1}<=:to AND LENGTH({1})=:len "
      "ORDER BY {1} DESC LIMIT 1");
  auto top = ex.Get<std::string>(
      kSql[static_cast<size_t>(holder)],
      {{"t", tenant_id}, {"from", from}, {"to", to}, {"len", static_cast<int64_t>(from.size())}});
  if (!top.ok() && top.error().IsNoRows()) return std::string();
  return top;
}

// ---- DocHeaderStore ---------------------------------------------------------------------------------

Status DocHeaderStore::Create(const DocHeader& h) { return Create(*db_, h); }

Status DocHeaderStore::Create(db::Executor& ex, const DocHeader& h) {
  static const std::string kSql = db::InsertSQL<DocHeader>(
      "biz_doc_header",
      {"audit_user_id", "audit_time", "void_reason", "sync_status", "created_at", "updated_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(h)));
}

Status DocHeaderStore::Delete(int64_t tenant_id, std::string_view doc_no) {
  return Delete(*db_, tenant_id, doc_no);
}

Status DocHeaderStore::Delete(db::Executor& ex, int64_t tenant_id, std::string_view doc_no) {
  return WriteStatus(ex.Exec("DELETE FROM biz_doc_header WHERE tenant_id=:t AND doc_no=:no",
                             {{"t", tenant_id}, {"no", doc_no}}));
}

Result<DocHeader> DocHeaderStore::GetByDocNo(int64_t tenant_id, std::string_view doc_no) {
  return GetByDocNo(*db_, tenant_id, doc_no);
}

Result<DocHeader> DocHeaderStore::GetByDocNo(db::Executor& ex, int64_t tenant_id, std::string_view doc_no) {
  return ex.Get<DocHeader>("SELECT * FROM biz_doc_header WHERE tenant_id=:t AND doc_no=:no",
                           {{"t", tenant_id}, {"no", doc_no}});
}

Result<DocHeader> DocHeaderStore::GetByDocNoForUpdate(db::Executor& ex, int64_t tenant_id,
                                                      std::string_view doc_no) {
  return ex.Get<DocHeader>(
      db::Sql<"SELECT * FROM biz_doc_header WHERE tenant_id=:t AND doc_no=:no{for_update}">(ex.dialect()),
      {{"t", tenant_id}, {"no", doc_no}});
}

Result<DocHeader> DocHeaderStore::GetByID(int64_t tenant_id, int64_t id) {
  return db_->Get<DocHeader>("SELECT * FROM biz_doc_header WHERE tenant_id=:t AND id=:id",
                             {{"t", tenant_id}, {"id", id}});
}

Result<Paged<DocHeader>> DocHeaderStore::List(int64_t tenant_id, core::PageQuery& q,
                                              std::string_view doc_type, std::optional<int8_t> status) {
  db::Params params{{"t", tenant_id}};
  std::string where = "FROM biz_doc_header WHERE tenant_id=:t";
  if (!doc_type.empty()) {
    where += " AND doc_type=:type";
    params.Add("type", doc_type);
  }
  if (status.has_value()) {
    where += " AND status=:status";
    params.Add("status", *status);
  }
  if (!q.keyword.empty()) {
    where += " AND (doc_no LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) +
             " OR partner_name LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) + ")";
    params.Add("kw", Contains(q.keyword));
  }
  // created_at has whole seconds: the identifier, which grows with creation time, orders within one.
  return ReadPage<DocHeader>(*db_, "SELECT * ", where, "created_at DESC,id DESC", std::move(params), q);
}

Status DocHeaderStore::SetVoid(int64_t tenant_id, std::string_view doc_no, std::string_view reason,
                               int64_t user_id) {
  return SetVoid(*db_, tenant_id, doc_no, reason, user_id);
}

Status DocHeaderStore::SetVoid(db::Executor& ex, int64_t tenant_id, std::string_view doc_no,
                               std::string_view reason, int64_t user_id) {
  return WriteStatus(
      ex.Exec(db::Sql<"UPDATE biz_doc_header SET status=9, void_reason=:reason, updated_by=:user, "
                      "updated_at={now_local} WHERE tenant_id=:t AND doc_no=:no">(ex.dialect()),
              {{"reason", reason}, {"user", user_id}, {"t", tenant_id}, {"no", doc_no}}));
}

Status DocHeaderStore::Update(const DocHeader& h) { return Update(*db_, h); }

Status DocHeaderStore::Update(db::Executor& ex, const DocHeader& h) {
  static const db::PerDialect kSql([](const db::Dialect& d) {
    return db::UpdateSQL<DocHeader>(
        "biz_doc_header", {"id", "tenant_id"},
        {"doc_no", "doc_type", "audit_user_id", "audit_time", "void_reason", "sync_version", "sync_status",
         "device_id", "created_by", "created_at", "updated_at"},
        db::Expand("updated_at={now_local}", d));
  });
  return WriteStatus(ex.Exec(kSql(ex.dialect()), db::Bind(h)));
}

Status DocHeaderStore::UpdateStatus(int64_t tenant_id, std::string_view doc_no, int8_t status,
                                    int64_t audit_user_id, std::string_view audit_time) {
  return UpdateStatus(*db_, tenant_id, doc_no, status, audit_user_id, audit_time);
}

Status DocHeaderStore::UpdateStatus(db::Executor& ex, int64_t tenant_id, std::string_view doc_no,
                                    int8_t status, int64_t audit_user_id, std::string_view audit_time) {
  return WriteStatus(ex.Exec(
      db::Sql<"UPDATE biz_doc_header SET status=:status, audit_user_id=:user, audit_time=:time, "
              "updated_at={now_local} WHERE tenant_id=:t AND doc_no=:no">(ex.dialect()),
      {{"status", status}, {"user", audit_user_id}, {"time", audit_time}, {"t", tenant_id}, {"no", doc_no}}));
}

// ---- DocLineStore -----------------------------------------------------------------------------------

Status DocLineStore::BatchCreate(const std::vector<DocLine>& lines) { return BatchCreate(*db_, lines); }

Status DocLineStore::BatchCreate(db::Executor& ex, const std::vector<DocLine>& lines) {
  if (lines.empty()) return core::Ok();
  static const std::string kSql = db::InsertSQL<DocLine>("biz_doc_line", {"created_at"});
  // All lines or none: a failing line rolls back the ones before it (or fails the caller's
  // transaction, which the caller then rolls back).
  return db::InTx(ex, [&](db::Tx& tx) -> Status {
    for (const auto& line : lines) NORLA_TRY(tx.Exec(kSql, db::Bind(line)));
    return core::Ok();
  });
}

Status DocLineStore::DeleteByDocNo(int64_t tenant_id, std::string_view doc_no) {
  return DeleteByDocNo(*db_, tenant_id, doc_no);
}

Status DocLineStore::DeleteByDocNo(db::Executor& ex, int64_t tenant_id, std::string_view doc_no) {
  return WriteStatus(ex.Exec("DELETE FROM biz_doc_line WHERE tenant_id=:t AND doc_no=:no",
                             {{"t", tenant_id}, {"no", doc_no}}));
}

Result<std::vector<DocLine>> DocLineStore::ListByDocNo(int64_t tenant_id, std::string_view doc_no) {
  return ListByDocNo(*db_, tenant_id, doc_no);
}

Result<std::vector<DocLine>> DocLineStore::ListByDocNo(db::Executor& ex, int64_t tenant_id,
                                                       std::string_view doc_no) {
  return ex.Select<DocLine>(
      "SELECT * FROM biz_doc_line WHERE tenant_id=:t AND doc_no=:no ORDER BY line_no,id",
      {{"t", tenant_id}, {"no", doc_no}});
}

// ---- fill -------------------------------------------------------------------------------------------

void FillDocumentStore(Repos& r) {
  r.doc_sequence = std::make_shared<DocSequenceStore>(r.db);
  r.doc_header = std::make_shared<DocHeaderStore>(r.db);
  r.doc_line = std::make_shared<DocLineStore>(r.db);
}

}  // namespace norla::repo::store
