/*
 * Keeps each tenant's cash flow entries, expenses, period settlements and log of failed finance
 * events. Where a method comes in two forms, the one without an executor passes the database
 * itself to the other, so the same statement runs alone or inside a caller's transaction. Filtered
 * lists build their condition text and its parameters side by side and hand both to a shared page
 * reader. Every read and update is limited to one tenant, even where a row's id is given.
 */
#include "repo/store/cashflow_store.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "core/clock.h"
#include "core/numbers.h"
#include "db/columns.h"
#include "db/db.h"
#include "repo/repos.h"
#include "repo/store/fill.h"
#include "repo/store/finance_page.h"
#include "repo/store/store_helpers.h"

namespace norla::repo::store {

using core::Result;
using core::Status;
using model::FinCashflow;
using model::FinEventFailLog;
using model::FinExpense;
using model::FinSettlement;

namespace {

// The day after a valid date YYYY-MM-DD.
std::string NextDay(std::string_view date) {
  using namespace std::chrono;
  // The date must have been checked before: the result of the scan is not looked at. AddDateRange
  // calls this only after core::IsDate.
  int y = 0;
  unsigned m = 0, d = 0;
  // The copy into a string supplies the terminating null that sscanf needs and a string_view does
  // not promise.
  std::sscanf(std::string(date).c_str(), "%d-%u-%u", &y, &m, &d);
  // Adding the day on the serial day count carries it over month ends, leap days and year ends:
  // 2024-02-28 gives 2024-02-29, and 2023-12-31 gives 2024-01-01.
  year_month_day next{sys_days{year{y} / month{m} / day{d}} + days{1}};
  char buf[16];
  // The zero padding keeps the fixed width, so that comparing the dates as text also orders them
  // by time.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(next.year()),
                static_cast<unsigned>(next.month()), static_cast<unsigned>(next.day()));
  return buf;
}

// Appends the bounds on a business-date column. The column may hold a date with a time, so an upper
// bound given as a date keeps everything before the next day rather than cutting at its midnight.
// NULL dates fail every comparison.
void AddDateRange(std::string& where, db::Params& params, const char* column, const FinDateRange& r) {
  // `where` must already hold a condition, as each bound starts with AND, and the caller's
  // parameters must not use the names from and to. `column` becomes part of the SQL text, so it
  // has to be a fixed name, as the literals passed below are. The lower bound is inclusive, and an
  // empty bound leaves its side open.
  if (!r.from.empty()) {
    where.append(" AND ").append(column).append(">=:from");
    params.Add("from", std::string(r.from));
  }
  if (!r.to.empty()) {
    // For the bound 2024-03-31 the condition is below 2024-04-01, so an entry at 2024-03-31
    // 18:30:00 is kept; "<=2024-03-31" would lose it.
    if (core::IsDate(r.to)) {
      where.append(" AND ").append(column).append("<:to");
      params.Add("to", NextDay(r.to));
    } else {
      where.append(" AND ").append(column).append("<=:to");
      // Text that is not a plain date, such as one with a time, is an exact inclusive limit and is
      // compared as it stands.
      params.Add("to", std::string(r.to));
    }
  }
}

}  // namespace

// ---- FinCashflowStore -------------------------------------------------------------------------------

Status FinCashflowStore::Create(const FinCashflow& f) { return Create(*db_, f); }

