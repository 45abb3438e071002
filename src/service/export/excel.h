#pragma once

// Turns a report into a one-sheet workbook: the title in A1, the headers in row 3, the rows from row 4,
// the summary (when there is one) on the row after the last data row, and the header columns 15 wide.
// Stateless: every call builds its own workbook.
//
// A report's rows are written as the report reads them (ReportSheet is the report's RowSink), in the
// writer's constant-memory mode: each row goes to the file when the next one starts, texts are written
// in their cells rather than in a shared table, so a workbook of any length costs the memory of one
// row. The finished file is streamed to the client from disk.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "service/report/report.h"

// The writer's handles (xlsxwriter.h stays out of this header).
struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace norla::service::excel {

struct Workbook {
  std::string bytes;
  std::string name;  // the report's title + ".xlsx"
};

// One report's workbook in a temporary file, removed with the object (an open reader keeps its data).
// Rows must come in order (the report's), after Start.
class ReportSheet final : public report::RowSink {
 public:
  ~ReportSheet() override;
  ReportSheet(const ReportSheet&) = delete;
  ReportSheet& operator=(const ReportSheet&) = delete;

  void Start(const report::ReportResult& head) override;
  void Row(const report::ReportRow& row) override;
  // Writes the title and headers if no row came, then the summary row and the column widths, and
  // closes the workbook; only writing the file can fail. `result` is the report as it ended.
  core::Status Finish(const report::ReportResult& result);

  const std::string& path() const { return path_; }
  std::string name() const { return title_ + ".xlsx"; }

 private:
  friend class ExcelService;
  ReportSheet() = default;

  std::string path_;
  ::lxw_workbook* wb_ = nullptr;
  ::lxw_worksheet* ws_ = nullptr;
  std::string title_;
  size_t columns_ = 0;
  // Per column, the number format its kind asks for (nullptr: the default).
  std::vector<::lxw_format*> column_format_;
  uint32_t next_row_ = 3;
  bool started_ = false;
};

class ExcelService {
 public:
  // A sheet ready for a report's rows (a temporary file in the writer's constant-memory mode).
  core::Result<std::unique_ptr<ReportSheet>> Open() const;
  // The whole workbook of a report already read, as bytes.
  core::Result<Workbook> Export(const report::ReportResult& result) const;
};

// A free-form sheet "Sheet1" for exports laid out by hand (documents): formats, cells, merged ranges and
// column widths. Texts are always string cells (nothing is read as a formula).
struct CellFormat {
  bool bold = false;
  double font_size = 0;    // 0 keeps the default
  uint32_t fill = 0;       // solid pattern fill 0xRRGGBB; 0 for none
  uint8_t num_format = 0;  // built-in number format index; 0 for general
};
using CellValue = std::variant<std::monostate, std::string, double, int64_t>;
struct SheetCell {
  int row = 0;  // zero-based
  int col = 0;
  CellValue value;
  int format = -1;  // index into SheetSpec::formats, -1 for none
};
struct MergeRange {
  int first_row = 0, first_col = 0, last_row = 0, last_col = 0;
  std::string text;
  int format = -1;
};
struct SheetSpec {
  std::vector<CellFormat> formats;
  std::vector<SheetCell> cells;
  std::vector<MergeRange> merges;
  std::vector<double> widths;  // from column A
};
// The workbook's bytes.
core::Result<std::string> BuildWorkbook(const SheetSpec& spec);

// "A".."Z", "AA".. for column index 0, 1, ...
std::string ColumnName(int index);

// The summary value as the sheet shows it: texts as they are, integers in decimal, doubles in their
// shortest %g-style form (1e+06).
std::string SummaryText(const report::Cell& c);

}  // namespace norla::service::excel
