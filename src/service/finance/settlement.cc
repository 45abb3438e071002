/*
 * Turns a day or month key into period bounds, totals the tenant's cash flows and ledgers over
 * them, and stores the result as one settlement row. The daily and monthly entry points differ
 * only in the period type and in how the bounds are derived; both end in Generate. There the four
 * sums are read before the transaction opens, so only the write and its read-back share one. Cash
 * flows are summed over first to last and the ledgers over first to next, which is why the bounds
 * carry both ends.
 */
#include "service/finance/settlement.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "core/error.h"
#include "core/idgen.h"
#include "core/numbers.h"
#include "db/db.h"
#include "repo/finance_repo.h"
#include "repo/repos.h"

namespace norla::service::finance {

using core::Error;
using core::Result;
using core::Status;

namespace {

using std::chrono::day;
using std::chrono::days;
using std::chrono::month;
using std::chrono::months;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

std::string DateText(const year_month_day& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

// A valid YYYY-MM-DD as a calendar day.
year_month_day ParseDay(std::string_view date) {
  // Callers test the text with core::IsDate first, so the scan's result goes unchecked. The copy
  // to std::string supplies the terminator that a string_view need not have.
  int y = 0;
  unsigned m = 0, d = 0;
  std::sscanf(std::string(date).c_str(), "%d-%u-%u", &y, &m, &d);
  return year{y} / month{m} / day{d};
}

// Stored in period_type, which is part of a row's identity: with a changed text, a rerun would no
// longer find the earlier rows.
const char* const kDaily = "daily";
const char* const kMonthly = "monthly";

}  // namespace

PeriodBounds DailyPeriod(std::string_view key_in, const core::Clock& clock) {
  PeriodBounds p;
  // The resolved date becomes the key, so an empty key and today's date written out reach the same
  // row.
  p.key = key_in.empty() ? core::TodayLocal(clock) : std::string(key_in);
  p.first = p.key;
  if (core::IsDate(p.key)) {
    // Days are added through sys_days, which carries over month and year ends: 2024-12-31 gives
    // 2025-01-01.
    p.next = DateText(year_month_day{sys_days{ParseDay(p.key)} + days{1}});
    p.last = p.key;
  } else {
    p.next = p.last = p.first;
  }
  return p;
}

PeriodBounds MonthlyPeriod(std::string_view key_in, const core::Clock& clock) {
  PeriodBounds p;
  p.key = key_in.empty() ? core::FormatLocal(clock.Now(), "%Y-%m") : std::string(key_in);
  p.first = p.key + "-01";
  if (p.key.size() == 7 && core::IsDate(p.first)) {
    // Adding a month keeps the day number, which is sound only because the day is 1; 31 January
    // would become an invalid 31 February. December rolls the year.
    year_month_day next = ParseDay(p.first) + months{1};
    p.next = DateText(next);
    // Stepping back from the next month's first day finds the month's length: 2024-02 has next
    // 2024-03-01 and last 2024-02-29.
    p.last = DateText(year_month_day{sys_days{next} - days{1}});
  } else {
    p.next = p.last = p.first;
  }
  return p;
}

// The clock is held by reference and must outlive the service.
SettlementService::SettlementService(const repo::Repos& repos, const core::Clock& clock)
    : db_(repos.db),
      receivables_(repos.fin_receivable),
      payables_(repos.fin_payable),
      cashflows_(repos.fin_cashflow),
      settlements_(repos.fin_settlement),
      clock_(clock) {}

Result<model::FinSettlement> SettlementService::GenerateDailySettlement(int64_t tenant_id,
                                                                        std::string_view day,
                                                                        int64_t user_id) {
  return Generate(tenant_id, kDaily, DailyPeriod(day, clock_), user_id);
}

Result<model::FinSettlement> SettlementService::GenerateMonthlySettlement(int64_t tenant_id,
                                                                          std::string_view month,
                                                                          int64_t user_id) {
  return Generate(tenant_id, kMonthly, MonthlyPeriod(month, clock_), user_id);
}

Result<repo::Paged<model::FinSettlement>> SettlementService::ListSettlements(int64_t tenant_id,
                                                                             core::PageQuery& q,
                                                                             std::string_view period_type) {
  return settlements_->List(tenant_id, q, period_type);
}

Result<model::FinSettlement> SettlementService::Generate(int64_t tenant_id, std::string_view period_type,
                                                         const PeriodBounds& p, int64_t user_id) {
  // Without an identifier node the run waits (503), as every write then does; anything else is a fault.
  auto fail = [](const Error& e) { return e.IsUnavailable() ? e : errcode::ErrInternal.Wrap(e); };
  // Cash flows carry local business dates, both bounds included; the ledgers' UTC stamps are compared
  // with the UTC instants of the local days F and N (the store converts date bounds).
  const repo::FinDateRange days{p.first, p.last};
  auto income = cashflows_->SumByDateRange(tenant_id, "income", days);
  if (!income.ok()) return fail(income.error());
  auto expense = cashflows_->SumByDateRange(tenant_id, "expense", days);
  if (!expense.ok()) return fail(expense.error());
  auto receivable = receivables_->SumByDateRange(tenant_id, p.first, p.next);
  if (!receivable.ok()) return fail(receivable.error());
  auto payable = payables_->SumByDateRange(tenant_id, p.first, p.next);
  if (!payable.ok()) return fail(payable.error());

  model::FinSettlement s;
  // Drawn on every run, but kept only when the upsert creates the row; a rerun's row retains its
  // earlier id.
  auto id = core::NextID();
  if (!id.ok()) return fail(id.error());
  s.id = *id;
  s.tenant_id = tenant_id;
  s.period_type = std::string(period_type);
  s.period_key = p.key;
  s.total_income = core::roundTwo(*income);
  s.total_expense = core::roundTwo(*expense);
  s.total_receivable = core::roundTwo(*receivable);
  s.total_payable = core::roundTwo(*payable);
  // Taken from the rounded totals so the stored figures agree (100.10 less 40.05 is 60.05), then
  // rounded again because subtracting doubles can leave a residue.
  s.net_cashflow = core::roundTwo(s.total_income - s.total_expense);
  s.status = 1;
  if (user_id > 0) s.settled_by = core::NullInt64(user_id);
  s.settled_at = core::NullString(core::NowLocalText(clock_));

  // One upsert, so two first runs of a period both succeed; the row is read back in the same
  // transaction to answer what was stored.
  auto stored = db::InTx(*db_, [&](db::Tx& tx) -> Result<model::FinSettlement> {
    NORLA_TRY(settlements_->Upsert(tx, s));
    // Looked up by period, since s.id matches no row when the period was already settled.
    return settlements_->GetByPeriod(tx, tenant_id, period_type, p.key);
  });
  if (!stored.ok()) return fail(stored.error());
  // A row created by this run is answered as built, before the store's stamp.
  if (stored->id == s.id) stored->created_at.clear();
  return stored;
}

}  // namespace norla::service::finance
