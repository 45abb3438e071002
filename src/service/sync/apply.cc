#include "service/sync/apply.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/error.h"
#include "core/idgen.h"
#include "core/numbers.h"
#include "core/text.h"
#include "core/types.h"
#include "db/columns.h"
#include "db/db.h"
#include "model/document.h"
#include "model/member.h"
#include "model/stock.h"
#include "service/inventory/engine.h"
#include "service/inventory/stock_value.h"
#include "service/member/member.h"
#include "service/sync/changelog.h"
#include "service/sync/documents.h"
#include "service/sync/sync.h"

namespace norla::service::sync {

using core::Error;
using core::Json;
using core::Result;
using core::Status;
using model::SyncChangelog;

namespace {

// A text in double quotes with escapes, for messages that name a table or column.
std::string Quote(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool ValidColumnName(std::string_view key) {
  if (key.empty() || key[0] < 'a' || key[0] > 'z') return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The bound form of one snapshot value; identifiers stay exact 64-bit integers.
Result<db::Value> BindValue(const std::string& key, const Json& raw) {
  Json v = SanitizeValue(raw);
  if (v.is_null()) return db::Value();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX))
      return Error::Internal("sync: value of " + Quote(key) + " out of range");
    return db::Value(static_cast<int64_t>(u));
  }
  if (v.is_number_integer()) return db::Value(v.get<int64_t>());
  if (v.is_number_float()) return db::Value(v.get<double>());
  if (v.is_boolean()) return db::Value(static_cast<int64_t>(v.get<bool>() ? 1 : 0));
  if (v.is_string()) return db::Value(v.get<std::string>());
  return Error::Internal("sync: value of " + Quote(key) + " cannot be stored");
}

// Whether `text` is a whole decimal number ("12", "-0.5", "1e3"), as both engines read it into a number.
bool DecimalText(const std::string& text, double& out) {
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// A snapshot value held to the record bounds of the column it is written to (db/columns.h), and to its
// kind: an integer column takes integers (also as integral numbers or decimal texts), a number column
// numbers (also as decimal texts), a stamp column stamps, so that both engines store the same value or
// neither does. A change that breaks them is refused, as a failed change, before anything of it is
// written.
Status CheckValue(std::string_view table, const std::string& key, const Json& raw) {
  const Json v = SanitizeValue(raw);
  const std::string field = std::string(table) + "." + key;
  const auto kind = db::ColumnKindOf(table, key);
  auto refuse = [](const std::string& text) { return Error::New(errcode::kBadRequest, text); };
  auto integer = [&](int64_t n) -> Status {
    if (auto p = db::IntegerProblem(n, table, key, field, false)) return refuse(*p);
    return core::Ok();
  };
  if (v.is_null()) return core::Ok();
  switch (kind.value_or(db::ColumnKind::kOther)) {
    case db::ColumnKind::kInteger: {
      // Identifiers are integers too: an integer column holds what its type holds.
      if (v.is_boolean()) return core::Ok();
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return refuse(core::OutOfRangeText(field));
      if (v.is_number_integer()) return integer(v.get<int64_t>());
      if (v.is_number_float()) {
        const double d = v.get<double>();
        if (auto p = db::NumberProblem(d, field)) return refuse(*p);
        if (d != std::trunc(d)) return refuse(field + " 不是整数");
        return integer(static_cast<int64_t>(d));
      }
      int64_t n = 0;
      if (v.is_string() && core::ParseInt64(v.get_ref<const std::string&>(), n)) return integer(n);
      return refuse(field + " 不是整数");
    }
    case db::ColumnKind::kNumber: {
      if (v.is_boolean()) return core::Ok();
      double d = 0;
      if (v.is_number()) {
        d = v.get<double>();
      } else if (!v.is_string() || !DecimalText(v.get_ref<const std::string&>(), d)) {
        return refuse(field + " 不是数值");
      }
      if (auto p = db::NumberProblem(d, field)) return refuse(*p);
      return core::Ok();
    }
    case db::ColumnKind::kStamp: {
      core::TimePoint t;
      if (!v.is_string() || !core::ParseUTC(v.get_ref<const std::string&>(), t))
        return refuse(field + " 不是日期时间");
      return core::Ok();
    }
    default:
      break;
  }
  std::optional<std::string> problem;
  if (v.is_number()) {
    problem = db::NumberProblem(v.get<double>(), field);
  } else if (v.is_string()) {
    problem = db::TextProblem(v.get_ref<const std::string&>(), table, key, field);
  }
  if (problem) return refuse(*problem);
  return core::Ok();
}

// Why a change is not taken: answered to the device as the change's reason.
Error Refuse(std::string reason) { return Error::New(errcode::kBadRequest, std::move(reason)); }

// The row's column names and values, as both engines would store them.
Status CheckRow(std::string_view table, const Json& obj) {
  for (const auto& [key, value] : obj.items()) {
    if (!ValidColumnName(key)) return Refuse("无效的列名: " + core::Excerpt(Quote(key)));
    NORLA_TRY(CheckValue(table, key, value));
  }
  return core::Ok();
}

// A row the server holds for another tenant is never written, deleted or passed on for this one. A
// row the server does not hold at all is no refusal (an insert creates it, a delete finds nothing).
Status CheckOwner(db::Executor& ex, int64_t tenant_id, const std::string& table, int64_t id) {
  if (id == 0) return core::Ok();
  auto owner = ex.Get<int64_t>("SELECT tenant_id FROM " + table + " WHERE id = :id", {{"id", id}});
  if (owner.ok()) return *owner == tenant_id ? core::Ok() : Status(Refuse("记录不属于本租户"));
  if (owner.error().IsNoRows()) return core::Ok();
  return owner.error();
}

Result<Json> DecodeObject(const core::NullString& snapshot, std::string_view what) {
  auto parsed = core::ParseJson(snapshot.value);
  if (!parsed.ok()) return Error::Internal(std::string(what) + ": " + parsed.error().Text());
  if (!parsed->is_object()) return Error::Internal(std::string(what) + ": not a JSON object");
  return std::move(parsed).value();
}

// Numbers as their columns keep them: a decimal text in a number column, an integer text in an integer
// column, and true or false in either, are the numbers they stand for, so that what a rule works out
// from a value (a movement's amount) is what is stored. Each value was held to its column before.
void NormaliseNumbers(std::string_view table, Json& obj) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const auto kind = db::ColumnKindOf(table, it.key());
    if (kind != db::ColumnKind::kNumber && kind != db::ColumnKind::kInteger) continue;
    Json& v = it.value();
    if (v.is_boolean()) {
      v = int64_t{v.get<bool>() ? 1 : 0};
      continue;
    }
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) continue;
    const std::string& text = v.get_ref<const std::string&>();
    int64_t n = 0;
    double d = 0;
    if (kind == db::ColumnKind::kInteger && core::ParseInt64(text, n)) {
      v = n;
    } else if (kind == db::ColumnKind::kNumber && DecimalText(text, d)) {
      v = d;
    }
  }
}

