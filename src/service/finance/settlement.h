#pragma once

// Closing a day or a month: the period's cash-flow income and expense and the receivables and payables
// raised in it, kept as one row per tenant, period type and key. Running a period again recomputes
// that row in place (same id, sync_version raised).
//
// Business dates are local (flow_date), the ledgers' created_at is UTC: the ledger sums take the UTC
// instants at which the local days of the period start and end, so an item raised at 07:00 local
// (23:00 UTC the day before) counts on its local day.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "core/types.h"
#include "model/finance.h"
#include "repo/common.h"

namespace norla::repo {
struct Repos;
class FinReceivableRepo;
class FinPayableRepo;
class FinCashflowRepo;
class FinSettlementRepo;
}  // namespace norla::repo
namespace norla::db {
class Database;
}

namespace norla::service::finance {

// The bounds of a period: first day F, the first day after it N, and its last day L. A key that is not
// a date (daily) or a month (monthly) has N = L = F.
struct PeriodBounds {
  std::string key;
  std::string first;  // F
  std::string next;   // N
  std::string last;   // L
};

// key empty: today (daily) or this month (monthly), local.
PeriodBounds DailyPeriod(std::string_view day, const core::Clock& clock = core::SystemClock());
PeriodBounds MonthlyPeriod(std::string_view month, const core::Clock& clock = core::SystemClock());

class SettlementService {
 public:
  SettlementService(const repo::Repos& repos, const core::Clock& clock = core::SystemClock());

  // The settled row of the period (a failed sum or write is 10005 and writes nothing). On the first
  // run of a period the row is answered as built, with created_at empty.
  core::Result<model::FinSettlement> GenerateDailySettlement(int64_t tenant_id, std::string_view day,
                                                             int64_t user_id);
  core::Result<model::FinSettlement> GenerateMonthlySettlement(int64_t tenant_id, std::string_view month,
                                                               int64_t user_id);
  // period_type empty lists both; newest period first.
  core::Result<repo::Paged<model::FinSettlement>> ListSettlements(int64_t tenant_id, core::PageQuery& q,
                                                                  std::string_view period_type);

 private:
  core::Result<model::FinSettlement> Generate(int64_t tenant_id, std::string_view period_type,
                                              const PeriodBounds& p, int64_t user_id);

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<repo::FinReceivableRepo> receivables_;
  std::shared_ptr<repo::FinPayableRepo> payables_;
  std::shared_ptr<repo::FinCashflowRepo> cashflows_;
  std::shared_ptr<repo::FinSettlementRepo> settlements_;
  const core::Clock& clock_;
};

}  // namespace norla::service::finance
