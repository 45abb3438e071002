/*
 * Declares report classes that share one shape: a method takes a tenant and filters, runs its SQL
 * through the held database handle, and returns a titled result or the error that stopped it. The
 * sales and purchase methods build their result with NewResult and add rows through ReadRows or
 * Add, so passing a sink diverts the rows and leaves the returned `rows` empty. The sink is a
 * borrowed pointer that the result keeps, so it must outlive the call and any later Add on that
 * result.
 */
#pragma once

// The report services: each holds the shared database handle only (given, or the repository set's) and
// answers one ReportResult per call from its own read-only SQL, with every engine difference taken from
// the dialect. from and to are local calendar dates as the caller received them (empty: no bound on that
// side); page and page_size are already normalised (at least 1).

#include <cstdint>
#include <memory>
#include <string>

#include "db/db.h"
#include "service/report/report.h"

namespace norla::repo {
// Declared only, since the constructors take it by reference; the source that defines those
// constructors needs the full type.
struct Repos;
}

namespace norla::service::report {

// Covers documents of type SC with status 2, chosen by their local doc_date.
class SalesReportService {
 public:
  // The handle must not be null: the report methods dereference it without a check.
  explicit SalesReportService(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}
  explicit SalesReportService(const repo::Repos& repos);
  // A partner_id or product_id of 0 or less means no filter. Page 3 of size 20 first picks the 60
  // newest matching documents, enough because each brings at least one line, then sorts only their
  // lines and cuts the page.
  Result<ReportResult> SalesDetail(int64_t tenant, const std::string& from, const std::string& to,
                                   int64_t partner_id, int64_t product_id, int page, int page_size,
                                   RowSink* sink = nullptr);
  // Documents are joined to their lines, so ids are counted distinct: a document with three lines
  // counts once, and one without lines is left out.
  Result<ReportResult> SalesSummaryByDay(int64_t tenant, const std::string& from, const std::string& to,
                                         RowSink* sink = nullptr);
  // Groups by product id and the name on the line, so a product sold under two names gives two
  // rows. A category_id above 0 joins the product table, which drops lines whose product is gone.
  Result<ReportResult> SalesSummaryByProduct(int64_t tenant, const std::string& from, const std::string& to,
                                             int64_t category_id, RowSink* sink = nullptr);
  // Shares need the grand total, so every category is summed before the first row goes out.
  // Amounts of 300 and 100 give "75.0" and "25.0". Categories with the same name merge into one
  // row.
  Result<ReportResult> SalesSummaryByCategory(int64_t tenant, const std::string& from, const std::string& to,
                                              RowSink* sink = nullptr);
  // Sums the document headers' totals rather than their lines, so documents without lines count
  // here.
  Result<ReportResult> SalesSummaryByCustomer(int64_t tenant, const std::string& from, const std::string& to,
                                              RowSink* sink = nullptr);
  // Average price and cost are plain means over the lines, not weighted by quantity: 1 piece at 10
  // and 9 pieces at 20 average 15. Lines with a NULL price or cost price are left out of that
  // mean.
  Result<ReportResult> SalesProfitAnalysis(int64_t tenant, const std::string& from, const std::string& to,
                                           RowSink* sink = nullptr);

 private:
  std::shared_ptr<db::Database> db_;
};

// Same scope rules as the sales reports, but for documents of type CR.
class PurchaseReportService {
 public:
  explicit PurchaseReportService(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}
  explicit PurchaseReportService(const repo::Repos& repos);
  // Pages like SalesDetail but without a product filter, so matching documents bring all their
  // lines.
  Result<ReportResult> PurchaseDetail(int64_t tenant, const std::string& from, const std::string& to,
                                      int64_t partner_id, int page, int page_size, RowSink* sink = nullptr);
  Result<ReportResult> PurchaseSummaryBySupplier(int64_t tenant, const std::string& from,
                                                 const std::string& to, RowSink* sink = nullptr);
  // Largest amount first; the average price is the mean of the line prices, so it can differ from
  // amount divided by quantity.
  Result<ReportResult> PurchaseSummaryByProduct(int64_t tenant, const std::string& from,
                                                const std::string& to, RowSink* sink = nullptr);