// The change's snapshot as the row to write: the uploader's tenant, every value held to its column, and
// numbers as numbers.
Result<Json> RowOf(const SyncChangelog& change, int64_t tenant_id, std::string_view what) {
  NORLA_ASSIGN_OR_RETURN(Json obj, DecodeObject(change.data_snapshot, what));
  obj["tenant_id"] = tenant_id;
  NORLA_TRY(CheckRow(change.table_name, obj));
  NormaliseNumbers(change.table_name, obj);
  return obj;
}

int64_t IdField(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? 0 : ToInt64(*it);
}

double NumberField(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Rows the server records once and never rewrites: a till sale with its lines and payments, a stock
// movement. Each carries what the server's figures were worked out from (amounts, costs, quantities).
bool RecordedOnce(std::string_view table) {
  return table == "pos_transaction" || table == "pos_transaction_line" || table == "pos_payment" ||
         table == "inv_stock_log";
}

std::string TextField(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The status of the document `sql` finds, locked (MySQL) so that an audit cannot post it between this
// check and the write; nullopt when there is none.
Result<std::optional<int64_t>> DocStatus(db::Executor& ex, const std::string& sql, const db::Params& params) {
  auto status = ex.Get<int64_t>(sql, params);
  if (status.ok()) return std::optional<int64_t>(*status);
  if (status.error().IsNoRows()) return std::optional<int64_t>();
  return status.error();
}

// What the server recorded is the server's: a device may add rows, but never replace or delete a
// document the server has posted (audited or voided) or a line of one, a till sale, its lines and
// payments, or a stock movement, nor the costs they carry. A document the device posted itself, as the
// server still holds it (DeviceHolds), the device may take back or void, and complete with its lines.
// `id` is the row the change replaces or deletes; `row`, for a write, the row it writes (a line names its
// document by number). Sets `held_status` to the status a header held before the change.
Status CheckRecorded(db::Executor& ex, int64_t tenant_id, const std::string& table, int64_t id,
                     const Json* row, const UploadScope& scope, std::string_view device,
                     std::optional<int64_t>* held_status = nullptr) {
  if (RecordedOnce(table)) {
    if (id == 0) return core::Ok();
    auto held = HoldsRow(ex, tenant_id, table, id);
    if (!held.ok()) return held.error();
    if (!*held) return core::Ok();
    return Refuse(table == "inv_stock_log" ? "库存流水不允许修改" : "收银记录不允许修改");
  }
  std::optional<int64_t> status;
  int64_t header = 0;  // the posted document's header
  std::string number;
  if (table == "biz_doc_header" && id != 0) {
    NORLA_ASSIGN_OR_RETURN(
        status, DocStatus(ex,
                          db::Sql<"SELECT status FROM biz_doc_header WHERE tenant_id = :t AND id = :id"
                                  "{for_update}">(ex.dialect()),
                          {{"t", tenant_id}, {"id", id}}));
    if (held_status != nullptr) *held_status = status;
    if (row != nullptr) number = TextField(*row, "doc_no");
    // A posted document goes back to saved or is voided with the reversals of what it moved: it moved
    // nothing, the upload carries them, or the upload ends with this change (the device's recorder logs
    // the header first, and the reversals come in the next upload). A voided one stays as it is.
    if (status && *status == model::kDocAudited && row != nullptr) {
      const int64_t to = IdField(*row, "status");
      if (to == model::kDocAudited) header = id;
      if (to == model::kDocSaved || to == model::kDocVoided) {
        auto moved = ex.Get<int64_t>("SELECT COUNT(*) FROM inv_stock_log WHERE tenant_id = :t AND doc_no = :no",
                                     {{"t", tenant_id}, {"no", number}});
        if (!moved.ok()) return moved.error().Context("read the document's movements");
        if (*moved == 0 || scope.CarriesReversals(number) || scope.EndsWith(number)) header = id;
      }
    }
  } else if (table == "biz_doc_line") {
    // The document the line is in, and the one it is written into: neither may be posted, unless both are
    // the one document the device posted.
    std::optional<HeldDoc> in, into;
    if (id != 0) {
      auto held = ex.Get<HeldDoc>(
          db::Sql<"SELECT h.id, h.status FROM biz_doc_line l JOIN biz_doc_header h ON h.tenant_id = "
                  "l.tenant_id AND h.doc_no = l.doc_no WHERE l.tenant_id = :t AND l.id = :id{for_update}">(
              ex.dialect()),
          {{"t", tenant_id}, {"id", id}});
      if (!held.ok() && !held.error().IsNoRows()) return held.error();
      if (held.ok()) in = *held;
    }
    if (row != nullptr) number = TextField(*row, "doc_no");
    if (!number.empty()) {
      auto held = ex.Get<HeldDoc>(
          db::Sql<"SELECT id, status FROM biz_doc_header WHERE tenant_id = :t AND doc_no = :no{for_update}">(
              ex.dialect()),
          {{"t", tenant_id}, {"no", number}});
      if (!held.ok() && !held.error().IsNoRows()) return held.error();
      if (held.ok()) into = *held;
    }
    for (const std::optional<HeldDoc>& doc : {in, into}) {
      if (!doc || model::DocEditable(doc->status)) continue;
      status = doc->status;
      // A voided document, or two posted ones, are never the device's to complete.
      if (doc->status != model::kDocAudited || (header != 0 && header != doc->id)) {
        header = 0;
        break;
      }
      header = doc->id;
    }
  }
  if (!status || model::DocEditable(*status)) return core::Ok();
  if (header != 0) {
    NORLA_ASSIGN_OR_RETURN(bool own, DeviceHolds(ex, tenant_id, scope, device, header, number));
    if (own) return core::Ok();
  }
  return Refuse("单据状态不允许编辑");
}

template <class J>
int64_t IdOf(const J& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned() && v.template get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return 0;
    return v.template get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.template get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    int64_t out = 0;
    return core::ParseInt64(v.template get_ref<const std::string&>(), out) ? out : 0;
  }
  return 0;
}

// What the movements of a stock row add up to.

struct StockKey {
  int64_t product_id = 0;
  int64_t warehouse_id = 0;
};
NORLA_FIELDS(StockKey, product_id, warehouse_id)

struct LedgerSums {
  int64_t moves = 0;
  double qty = 0;
  double amount = 0;
};
NORLA_FIELDS(LedgerSums, moves, qty, amount)

// A member's figures as the server holds them, and its balances as its logs add them up.
struct MemberFigures {
  double stored_balance = 0;
  int64_t points_balance = 0;
  double total_amount = 0;
  int64_t total_count = 0;
};
NORLA_FIELDS(MemberFigures, stored_balance, points_balance, total_amount, total_count)

struct MemberLogSums {
  double recharged = 0;
  double points = 0;
  double consumed = 0;
};
NORLA_FIELDS(MemberLogSums, recharged, points, consumed)

// What the server's movements of a product in a warehouse add up to, for a row it does not hold.
constexpr char kLedgerSums[] =
    "SELECT COUNT(*) AS moves, COALESCE(SUM(direction * qty), 0) AS qty, "
    "COALESCE(SUM(COALESCE(amount, ROUND(direction * qty * COALESCE(cost_price, 0), 2))), 0) AS amount "
    "FROM inv_stock_log WHERE tenant_id = :t AND warehouse_id = :w AND product_id = :p";
constexpr char kHeldMember[] =
    "SELECT COALESCE(stored_balance, 0) AS stored_balance, COALESCE(points_balance, 0) AS points_balance, "
    "COALESCE(total_amount, 0) AS total_amount, COALESCE(total_count, 0) AS total_count "
    "FROM mbr_member WHERE tenant_id = :t AND id = :m{for_update}";
constexpr char kMemberLogSums[] =
    "SELECT (SELECT COALESCE(SUM(change_amount + COALESCE(bonus_amount, 0)), 0) FROM mbr_recharge_log "
    "WHERE tenant_id = :t AND member_id = :m) AS recharged, "
    "(SELECT COALESCE(SUM(change_points), 0) FROM mbr_points_log WHERE tenant_id = :t AND member_id = :m) "
    "AS points, "
    "(SELECT COALESCE(SUM(stored_used), 0) FROM mbr_consume_log WHERE tenant_id = :t AND member_id = :m) "
    "AS consumed";

// Puts the server's figure in place of the device's; answers whether the device had sent another (or
// none). A decimal text for a number counts as another: the device is sent the server's row.
bool PutFigure(Json& row, const char* key, double figure) {
  bool differs = true;
  if (auto it = row.find(key); it != row.end() && it->is_number()) {
    differs = std::fabs(it->get<double>() - figure) > 1e-9 * std::max(1.0, std::fabs(figure));
  }
  row[key] = figure;
  return differs;
}

bool PutFigure(Json& row, const char* key, int64_t figure) {
  bool differs = true;
  if (auto it = row.find(key); it != row.end() && it->is_number()) {
    differs = it->is_number_float() ? it->get<double>() != static_cast<double>(figure)
                                    : it->get<int64_t>() != figure;
  }
  row[key] = figure;
  return differs;
}

// A product has one stock row in a warehouse: a device's row for a product and warehouse the server
// holds under another id is not a second one. Nor does a row the server holds change its product or
// warehouse: the movements of the one it was would be left without a row.
Status CheckOneStockRow(db::Executor& ex, int64_t tenant_id, int64_t id, int64_t product, int64_t warehouse) {
  auto key =
      ex.Get<StockKey>("SELECT product_id, warehouse_id FROM inv_stock WHERE tenant_id = :t AND id = :id",
                       {{"t", tenant_id}, {"id", id}});
  if (key.ok() && (key->product_id != product || key->warehouse_id != warehouse)) {
    return Refuse("库存记录的商品和仓库不可更改");
  }
  if (!key.ok() && !key.error().IsNoRows()) return key.error();
  auto held = ex.Get<int64_t>(
      "SELECT id FROM inv_stock WHERE tenant_id = :t AND warehouse_id = :w AND product_id = :p",
      {{"t", tenant_id}, {"w", warehouse}, {"p", product}});
  if (held.ok()) return *held == id ? core::Ok() : Status(Refuse("该仓库已有此商品的库存记录"));
  if (held.error().IsNoRows()) return core::Ok();
  return held.error();
}

// Figures the server keeps itself (a stock row's quantity and value, a member's balances and totals),
// worked out inside the write that replaces the row, after locking what they are read from.
using Recompute = std::function<Status(db::Executor& tx, Json& row)>;

Status UpsertRow(db::Executor& ex, int64_t tenant_id, std::string_view table, const Json& obj,
                 const Recompute& recompute = nullptr) {
  if (obj.empty()) return core::Ok();
  NORLA_TRY(CheckRow(table, obj));
  const std::string name(table);
  const int64_t id = obj.contains("id") ? ToInt64(obj["id"]) : 0;
  // Checked again as the row is written: the upload checked it before logging the change.
  NORLA_TRY(CheckOwner(ex, tenant_id, name, id));

  // Replace the row with the same id, as a whole (columns the snapshot lacks take their defaults),
  // but never a different row that merely shares a unique key: that is a conflict the server keeps.
  Status st = db::InTx(ex, [&](db::Tx& tx) -> Status {
    Json row = obj;
    if (recompute) NORLA_TRY(recompute(tx, row));
    std::vector<std::string> keys;
    keys.reserve(row.size());
    for (const auto& [key, value] : row.items()) keys.push_back(key);
    db::Params params;
    std::string cols, holders;
    for (const auto& key : keys) {
      NORLA_ASSIGN_OR_RETURN(db::Value v, BindValue(key, row[key]));
      params.Add(key, std::move(v));
      if (!cols.empty()) {
        cols += ", ";
        holders += ", ";
      }
      cols += key;
      holders += ":" + key;
    }
    if (id != 0) {
      auto del = tx.Exec("DELETE FROM " + name + " WHERE id = :id AND tenant_id = :t",
                         {{"id", id}, {"t", tenant_id}});
      if (!del.ok()) return del.error();
    }
    auto ins = tx.Exec("INSERT INTO " + name + " (" + cols + ") VALUES (" + holders + ")", params);
    if (!ins.ok()) return ins.error();
    return core::Ok();
  });
  if (st.ok() || !st.error().IsConflict()) return st;
  return st.error().Context("sync: another row holds a unique value of this row; kept the server's row");
}

// A stock movement from a device of an older version carries no value of its own: it moved its quantity
// at its cost, the value a stock row's recount adds up.
void FillMovedAmount(Json& row) {
  if (auto it = row.find("amount"); it != row.end() && it->is_number()) return;
  row["amount"] = core::roundTwo(NumberField(row, "direction") * NumberField(row, "qty") *
                                 NumberField(row, "cost_price"));
}


// A row the server wrote beside a change, or in place of what the change sent, which the devices (the
// uploader included) are handed as the server holds it.
struct Corrected {
  const char* table;
  int64_t id;
  const char* operation;
};

// A device's settling row whose movement an earlier upload carried alone: the server settled that
// movement with a row of its own then, so the device's row settles only what that one did not. Found as
// the server's settling row being the last the ledger holds of the document's stock row (a program
// writes one settling row after a movement, never two in a row).
struct LastMovement {
  int64_t id = 0;
  std::string biz_type;
  double amount = 0;
  int64_t by_server = 0;
};
NORLA_FIELDS(LastMovement, id, biz_type, amount, by_server)

Status NetOfServersSettling(db::Executor& ex, int64_t tenant_id, model::InvStockLog& l) {
  auto last = ex.Get<LastMovement>(
      "SELECT s.id, s.biz_type, s.amount, (SELECT COUNT(*) FROM sync_changelog c WHERE c.tenant_id = "
      "s.tenant_id AND c.table_name = 'inv_stock_log' AND c.record_id = s.id AND c.device_id = :server) AS "
      "by_server FROM inv_stock_log s WHERE s.tenant_id = :t AND s.doc_no = :no AND s.product_id = :p AND "
      "s.warehouse_id = :w ORDER BY s.id DESC LIMIT 1",
      {{"t", tenant_id},
       {"no", l.doc_no},
       {"p", l.product_id},
       {"w", l.warehouse_id},
       {"server", std::string(kServerDevice)}});
  if (!last.ok()) return last.error().IsNoRows() ? core::Ok() : last.error().Context("read the last movement");
  if (last->id == l.id || last->by_server == 0 || !last->biz_type.starts_with(inventory::kSettleType)) {
    return core::Ok();
  }
  l.amount = core::roundTwo(l.amount - last->amount);
  l.direction = l.amount < 0 ? -1 : 1;
  return core::Ok();
}

// A device's stock movement, taken only under its document (CheckBelongs) and entered as the stock engine
// enters a movement recorded elsewhere (its product and warehouse the tenant's, its quantity and value
// kept to the ledger's rules, the stock row moved in the same write): so every stock row stays the sum
// of its ledger, in quantity and value, whatever of the upload the server takes. What the server entered
// otherwise than the device sent (goods leaving at the server's average, a settling row) is corrected.
Status ApplyMovement(db::Executor& ex, repo::InvStockRepo& stock, int64_t tenant_id, Json& row,
                     const UploadScope& scope, std::string_view device, std::vector<Corrected>& corrected) {
  FillMovedAmount(row);
  model::InvStockLog l;
  l.id = IdField(row, "id");
  l.tenant_id = tenant_id;
  l.product_id = IdField(row, "product_id");
  l.warehouse_id = IdField(row, "warehouse_id");
  if (l.product_id == 0 || l.warehouse_id == 0) return Refuse("库存流水缺少商品或仓库");
  const double direction = NumberField(row, "direction");
  if (direction != 1 && direction != -1) return Refuse("库存流水的方向无效");
  l.direction = static_cast<int8_t>(direction);
  l.qty = NumberField(row, "qty");
  l.amount = NumberField(row, "amount");
  l.cost_price = NumberField(row, "cost_price");
  l.doc_no = TextField(row, "doc_no");
  l.biz_type = TextField(row, "biz_type");
  l.created_at = TextField(row, "created_at");
  // As the ledger keeps them: quantities to their decimals, values to the cent.
  if (std::fabs(core::RoundQty(l.qty) - l.qty) > 1e-9) return Refuse("库存流水的数量超出允许的小数位");
  if (std::fabs(core::roundTwo(l.amount) - l.amount) > 1e-9) return Refuse("库存流水的金额须精确到分");
  NORLA_TRY(CheckBelongs(ex, tenant_id, l, scope, device));
  const double sent = l.amount;
  if (l.biz_type.starts_with(inventory::kSettleType)) NORLA_TRY(NetOfServersSettling(ex, tenant_id, l));
  NORLA_ASSIGN_OR_RETURN(
      inventory::EnteredMovement entered,
      inventory::EnterRecordedMovement(ex, stock, tenant_id, scope.StockRowOf(l.product_id, l.warehouse_id), l,
                                       scope.SettledAfter(l.id)));
  row["amount"] = l.amount;
  row["cost_price"] = l.cost_price;
  row["before_qty"] = l.before_qty;
  row["after_qty"] = l.after_qty;
  row["created_at"] = l.created_at;
  if (core::Cents(l.amount) != core::Cents(sent)) corrected.push_back({"inv_stock_log", l.id, "UPDATE"});
  if (core::Cents(entered.change.settle) != 0) {
    NORLA_ASSIGN_OR_RETURN(model::InvStockLog settle,
                           inventory::SettleLog(tenant_id, l.warehouse_id, l.product_id, l.doc_no,
                                                entered.change.qty, entered.change.settle));
    static const std::string kInsert = db::InsertSQL<model::InvStockLog>("inv_stock_log", {"created_at"});
    auto written = ex.Exec(kInsert, db::Bind(settle));
    if (!written.ok()) return written.error().Context("insert settling log");
    corrected.push_back({"inv_stock_log", settle.id, "INSERT"});
  }
  corrected.push_back({kStockTable, entered.stock_id, "UPDATE"});
  return core::Ok();
}

// Adds to `corrected` what a movement moved and wrote otherwise than sent.
Status ApplyGeneric(db::Executor& ex, repo::InvStockRepo& stock, int64_t tenant_id, const SyncChangelog& change,
                    UploadScope& scope, std::vector<Corrected>& corrected) {
  const std::string& table = change.table_name;  // checked against the synchronised list
  if (change.operation == "DELETE") {
    NORLA_TRY(CheckRecorded(ex, tenant_id, table, change.record_id, nullptr, scope, change.device_id));
    auto r = ex.Exec("DELETE FROM " + table + " WHERE id = :id AND tenant_id = :t",
                     {{"id", change.record_id}, {"t", tenant_id}});
    if (!r.ok()) return r.error();
    if (DocumentTable(table)) scope.Wrote(table, change.record_id, change.operation, nullptr);
    return core::Ok();
  }
  if (change.operation != "INSERT" && change.operation != "UPDATE") {
    return Error::Internal("unknown operation: " + change.operation);
  }
  if (!change.data_snapshot.valid) return core::Ok();
  NORLA_ASSIGN_OR_RETURN(Json obj, RowOf(change, tenant_id, "unmarshal snapshot"));
  std::optional<int64_t> held_status;
  NORLA_TRY(CheckRecorded(ex, tenant_id, table, IdField(obj, "id"), &obj, scope, change.device_id, &held_status));
  // A stock-log row the server does not hold (CheckRecorded refuses the others) is a new movement.
  if (table == "inv_stock_log") {
    NORLA_TRY(ApplyMovement(ex, stock, tenant_id, obj, scope, change.device_id, corrected));
  }
  NORLA_TRY(UpsertRow(ex, tenant_id, table, obj));
  if (table == "biz_doc_header" && held_status && model::DocEditable(*held_status) &&
      IdField(obj, "status") == model::kDocAudited) {
    // A document audited again: the device dropped its earlier audit's rows with the unaudit's mirrors
    // of them (its change log never says so), and so does the server, as its own engine would.
    NORLA_TRY(inventory::DropCancelledMovements(ex, tenant_id, TextField(obj, "doc_no")));
  }
  if (DocumentTable(table)) scope.Wrote(table, change.record_id, change.operation, &obj);
  return core::Ok();
}

// Both set `corrected` to the id of the row written when a figure the server keeps itself differed
// from the device's (or the device sent none).
Status ApplyStock(db::Executor& ex, int64_t tenant_id, const SyncChangelog& change, int64_t& corrected) {
  if (change.operation == "DELETE") return core::Ok();  // sync never deletes a stock row
  if (!change.data_snapshot.valid) return core::Ok();
  NORLA_ASSIGN_OR_RETURN(Json obj, RowOf(change, tenant_id, "unmarshal stock snapshot"));
  const int64_t id = IdField(obj, "id");
  const int64_t product = IdField(obj, "product_id");
  const int64_t warehouse = IdField(obj, "warehouse_id");
  if (product == 0 || warehouse == 0) return Refuse("库存记录缺少商品或仓库");
  NORLA_TRY(CheckOneStockRow(ex, tenant_id, id, product, warehouse));
  // The quantity, value and average are the server's: those of the row it holds, which its movements
  // (the device's taken ones among them) keep at the sum of its ledger; for a row it does not hold yet,
  // what its movements add up to (nothing, unless an earlier version left movements without their row).
  // Read with the row locked, inside the write that replaces it, so a movement committed meanwhile is
  // not lost. A device's figures without movements would leave the row off its ledger.
  bool differs = false;
  NORLA_TRY(UpsertRow(ex, tenant_id, kStockTable, obj, [&](db::Executor& tx, Json& row) -> Status {
    const db::Params key{{"t", tenant_id}, {"p", product}, {"w", warehouse}};
    auto held = inventory::LockStockRow(tx, tenant_id, warehouse, product);
    inventory::HeldStock f;
    if (held.ok()) {
      f = *held;
    } else if (held.error().IsNoRows()) {
      NORLA_TRY(inventory::CheckWarehouse(tx, tenant_id, warehouse));
      auto ledger = tx.Get<LedgerSums>(kLedgerSums, key);
      if (!ledger.ok()) return ledger.error().Context("stock delta: recalculate from logs");
      f.qty = core::RoundQty(ledger->qty);
      f.cost_amount = core::roundTwo(ledger->amount);
      f.avg_cost = core::QtyUnits(f.qty) > 0 ? f.cost_amount / f.qty : 0;
    } else {
      return held.error().Context("stock delta: read stock");
    }
    NORLA_TRY(core::CheckStockFigures(f.qty, f.cost_amount, f.avg_cost));
    differs = PutFigure(row, "qty", f.qty);
    differs = PutFigure(row, "cost_amount", f.cost_amount) || differs;
    differs = PutFigure(row, "avg_cost", f.avg_cost) || differs;
    return core::Ok();
  }));
  if (differs) corrected = id;
  return core::Ok();
}

Status ApplyMember(db::Executor& ex, int64_t tenant_id, const SyncChangelog& change, int64_t& corrected) {
  if (change.operation == "DELETE") {
    auto r = ex.Exec("DELETE FROM mbr_member WHERE id = :id AND tenant_id = :t",
                     {{"id", change.record_id}, {"t", tenant_id}});
    if (!r.ok()) return r.error();
    return core::Ok();
  }
  if (!change.data_snapshot.valid) return core::Ok();
  NORLA_ASSIGN_OR_RETURN(Json obj, RowOf(change, tenant_id, "unmarshal member snapshot"));
  const int64_t member = IdField(obj, "id");
  // Stored value, points, spend and visits are the server's: its sales, recharges and refunds move them
  // on the member row with their logs, so a member it holds keeps them. A member it does not hold takes
  // its balances from the server's logs (none, unless the member was deleted and comes back) and the
  // device's spend and visits. Each is held to the bounds a backup restores. Read with the member locked,
  // inside the write that replaces the row, so a sale or recharge committed meanwhile is not lost.
  bool differs = false;
  NORLA_TRY(UpsertRow(ex, tenant_id, kMemberTable, obj, [&](db::Executor& tx, Json& row) -> Status {
    const db::Params key{{"t", tenant_id}, {"m", member}};
    auto held = tx.Get<MemberFigures>(db::Sql<kHeldMember>(tx.dialect()), key);
    if (!held.ok() && !held.error().IsNoRows()) return held.error().Context("member delta: read member");
    MemberFigures f;
    if (held.ok()) {
      f = *held;
    } else {
      auto sums = tx.Get<MemberLogSums>(kMemberLogSums, key);
      if (!sums.ok()) return sums.error().Context("member delta: recalculate balances");
      f.stored_balance = core::roundTwo(sums->recharged - sums->consumed);
      f.points_balance = core::SaturatingInt64(std::round(sums->points));
      f.total_amount = NumberField(row, "total_amount");
    }
    model::MbrMember figures;
    figures.stored_balance = f.stored_balance;
    figures.points_balance = f.points_balance;
    figures.total_amount = f.total_amount;
    NORLA_TRY(member::CheckBalances(figures, 0, 0, 0));
    differs = PutFigure(row, "stored_balance", f.stored_balance);
    differs = PutFigure(row, "points_balance", f.points_balance) || differs;
    if (held.ok()) {
      differs = PutFigure(row, "total_amount", f.total_amount) || differs;
      differs = PutFigure(row, "total_count", f.total_count) || differs;
    }
    return core::Ok();
  }));
  if (differs) corrected = member;
  return core::Ok();
}

}  // namespace