// The statement depends only on the model type, so it is built at the first call and reused; only
// the bound values differ between calls.
Status FinCashflowStore::Create(db::Executor& ex, const FinCashflow& f) {
  static const std::string kSql = db::InsertSQL<FinCashflow>("fin_cashflow", {"created_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(f)));
}

// The range filters on flow_date but the order follows created_at, so an entry recorded today for
// last month stands among the newest. The id settles the order of rows created at the same moment.
Result<Paged<FinCashflow>> FinCashflowStore::List(int64_t tenant_id, core::PageQuery& q,
                                                  std::string_view flow_type, std::string_view category,
                                                  const FinDateRange& range) {
  db::Params params{{"t", tenant_id}};
  std::string where = "FROM fin_cashflow WHERE tenant_id=:t";
  if (!flow_type.empty()) {
    where += " AND flow_type=:type";
    params.Add("type", flow_type);
  }
  if (!category.empty()) {
    where += " AND category=:cat";
    params.Add("cat", category);
  }
  AddDateRange(where, params, "flow_date", range);
  return ReadPageAsGiven<FinCashflow>(*db_, where, "created_at DESC,id DESC", std::move(params), q);
}

Result<double> FinCashflowStore::SumByDateRange(int64_t tenant_id, std::string_view flow_type,
                                                const FinDateRange& range) {
  return SumByDateRange(*db_, tenant_id, flow_type, range);
}

// Adds the amounts as stored, without giving any flow type a sign. With an empty flow_type all
// types go into one total, so a net figure needs one call for each type and a subtraction by the
// caller.
Result<double> FinCashflowStore::SumByDateRange(db::Executor& ex, int64_t tenant_id,
                                                std::string_view flow_type, const FinDateRange& range) {
  db::Params params{{"t", tenant_id}};
  // SUM over no rows is NULL, which COALESCE turns into 0, so a period without entries gives a sum
  // of zero.
  std::string sql = "SELECT COALESCE(SUM(amount),0) FROM fin_cashflow WHERE tenant_id=:t";
  if (!flow_type.empty()) {
    sql += " AND flow_type=:type";
    params.Add("type", flow_type);
  }
  AddDateRange(sql, params, "flow_date", range);
  NORLA_ASSIGN_OR_RETURN(double sum, ex.Get<double>(sql, params));
  return core::roundTwo(sum);  // in cents, without the residue of the sum
}

// ---- FinExpenseStore --------------------------------------------------------------------------------

Status FinExpenseStore::Create(const FinExpense& e) { return Create(*db_, e); }

Status FinExpenseStore::Create(db::Executor& ex, const FinExpense& e) {
  static const std::string kSql = db::InsertSQL<FinExpense>("fin_expense", {"created_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(e)));
}

// Works as the cash flow list does, with the range applied to expense_date and the order taken
// from created_at.
Result<Paged<FinExpense>> FinExpenseStore::List(int64_t tenant_id, core::PageQuery& q,
                                                std::string_view category, const FinDateRange& range) {
  db::Params params{{"t", tenant_id}};
  std::string where = "FROM fin_expense WHERE tenant_id=:t";
  if (!category.empty()) {
    where += " AND category=:cat";
    params.Add("cat", category);
  }
  AddDateRange(where, params, "expense_date", range);
  return ReadPageAsGiven<FinExpense>(*db_, where, "created_at DESC,id DESC", std::move(params), q);
}

// ---- FinSettlementStore -----------------------------------------------------------------------------

Status FinSettlementStore::Create(const FinSettlement& s) { return Create(*db_, s); }

// A plain insert; a period that may already have its row goes through Upsert.
Status FinSettlementStore::Create(db::Executor& ex, const FinSettlement& s) {
  static const std::string kSql = db::InsertSQL<FinSettlement>("fin_settlement", {"created_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(s)));
}

Result<FinSettlement> FinSettlementStore::GetByPeriod(int64_t tenant_id, std::string_view period_type,
                                                      std::string_view period_key) {
  return GetByPeriod(*db_, tenant_id, period_type, period_key);
}

// Tenant, type and key are the same three columns that Upsert treats as the identity of a
// settlement, so this finds the row which a rerun of the period overwrites.
Result<FinSettlement> FinSettlementStore::GetByPeriod(db::Executor& ex, int64_t tenant_id,
                                                      std::string_view period_type,
                                                      std::string_view period_key) {
  return ex.Get<FinSettlement>(
      "SELECT * FROM fin_settlement WHERE tenant_id=:t AND period_type=:type AND period_key=:key",
      {{"t", tenant_id}, {"type", period_type}, {"key", period_key}});
}

// Sorted by the period's key, not by when it was settled, so a rerun does not move a period in the
// list. Without a period_type, settlements of all types are mixed in the order of their keys.
Result<Paged<FinSettlement>> FinSettlementStore::List(int64_t tenant_id, core::PageQuery& q,
                                                      std::string_view period_type) {
  db::Params params{{"t", tenant_id}};
  std::string where = "FROM fin_settlement WHERE tenant_id=:t";
  if (!period_type.empty()) {
    where += " AND period_type=:type";
    params.Add("type", period_type);
  }
  return ReadPageAsGiven<FinSettlement>(*db_, where, "period_key DESC,id DESC", std::move(params), q);
}

Status FinSettlementStore::Update(const FinSettlement& s) { return Update(*db_, s); }

// Changes the figures, the status and the settling fields; the period itself stays as it was. The
// sync_version is counted up from the stored value, so 3 becomes 4 whatever `s` carries.
Status FinSettlementStore::Update(db::Executor& ex, const FinSettlement& s) {
  return WriteStatus(
      ex.Exec("UPDATE fin_settlement SET total_income=:total_income, total_expense=:total_expense, "
              "total_receivable=:total_receivable, total_payable=:total_payable, net_cashflow=:net_cashflow, "
              "status=:status, settled_by=:settled_by, settled_at=:settled_at, sync_version=sync_version+1 "
              "WHERE id=:id AND tenant_id=:tenant_id",
              db::Bind(s)));
}

Status FinSettlementStore::Upsert(const FinSettlement& s) { return Upsert(*db_, s); }

// On a conflict the row keeps its own id, as that is not among the overwritten columns; a caller
// that needs the id afterwards has to read it and not rely on `s.id`. The text is put together on
// each call because its conflict clause depends on the executor's dialect.
Status FinSettlementStore::Upsert(db::Executor& ex, const FinSettlement& s) {
  // A rerun of a period overwrites the figures of the row already there in the same statement, so two
  // runs of a new period cannot both try to insert it.
  const std::string sql =
      db::InsertSQL<FinSettlement>("fin_settlement", {"created_at"}) +
      ex.dialect().Upsert({"tenant_id", "period_type", "period_key"},
                          {"total_income", "total_expense", "total_receivable", "total_payable",
                           "net_cashflow", "status", "settled_by", "settled_at"}) +
      ",sync_version=sync_version+1";
  // The counter's assignment is appended to the end of the dialect's conflict clause, so that
  // clause must end in its list of assignments. It applies only when a row was already there: a
  // rerun raises a stored 1 to 2.
  return WriteStatus(ex.Exec(sql, db::Bind(s)));
}

// ---- FinEventFailLogStore ---------------------------------------------------------------------------

Status FinEventFailLogStore::Create(const FinEventFailLog& e) { return Create(*db_, e); }

// The error and the event are what a handler was given and what it said, of any length: kept as far as
// their columns hold them, so that the row telling about a failure is written whatever the failure.
Status FinEventFailLogStore::Create(db::Executor& ex, const FinEventFailLog& e) {
  static const std::string kSql =
      db::InsertSQL<FinEventFailLog>("fin_event_fail_log", {"created_at", "updated_at"});
  // Clipping works on a copy, so the caller's event keeps its full text.
  FinEventFailLog row = e;
  db::ClipToColumns(row, "fin_event_fail_log");
  return WriteStatus(ex.Exec(kSql, db::Bind(row)));
}

// The count is raised inside the statement, so two retries at the same time both count. The new
// message replaces the previous one and is clipped to its column as in Create. The status stays as
// it is, so a pending row is still listed by ListPending.
Status FinEventFailLogStore::IncrRetry(int64_t tenant_id, int64_t id, std::string_view error_msg) {
  return WriteStatus(
      db_->Exec("UPDATE fin_event_fail_log SET retry_count=retry_count+1, error_msg=:msg, updated_at=" +
                    std::string(db_->dialect().Now()) + " WHERE id=:id AND tenant_id=:t",
                {{"msg", db::ClipToColumn(error_msg, "fin_event_fail_log", "error_msg")},
                 {"id", id},
                 {"t", tenant_id}}));
}

Result<Paged<FinEventFailLog>> FinEventFailLogStore::List(int64_t tenant_id, core::PageQuery& q) {
  return ReadPageAsGiven<FinEventFailLog>(*db_, "FROM fin_event_fail_log WHERE tenant_id=:t",
                                          "created_at DESC,id DESC", {{"t", tenant_id}}, q);
}

// Oldest first, so that earlier failures get their turn before later ones. Only status 0 is
// pending; retry_count is not considered, so a row stays in this list until MarkProcessed or
// MarkAbandoned changes its status.
Result<std::vector<FinEventFailLog>> FinEventFailLogStore::ListPending(int64_t tenant_id, int64_t limit) {
  return db_->Select<FinEventFailLog>(
      "SELECT * FROM fin_event_fail_log WHERE tenant_id=:t AND status=0 ORDER BY created_at,id LIMIT :limit",
      {{"t", tenant_id}, {"limit", limit}});
}

// Status 2 takes the row out of ListPending but keeps it in List, with its error text and retry
// count.
Status FinEventFailLogStore::MarkAbandoned(int64_t tenant_id, int64_t id) {
  return WriteStatus(db_->Exec("UPDATE fin_event_fail_log SET status=2, updated_at=" +
                                   std::string(db_->dialect().Now()) + " WHERE id=:id AND tenant_id=:t",
                               {{"id", id}, {"t", tenant_id}}));
}

// Status 1 likewise ends the retries and keeps the row as a record.
Status FinEventFailLogStore::MarkProcessed(int64_t tenant_id, int64_t id) {
  return WriteStatus(db_->Exec("UPDATE fin_event_fail_log SET status=1, updated_at=" +
                                   std::string(db_->dialect().Now()) + " WHERE id=:id AND tenant_id=:t",
                               {{"id", id}, {"t", tenant_id}}));
}

// ---- fill -------------------------------------------------------------------------------------------

void FillCashflowStore(Repos& r) {
  // The four stores share the one database in `r.db`, which must be set before this runs.
  r.fin_cashflow = std::make_shared<FinCashflowStore>(r.db);
  r.fin_expense = std::make_shared<FinExpenseStore>(r.db);
  r.fin_settlement = std::make_shared<FinSettlementStore>(r.db);
  r.fin_event_fail_log = std::make_shared<FinEventFailLogStore>(r.db);
}

}  // namespace norla::repo::store