 private:
  std::shared_ptr<db::Database> db_;
};

// Only CurrentStock and StockFlow take a page; the other reports here cannot be asked for a part
// of their rows.
class InventoryReportService {
 public:
  explicit InventoryReportService(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}
  explicit InventoryReportService(const repo::Repos& repos);
  Result<ReportResult> CurrentStock(int64_t tenant, int64_t warehouse_id, int64_t category_id,
                                    const std::string& keyword, int page, int page_size,
                                    RowSink* sink = nullptr);
  Result<ReportResult> StockFlow(int64_t tenant, const std::string& from, const std::string& to,
                                 int64_t warehouse_id, int64_t product_id, const std::string& doc_no,
                                 int page, int page_size, RowSink* sink = nullptr);
  Result<ReportResult> StockWarning(int64_t tenant, RowSink* sink = nullptr);
  Result<ReportResult> StockSummary(int64_t tenant, const std::string& from, const std::string& to,
                                    int64_t warehouse_id, int64_t category_id, const std::string& keyword,
                                    RowSink* sink = nullptr);
  Result<ReportResult> StockTurnover(int64_t tenant, const std::string& from, const std::string& to,
                                     RowSink* sink = nullptr);

 private:
  std::shared_ptr<db::Database> db_;
};

class PosReportService {
 public:
  explicit PosReportService(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}
  explicit PosReportService(const repo::Repos& repos);
  Result<ReportResult> DailyReport(int64_t tenant, const std::string& from, const std::string& to,
                                   RowSink* sink = nullptr);
  Result<ReportResult> ShiftSummary(int64_t tenant, const std::string& from, const std::string& to,
                                    RowSink* sink = nullptr);
  Result<ReportResult> PaymentMix(int64_t tenant, const std::string& from, const std::string& to,
                                  RowSink* sink = nullptr);

 private:
  std::shared_ptr<db::Database> db_;
};

// The receivable and payable summaries take no dates, so a caller cannot choose their period.
class FinanceReportService {
 public:
  explicit FinanceReportService(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}
  explicit FinanceReportService(const repo::Repos& repos);
  Result<ReportResult> ReceivableSummary(int64_t tenant, RowSink* sink = nullptr);
  Result<ReportResult> PayableSummary(int64_t tenant, RowSink* sink = nullptr);
  Result<ReportResult> CashflowDetail(int64_t tenant, const std::string& from, const std::string& to,
                                      const std::string& flow_type, int page, int page_size,
                                      RowSink* sink = nullptr);
  Result<ReportResult> ExpenseByCategory(int64_t tenant, const std::string& from, const std::string& to,
                                         RowSink* sink = nullptr);

 private:
  std::shared_ptr<db::Database> db_;
};

class MemberProfileService {
 public:
  explicit MemberProfileService(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}
  explicit MemberProfileService(const repo::Repos& repos);
  Result<ReportResult> ConsumptionRanking(int64_t tenant, const std::string& from, const std::string& to,
                                          int page, int page_size, RowSink* sink = nullptr);
  Result<ReportResult> RFMAnalysis(int64_t tenant, RowSink* sink = nullptr);
  Result<ReportResult> MemberGrowth(int64_t tenant, const std::string& from, const std::string& to,
                                    RowSink* sink = nullptr);
  Result<ReportResult> ProductPreference(int64_t tenant, int64_t member_id, RowSink* sink = nullptr);

 private:
  std::shared_ptr<db::Database> db_;
};

// The RFM segment of a member with frequency f and monetary sum m.
std::string RfmSegment(int64_t f, double m);

}  // namespace norla::service::report
