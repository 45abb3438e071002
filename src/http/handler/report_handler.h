#pragma once

// The report area's handlers: the dashboard and to-do counts, the report routes and the workbook
// download. The services are built once and shared by every request.

#include <memory>
#include <string>

#include "http/context.h"
#include "service/export/excel.h"
#include "service/report/dashboard.h"
#include "service/report/services.h"

namespace norla::repo {
struct Repos;
}
namespace norla::service::auth {
class Service;
}

namespace norla::http::handler {

struct ReportServices {
  std::shared_ptr<service::report::DashboardService> dashboard;
  std::shared_ptr<service::report::SalesReportService> sales;
  std::shared_ptr<service::report::PurchaseReportService> purchase;
  std::shared_ptr<service::report::InventoryReportService> inventory;
  std::shared_ptr<service::report::PosReportService> pos;
  std::shared_ptr<service::report::FinanceReportService> finance;
  std::shared_ptr<service::report::MemberProfileService> member;
  service::excel::ExcelService excel;

  static ReportServices Build(const repo::Repos& repos);
};

// The shared query parameters.
struct DateRange {
  std::string from, to;
};
DateRange ParseDateRange(const Context& c);
// page: a decimal integer, below 1 (or malformed) -> 1; page_size: 1..500, anything else -> 50.
std::pair<int, int> ParsePage(const Context& c);
// A decimal 64-bit identifier; absent, empty or malformed -> 0.
int64_t QueryID(const Context& c, const char* name);
// The period suffix of a workbook's file name (from and to trimmed; neither: the local minute now).
std::string BuildExportSuffix(std::string from, std::string to,
                              const core::Clock& clock = core::SystemClock());

class ReportHandler {
 public:
  ReportHandler(ReportServices services, std::shared_ptr<service::auth::Service> auth)
      : s_(std::move(services)), auth_(std::move(auth)) {}

  void Dashboard(Context& c);
  void Todos(Context& c);
  void SalesDetail(Context& c);
  void SalesSummary(Context& c);
  void SalesProfit(Context& c);
  void PurchaseDetail(Context& c);
  void PurchaseSummary(Context& c);
  void InventoryStock(Context& c);
  void InventoryFlow(Context& c);
  void InventoryTurnover(Context& c);
  void InventoryWarning(Context& c);
  void InventorySummary(Context& c);
  void PosDaily(Context& c);
  void PosShift(Context& c);
  void PosPaymentMix(Context& c);
  void FinanceReceivable(Context& c);
  void FinancePayable(Context& c);
  void FinanceCashflow(Context& c);
  void FinanceExpense(Context& c);
  void MemberRanking(Context& c);
  void MemberRFM(Context& c);
  void MemberPreference(Context& c);
  void MemberGrowth(Context& c);
  void ExportReport(Context& c);

 private:
  ReportServices s_;
  std::shared_ptr<service::auth::Service> auth_;
};

}  // namespace norla::http::handler
