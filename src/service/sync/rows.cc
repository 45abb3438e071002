#include "service/sync/rows.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/numbers.h"
#include "core/text.h"
#include "core/types.h"
#include "db/db.h"
#include "model/member.h"
#include "service/inventory/stock_value.h"
#include "service/member/member.h"
#include "service/sync/sync.h"
#include "service/sync/values.h"

namespace norla::service::sync {

using core::Error;
using core::Json;
using core::Result;
using core::Status;
using model::SyncChangelog;

namespace {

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

}  // namespace

// A row the server holds for another tenant is never written, deleted or passed on for this one. A
// row the server does not hold at all is no refusal (an insert creates it, a delete finds nothing).
Status CheckOwner(db::Executor& ex, int64_t tenant_id, const std::string& table, int64_t id) {
  if (id == 0) return core::Ok();
  auto owner = ex.Get<int64_t>("SELECT tenant_id FROM " + table + " WHERE id = :id", {{"id", id}});
  if (owner.ok()) return *owner == tenant_id ? core::Ok() : Status(Refuse("记录不属于本租户"));
  if (owner.error().IsNoRows()) return core::Ok();
  return owner.error();
}

Result<bool> HoldsRow(db::Executor& ex, int64_t tenant_id, const std::string& table, int64_t id) {
  auto n = ex.Get<int64_t>("SELECT COUNT(*) FROM " + table + " WHERE tenant_id = :t AND id = :id",
                           {{"t", tenant_id}, {"id", id}});
  if (!n.ok()) return n.error();
  return *n > 0;
}

Status UpsertRow(db::Executor& ex, int64_t tenant_id, std::string_view table, const Json& obj,
                 const Recompute& recompute) {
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
      NORLA_ASSIGN_OR_RETURN(db::Value v, BoundValue(table, key, row[key]));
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

Status DeleteRow(db::Executor& ex, int64_t tenant_id, const std::string& table, int64_t id) {
  auto r =
      ex.Exec("DELETE FROM " + table + " WHERE id = :id AND tenant_id = :t", {{"id", id}, {"t", tenant_id}});
  if (!r.ok()) return r.error();
  return core::Ok();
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

Status CompareStockRow(db::Executor& ex, int64_t tenant_id, const SyncChangelog& change, int64_t& corrected) {
  if (change.operation == "DELETE" || !change.data_snapshot.valid) return core::Ok();  // never deleted
  NORLA_ASSIGN_OR_RETURN(Json obj, RowOf(change, tenant_id, "unmarshal stock snapshot"));
  const int64_t product = IdField(obj, "product_id");
  const int64_t warehouse = IdField(obj, "warehouse_id");
  if (product == 0 || warehouse == 0) return Refuse("库存记录缺少商品或仓库");
  auto held = inventory::LockStockRow(ex, tenant_id, warehouse, product);
  if (!held.ok()) return held.error().IsNoRows() ? core::Ok() : held.error().Context("read stock");
  bool differs = IdField(obj, "id") != held->id;
  differs = PutFigure(obj, "qty", held->qty) || differs;
  differs = PutFigure(obj, "cost_amount", held->cost_amount) || differs;
  differs = PutFigure(obj, "avg_cost", held->avg_cost) || differs;
  if (differs) corrected = held->id;
  return core::Ok();
}

}  // namespace norla::service::sync