Json SanitizeValue(const Json& v) {
  if (!v.is_string()) return v;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) return nullptr;
  static const std::regex kStamp(
      R"(^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2})(\.\d+)?(Z|z|[+-]\d{2}:\d{2})?$)");
  std::smatch m;
  if (s.size() <= 40 && std::regex_match(s, m, kStamp)) return m[1].str() + " " + m[2].str();
  return v;
}

template <class J>
J RowObject(const db::Row& row) {
  J obj = J::object();
  for (int i = 0; i < row.size(); ++i) {
    std::string name(row.name(i));
    switch (row.Type(i)) {
      case db::Value::Kind::kNull:
        obj[name] = nullptr;
        break;
      case db::Value::Kind::kInt:
        obj[name] = row.Int64(i);
        break;
      case db::Value::Kind::kReal:
        obj[name] = row.Float64(i);
        break;
      default:
        obj[name] = row.String(i);
        break;
    }
  }
  return obj;
}

template Json RowObject<Json>(const db::Row& row);
template core::SortedJson RowObject<core::SortedJson>(const db::Row& row);

int64_t ToInt64(const Json& v) { return IdOf(v); }
int64_t ToInt64(const core::SortedJson& v) { return IdOf(v); }

Result<bool> HoldsRow(db::Executor& ex, int64_t tenant_id, const std::string& table, int64_t id) {
  auto n = ex.Get<int64_t>("SELECT COUNT(*) FROM " + table + " WHERE tenant_id = :t AND id = :id",
                           {{"t", tenant_id}, {"id", id}});
  if (!n.ok()) return n.error();
  return *n > 0;
}

