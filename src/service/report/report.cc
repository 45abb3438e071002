/*
 * Holds the steps the reports share, from SQL text to JSON. A report builds its query with the
 * date, day and paging helpers, makes an empty result with NewResult, and lets ReadRows turn
 * database rows into typed cells. Each row then passes through ReportResult::Add, which rounds it
 * by column kind and either keeps it or streams it to the sink. ToJson writes out what was kept,
 * so streamed rows do not appear there.
 */
#include "service/report/report.h"

#include <cstdio>
#include <utility>

#include "core/clock.h"
#include "core/numbers.h"
#include "repo/repos.h"
#include "service/report/dashboard.h"
#include "service/report/services.h"

namespace norla::service::report {

// Delegates to the constructor that takes the database, which leaves the clock at its default, the
// system clock.
DashboardService::DashboardService(const repo::Repos& repos) : DashboardService(repos.db) {}
SalesReportService::SalesReportService(const repo::Repos& repos) : SalesReportService(repos.db) {}
PurchaseReportService::PurchaseReportService(const repo::Repos& repos) : PurchaseReportService(repos.db) {}
InventoryReportService::InventoryReportService(const repo::Repos& repos) : InventoryReportService(repos.db) {}
PosReportService::PosReportService(const repo::Repos& repos) : PosReportService(repos.db) {}
FinanceReportService::FinanceReportService(const repo::Repos& repos) : FinanceReportService(repos.db) {}
MemberProfileService::MemberProfileService(const repo::Repos& repos) : MemberProfileService(repos.db) {}

// There is no default case, so a compiler can warn when a new kind is not handled. Text, and any
// value outside the enum, ends at the last return.
std::string_view ColumnKindName(ColumnKind k) {
  switch (k) {
    case ColumnKind::kId:
      return "id";
    case ColumnKind::kCount:
      return "count";
    case ColumnKind::kMoney:
      return "money";
    case ColumnKind::kRate:
      return "rate";
    case ColumnKind::kQty:
      return "qty";
    case ColumnKind::kText:
      break;
  }
  return "text";
}

// A cell that is neither text nor integer must be a double; std::get would throw otherwise.
core::Json CellJson(const Cell& c) {
  if (const auto* s = std::get_if<std::string>(&c)) return *s;
  if (const auto* i = std::get_if<int64_t>(&c)) return *i;
  return std::get<double>(c);
}

core::Json ToJson(const ChartData& c) {
  core::Json series = core::Json::array();
  for (const auto& s : c.series) {
    core::Json data = core::Json::array();
    for (double v : s.data) data.push_back(v);
    series.push_back(core::Json{{"name", s.name}, {"data", std::move(data)}});
  }
  core::Json labels = core::Json::array();
  for (const auto& l : c.labels) labels.push_back(l);
  return core::Json{
      {"type", c.type}, {"title", c.title}, {"labels", std::move(labels)}, {"series", std::move(series)}};
}

core::Json ToJson(const ReportResult& r) {
  core::Json out = core::Json::object();
  out["title"] = r.title;
  core::Json headers = core::Json::array();
  for (const auto& h : r.headers) headers.push_back(h);
  out["headers"] = std::move(headers);
  core::Json kinds = core::Json::array();
  for (ColumnKind k : r.kinds) kinds.push_back(ColumnKindName(k));
  out["column_kinds"] = std::move(kinds);
  // Without kept rows the field is null, not an empty array, so a reader has to accept both forms.
  if (r.rows.empty()) {
    out["rows"] = nullptr;
  } else {
    core::Json rows = core::Json::array();
    for (const auto& row : r.rows) {
      core::Json cells = core::Json::array();
      for (const auto& c : row) cells.push_back(CellJson(c));
      rows.push_back(std::move(cells));
    }
    out["rows"] = std::move(rows);
  }
  // Summary and charts are left out entirely when empty, unlike rows.
  if (!r.summary.empty()) {
    core::Json summary = core::Json::object();
    for (const auto& [k, v] : r.summary) summary[k] = CellJson(v);
    out["summary"] = std::move(summary);
  }
  if (!r.charts.empty()) {
    core::Json charts = core::Json::array();
    for (const auto& c : r.charts) charts.push_back(ToJson(c));
    out["charts"] = std::move(charts);
  }
  return out;
}

// Either bound may be empty, which leaves that side open. The column name goes straight into the
// SQL, so it must come from code, and the fixed names :from and :to allow one range per statement.
void AppendDateRange(std::string& where, db::Params& params, std::string_view column, ColumnClock clock,
                     const std::string& from, const std::string& to) {
  const std::string col(column);
  if (!from.empty()) {
    where += " AND " + col + " >= :from";
    // A malformed date is compared as it stands: it matches by text order and fails nothing.
    if (clock == ColumnClock::kUtcStamp && core::IsDate(from)) {
      params.Add("from", core::LocalDayStartUTC(from));
    } else {
      // No time is added: as text, "2024-03-05" sorts before any stamp of that day, so the whole
      // first day is included.
      params.Add("from", std::string(from));
    }
  }
  if (!to.empty()) {
    if (clock == ColumnClock::kUtcStamp && core::IsDate(to)) {
      where += " AND " + col + " < :to";
      // The end is exclusive: at UTC+8, the last day 2024-03-05 ends at 16:00 UTC that day, and a
      // stamp of exactly 16:00 already belongs to the next local day.
      params.Add("to", core::LocalDayEndExclusiveUTC(to));
    } else if (clock == ColumnClock::kLocalDate) {
      where += " AND " + col + " <= :to";
      params.Add("to", std::string(to));
    } else {
      where += " AND " + col + " <= :to";
      // Extends the bound to the day's last second; the bare date would sort before that day's
      // stamps and lose them.
      params.Add("to", to + " 23:59:59");
    }
  }
}

// Only UTC stamps need a shift to local time; local stamps are just cut to their date, and date
// columns are used as they are.
std::string DayOf(const db::Dialect& d, std::string_view column, ColumnClock clock) {
  switch (clock) {
    case ColumnClock::kUtcStamp:
      return d.LocalDate(column);
    case ColumnClock::kLocalStamp:
      return d.Date(column);
    case ColumnClock::kLocalDate:
      break;
  }
  return std::string(column);
}

std::string AppendPage(const db::Dialect& d, db::Params& params, int page, int page_size) {
  if (page < 1) page = 1;
  if (page_size < 1) page_size = 1;
  params.Add("limit", static_cast<int64_t>(page_size));
  // The cast comes before the multiplication, so a large page number cannot overflow int. Page 3
  // of 20 rows skips 40.
  params.Add("offset", static_cast<int64_t>(page - 1) * page_size);
  return std::string(d.LimitOffset());
}

// Shares are rounded one by one and need not add up to 100: three equal parts give "33.3" each.
std::string Share(double amount, double total) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", total > 0 ? amount / total * 100 : 0.0);
  return buf;
}

