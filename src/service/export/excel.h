#pragma once

// Turns a report into a one-sheet workbook: the title in A1, the headers in row 3, the rows from row 4,
// the summary (when there is one) on the row after the last data row, and the header columns 15 wide.
// Stateless: every call builds its own workbook.

#include <string>

#include "core/result.h"
#include "service/report/report.h"

namespace norla::service::excel {

struct Workbook {
  std::string bytes;
  std::string name;  // the report's title + ".xlsx"
};

class ExcelService {
 public:
  core::Result<Workbook> Export(const report::ReportResult& result) const;
};

// "A".."Z", "AA".. for column index 0, 1, ...
std::string ColumnName(int index);

// The summary value as the sheet shows it: texts as they are, integers in decimal, doubles in their
// shortest %g-style form (1e+06).
std::string SummaryText(const report::Cell& c);

}  // namespace norla::service::excel