std::string RefusalReason(const Error& e) {
  if (e.IsBusiness()) return e.message();
  return "写入失败: " + core::SystemWords(e);
}

Status CheckChange(db::Executor& ex, int64_t tenant_id, const UploadChange& c) {
  if (!core::IsSyncableTable(c.table_name)) {
    return Refuse("数据表不在同步范围内: " + core::Excerpt(c.table_name));
  }
  const std::string& table = c.table_name;  // one of the synchronised list from here on
  NORLA_TRY(CheckOwner(ex, tenant_id, table, c.record_id));
  // What the apply rules would do with it (see ApplyChange): a deletion needs no snapshot, the stock
  // and member rules take any other operation as a write of the snapshot.
  if (c.operation == "DELETE") return core::Ok();
  if (table != kStockTable && table != kMemberTable && c.operation != "INSERT" && c.operation != "UPDATE") {
    return Refuse("未知的操作: " + core::Excerpt(c.operation));
  }
  if (c.data_snapshot.empty()) return core::Ok();
  auto parsed = core::ParseJson(c.data_snapshot);
  if (!parsed.ok() || !parsed->is_object()) return Refuse("数据快照不是 JSON 对象");
  Json obj = std::move(parsed).value();
  obj["tenant_id"] = tenant_id;
  NORLA_TRY(CheckRow(table, obj));
  // The change names the row it writes: logged under another record, it would pass the conflict test of
  // the row it writes and never reach the devices that hold that row.
  const int64_t id = IdField(obj, "id");
  if (id == 0 || id != c.record_id) return Refuse("快照的 id 与变更的 record_id 不符");
  return core::Ok();
}

