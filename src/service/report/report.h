#pragma once

// The one answer shape of every report, its charts, and the small pieces the report services share:
// date bounds in the clock of the column they filter, paging, shares and row reading.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "db/db.h"

namespace norla::service::report {

using core::Result;

// A table cell: texts stay texts, counts are whole numbers, amounts and quantities doubles.
using Cell = std::variant<std::string, int64_t, double>;
using ReportRow = std::vector<Cell>;

struct ChartSeries {
  std::string name;
  std::vector<double> data;
};

struct ChartData {
  std::string type;  // "line", "bar" or "pie"
  std::string title;
  std::vector<std::string> labels;
  std::vector<ChartSeries> series;
};

// What a column holds, which decides how its cells are shown and written to a workbook: money and rates
// (margins in per cent) with two decimals, quantities with their own precision, whole counts,
// identifiers (decimal strings, never numbers: they pass 2^53) and text (names, dates, times, shares).
enum class ColumnKind { kText, kId, kCount, kMoney, kRate, kQty };

std::string_view ColumnKindName(ColumnKind k);

struct ReportResult;

// Takes a report's rows one at a time while its query runs (a workbook written as the rows are read),
// so a long report never sits in memory whole.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Once, before the first row: the result with its title and headers.
  virtual void Start(const ReportResult& head) = 0;
  virtual void Row(const ReportRow& row) = 0;
};

struct ReportResult {
  std::string title;
  std::vector<std::string> headers;
  std::vector<ColumnKind> kinds;  // one per header
  std::vector<ReportRow> rows;    // written as null when empty
  // Label to figure; std::map orders the keys by their UTF-8 bytes, the order the page shows them in.
  std::map<std::string, Cell> summary;
  std::vector<ChartData> charts;
  // When set, every row goes to the sink as it is made and `rows` stays empty.
  RowSink* sink = nullptr;
  bool sink_started = false;

  // Appends a row, or hands it to the sink, its numbers rounded to their column's decimals
  // (RoundedCell).
  void Add(ReportRow row);
};

// A number of a column of `kind` at that kind's decimals: money and rates to cents (roundTwo),
// quantities to core::kQtyDecimals (RoundQty); other kinds unchanged.
Cell RoundedCell(ColumnKind kind, double value);

core::Json CellJson(const Cell& c);
core::Json ToJson(const ChartData& c);
// {title, headers, column_kinds, rows (null when none), summary (left out when empty), charts (left out
// when empty)}.
core::Json ToJson(const ReportResult& r);

// The clock a filtered column keeps. Dates people pick are local calendar days; a UTC stamp column is
// compared with the UTC instants that start those days, a local one with the day texts.
enum class ColumnClock {
  kUtcStamp,    // "YYYY-MM-DD HH:MM:SS" UTC as the database writes it (created_at)
  kLocalStamp,  // "YYYY-MM-DD HH:MM:SS" local (a shift's start_time)
  kLocalDate,   // "YYYY-MM-DD" local (doc_date, flow_date, expense_date)
};

// Appends the bounds of the local days from..to (either may be empty: no bound on that side) on
// `column` to `where`, binding "from" and "to". The whole day of `to` is included.
void AppendDateRange(std::string& where, db::Params& params, std::string_view column, ColumnClock clock,
                     const std::string& from, const std::string& to);

// The local calendar date of `column` in SQL, for grouping by day.
std::string DayOf(const db::Dialect& d, std::string_view column, ColumnClock clock);

// The paging suffix with its values bound (page >= 1, size >= 1, as the callers normalise them).
std::string AppendPage(const db::Dialect& d, db::Params& params, int page, int page_size);

// amount / total * 100 with one decimal, "0.0" when the total is not positive.
std::string Share(double amount, double total);
// (revenue - cost) / revenue * 100 rounded to cents, 0 when the revenue is not positive.
double Margin(double revenue, double cost);

// How a result column is read into a cell. NULL reads as "" / 0. kId reads an integer identifier
// into its decimal text.
enum class Kind { kText, kInt, kReal, kId };

// Runs `sql` and adds every row to `out` (ReportResult::Add), column i read as kinds[i], each row
// passed through `finish` first when one is given.
core::Status ReadRows(db::Executor& ex, std::string_view sql, const db::Params& params,
                      const std::vector<Kind>& kinds, ReportResult& out,
                      const std::function<void(ReportRow&)>& finish = {});

// A result with `title`, `headers` and the kind of each column, and no rows yet; its rows go to `sink`
// when one is given.
ReportResult NewResult(std::string_view title, std::vector<std::string> headers,
                       std::vector<ColumnKind> kinds, RowSink* sink = nullptr);

double AsDouble(const Cell& c);

// A UTC stamp text shown as local time ("" and malformed texts stay as they are).
std::string UtcToLocalText(const std::string& utc);

}  // namespace norla::service::report