double Margin(double revenue, double cost) {
  // Written as a negation so that NaN also returns 0. Revenue 200 with cost 150 gives 25, and cost
  // above revenue gives a negative margin.
  if (!(revenue > 0)) return 0;
  return core::roundTwo((revenue - cost) / revenue * 100);
}

Cell RoundedCell(ColumnKind kind, double value) {
  switch (kind) {
    case ColumnKind::kMoney:
    case ColumnKind::kRate:
      return core::roundTwo(value);
    case ColumnKind::kQty:
      return core::RoundQty(value);
    default:
      return value;
  }
}

void ReportResult::Add(ReportRow row) {
  // Sums and products of money and quantities, whether the database or the service made them, leave
  // the row at their decimals: no binary residue reaches the page or the workbook.
  for (size_t i = 0; i < row.size() && i < kinds.size(); ++i) {
    // Only doubles are rounded; text and integers pass unchanged, as do cells beyond the declared
    // kinds.
    if (const auto* d = std::get_if<double>(&row[i])) row[i] = RoundedCell(kinds[i], *d);
  }
  if (sink == nullptr) {
    rows.push_back(std::move(row));
    return;
  }
  // Start receives this result just before the first row, so title, headers and kinds must be set
  // by then. With no rows, it is not called here.
  if (!sink_started) {
    sink_started = true;
    sink->Start(*this);
  }
  sink->Row(row);
}

core::Status ReadRows(db::Executor& ex, std::string_view sql, const db::Params& params,
                      const std::vector<Kind>& kinds, ReportResult& out,
                      const std::function<void(ReportRow&)>& finish) {
  NORLA_ASSIGN_OR_RETURN(auto rows, ex.Query(sql, params));
  while (rows.Next()) {
    const db::Row& row = rows.row();
    ReportRow cells;
    cells.reserve(kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) {
      const int col = static_cast<int>(i);
      switch (kinds[i]) {
        case Kind::kText:
          // NULL text becomes an empty string, so callbacks can read the cell as a string without
          // a check.
          cells.emplace_back(row.IsNull(col) ? std::string() : row.String(col));
          break;
        case Kind::kInt:
          cells.emplace_back(row.Int64(col));
          break;
        case Kind::kReal:
          cells.emplace_back(row.Float64(col));
          break;
        case Kind::kId:
          // Ids become text, so they are neither rounded nor written as JSON numbers.
          cells.emplace_back(std::to_string(row.Int64(col)));
          break;
      }
    }
    // Must run before Add, so that cells it appends are rounded and reach the sink with the row.
    if (finish) finish(cells);
    out.Add(std::move(cells));
  }
  // The loop also ends when reading fails, and this status tells the two apart. Rows added before
  // a failure have already been kept or streamed.
  return rows.status();
}

ReportResult NewResult(std::string_view title, std::vector<std::string> headers,
                       std::vector<ColumnKind> kinds, RowSink* sink) {
  ReportResult r;
  r.title = std::string(title);
  r.headers = std::move(headers);
  r.kinds = std::move(kinds);
  // The sink is borrowed, not owned, and must outlive the filling of the result; null means rows
  // are kept in memory.
  r.sink = sink;
  return r;
}

// Text counts as 0 and is not parsed.
double AsDouble(const Cell& c) {
  if (const auto* i = std::get_if<int64_t>(&c)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&c)) return *d;
  return 0;
}

std::string UtcToLocalText(const std::string& utc) { return core::UTCStampToLocal(utc); }

}  // namespace norla::service::report