Status ApplyChange(db::Executor& ex, repo::InvStockRepo& stock, int64_t tenant_id, const SyncChangelog& change,
                   UploadScope& scope, std::vector<SyncChangelog>* corrections) {
  if (!core::IsSyncableTable(change.table_name)) {
    return Error::Internal("sync: table " + Quote(change.table_name) + " not in whitelist");
  }
  const std::string& table = change.table_name;
  std::vector<Corrected> corrected;  // rows whose figures are the server's
  int64_t figures = 0;
  if (table == kStockTable) {
    NORLA_TRY(ApplyStock(ex, tenant_id, change, figures));
    if (figures != 0) corrected.push_back({kStockTable, figures, "UPDATE"});
  } else if (table == kMemberTable) {
    NORLA_TRY(ApplyMember(ex, tenant_id, change, figures));
    if (figures != 0) corrected.push_back({kMemberTable, figures, "UPDATE"});
  } else {
    NORLA_TRY(ApplyGeneric(ex, stock, tenant_id, change, scope, corrected));
  }
  if (corrections == nullptr) return core::Ok();
  for (const Corrected& c : corrected) {
    // The row as written, in the form a full upload logs rows.
    NORLA_ASSIGN_OR_RETURN(auto rows, ex.Query(std::string("SELECT * FROM ") + c.table +
                                                   " WHERE id = :id AND tenant_id = :t",
                                               {{"id", c.id}, {"t", tenant_id}}));
    if (!rows.Next()) {
      NORLA_TRY(rows.status());
      continue;
    }
    SyncChangelog row;
    NORLA_ASSIGN_OR_RETURN(row.id, core::NextID());
    row.tenant_id = tenant_id;
    row.table_name = c.table;
    row.record_id = c.id;
    row.operation = c.operation;
    row.data_snapshot = RowObject<core::SortedJson>(rows.row())
                            .dump(-1, ' ', false, core::SortedJson::error_handler_t::replace);
    row.device_id = kServerDevice;
    row.synced = 0;
    NORLA_TRY(rows.status());
    corrections->push_back(std::move(row));
  }
  return core::Ok();
}

bool DocumentTable(std::string_view table) {
  return table == "biz_doc_header" || table == "pos_transaction" || table == "md_product";
}

void UploadScope::NoteStockRows(const std::vector<UploadChange>& changes) {
  if (!changes.empty() && changes.back().table_name == "biz_doc_header" && !changes.back().data_snapshot.empty()) {
    auto last = core::ParseJson(changes.back().data_snapshot);
    if (last.ok() && last->is_object()) last_ = TextField(*last, "doc_no");
  }
  // Movements not yet followed by a settling row of their document and stock row.
  std::map<std::tuple<std::string, int64_t, int64_t>, std::vector<int64_t>> unsettled;
  for (const auto& c : changes) {
    const bool movement = c.table_name == "inv_stock_log";
    if ((c.table_name != kStockTable && !movement) || c.data_snapshot.empty()) continue;
    auto parsed = core::ParseJson(c.data_snapshot);
    if (!parsed.ok() || !parsed->is_object()) continue;
    if (movement) {
      const std::string type = TextField(*parsed, "biz_type");
      const std::string number = TextField(*parsed, "doc_no");
      if (ReversalStatus(type)) reversed_.insert(number);
      auto& before = unsettled[{number, IdField(*parsed, "product_id"), IdField(*parsed, "warehouse_id")}];
      if (type.starts_with(inventory::kSettleType)) {
        settled_after_.insert(before.begin(), before.end());
        before.clear();
      } else {
        before.push_back(c.record_id);
      }
      continue;
    }
    const int64_t product = IdField(*parsed, "product_id");
    const int64_t warehouse = IdField(*parsed, "warehouse_id");
    if (product != 0 && warehouse != 0 && c.record_id != 0) stock_rows_[{product, warehouse}] = c.record_id;
  }
}

bool UploadScope::CarriesReversals(std::string_view number) const { return reversed_.contains(number); }

bool UploadScope::EndsWith(std::string_view number) const { return !last_.empty() && last_ == number; }

bool UploadScope::SettledAfter(int64_t id) const { return settled_after_.contains(id); }

int64_t UploadScope::StockRowOf(int64_t product_id, int64_t warehouse_id) const {
  auto it = stock_rows_.find({product_id, warehouse_id});
  return it == stock_rows_.end() ? 0 : it->second;
}

std::string DocumentNumber(std::string_view table, std::string_view operation, const Json& row) {
  if (table == "biz_doc_header") return TextField(row, "doc_no");
  if (table == "pos_transaction") return TextField(row, "txn_no");
  if (table == "md_product" && operation == "INSERT") {
    // A product's opening stock is moved only as the product is created.
    const std::string code = TextField(row, "product_code");
    if (!code.empty()) return std::string(kOpeningPrefix) + code;
  }
  return {};
}

void UploadScope::Wrote(std::string_view table, int64_t record_id, std::string_view operation,
                        const Json* row) {
  Missed(table, record_id);
  if (row == nullptr) return;
  Sent sent{std::string(table), record_id, std::nullopt};
  if (table == "biz_doc_header") {
    if (auto it = row->find("status"); it != row->end() && !it->is_null()) sent.status = ToInt64(*it);
  }
  const std::string number = DocumentNumber(table, operation, *row);
  if (number.empty()) return;
  missed_.erase(number);
  numbers_[{sent.table, record_id}] = number;
  documents_[number] = std::move(sent);
}

void UploadScope::Missed(const UploadChange& change) {
  Missed(change.table_name, change.record_id);
  if (!DocumentTable(change.table_name) || change.data_snapshot.empty()) return;
  auto row = core::ParseJson(change.data_snapshot);
  if (!row.ok() || !row->is_object()) return;
  if (std::string number = DocumentNumber(change.table_name, change.operation, *row); !number.empty()) {
    missed_.insert(std::move(number));
  }
}

void UploadScope::Missed(std::string_view table, int64_t record_id) {
  auto it = numbers_.find(std::pair<std::string, int64_t>(table, record_id));
  if (it == numbers_.end()) return;
  if (auto doc = documents_.find(it->second);
      doc != documents_.end() && doc->second.table == table && doc->second.id == record_id) {
    documents_.erase(doc);
  }
  numbers_.erase(it);
}

const UploadScope::Sent* UploadScope::Find(std::string_view number) const {
  auto it = documents_.find(number);
  return it == documents_.end() ? nullptr : &it->second;
}

}  // namespace norla::service::sync
