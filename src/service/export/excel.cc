#include "service/export/excel.h"

#include <fmt/format.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/numbers.h"
#include "core/temp_folder.h"

namespace norla::service::excel {
namespace {

constexpr int kMaxColumns = 16384;

// The process's own folder, so that a workbook cut short by a killed process goes with the folder.
std::string TempDir() { return core::temp::Dir(); }

// The writer only writes files: each workbook goes to its own temporary file, read back and removed.
class TempFile {
 public:
  TempFile() {
    path_ = TempDir() + "/norla-xlsx-XXXXXX";
    int fd = ::mkstemp(path_.data());
    if (fd < 0) {
      path_.clear();
    } else {
      ::close(fd);
    }
  }
  ~TempFile() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  // The path, no longer removed by this object.
  std::string Release() { return std::exchange(path_, std::string()); }

 private:
  std::string path_;
};

void WriteCell(lxw_worksheet* ws, lxw_row_t row, lxw_col_t col, const report::Cell& c, lxw_format* fmt) {
  if (const auto* s = std::get_if<std::string>(&c)) {
    worksheet_write_string(ws, row, col, s->c_str(), fmt);
  } else {
    worksheet_write_number(ws, row, col, report::AsDouble(c), fmt);
  }
}

}  // namespace

std::string ColumnName(int index) {
  std::string out;
  for (int n = index + 1; n > 0; n = (n - 1) / 26)
    out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

std::string SummaryText(const report::Cell& c) {
  if (const auto* s = std::get_if<std::string>(&c)) return *s;
  if (const auto* i = std::get_if<int64_t>(&c)) return std::to_string(*i);
  // A sum of binary fractions carries noise past its 15th digit (27.400000000000002); twelve
  // significant digits keep every real figure and drop that noise.
  return core::FormatG(std::strtod(fmt::format("{:.12g}", std::get<double>(c)).c_str(), nullptr));
}

ReportSheet::~ReportSheet() {
  if (wb_ != nullptr) workbook_close(wb_);  // an abandoned sheet still releases the writer
  if (!path_.empty()) std::remove(path_.c_str());
}

void ReportSheet::Start(const report::ReportResult& head) {
  if (started_) return;
  started_ = true;
  title_ = head.title;
  lxw_format* title = workbook_add_format(wb_);
  format_set_bold(title);
  format_set_font_size(title, 14);
  worksheet_write_string(ws_, 0, 0, head.title.c_str(), title);

  lxw_format* header = workbook_add_format(wb_);
  format_set_bold(header);
  format_set_pattern(header, LXW_PATTERN_SOLID);
  format_set_bg_color(header, 0xE0E0E0);
  columns_ = std::min<size_t>(head.headers.size(), kMaxColumns);
  for (size_t i = 0; i < columns_; ++i)
    worksheet_write_string(ws_, 2, static_cast<lxw_col_t>(i), head.headers[i].c_str(), header);

  // Numbers stay numbers, shown as their column's kind asks: money and rates with two decimals, counts
  // whole; quantities keep Excel's general form, which shows their own decimals. Identifiers arrive
  // as text (a sheet keeps only 15 significant digits of a number).
  lxw_format* two_decimals = workbook_add_format(wb_);
  format_set_num_format(two_decimals, "#,##0.00");
  lxw_format* whole = workbook_add_format(wb_);
  format_set_num_format(whole, "#,##0");
  column_format_.assign(columns_, nullptr);
  for (size_t i = 0; i < columns_ && i < head.kinds.size(); ++i) {
    switch (head.kinds[i]) {
      case report::ColumnKind::kMoney:
      case report::ColumnKind::kRate:
        column_format_[i] = two_decimals;
        break;
      case report::ColumnKind::kCount:
        column_format_[i] = whole;
        break;
      default:
        break;
    }
  }
}

void ReportSheet::Row(const report::ReportRow& row) {
  const size_t n = std::min<size_t>(row.size(), kMaxColumns);
  for (size_t i = 0; i < n; ++i) {
    WriteCell(ws_, next_row_, static_cast<lxw_col_t>(i), row[i],
              i < column_format_.size() ? column_format_[i] : nullptr);
  }
  ++next_row_;
}

core::Status ReportSheet::Finish(const report::ReportResult& result) {
  Start(result);
  // Rows the result kept itself (a report run without this sheet as its sink).
  for (const auto& r : result.rows) Row(r);
  if (!result.summary.empty()) {
    lxw_format* bold = workbook_add_format(wb_);
    format_set_bold(bold);
    lxw_col_t col = 0;
    for (const auto& [k, v] : result.summary) {
      if (col >= kMaxColumns) break;
      const std::string text = k + ": " + SummaryText(v);
      worksheet_write_string(ws_, next_row_, col++, text.c_str(), bold);
    }
  }
  if (columns_ > 0) worksheet_set_column(ws_, 0, static_cast<lxw_col_t>(columns_ - 1), 15, nullptr);
  lxw_error err = workbook_close(wb_);
  wb_ = nullptr;
  if (err != LXW_NO_ERROR)
    return core::Error::Internal(std::string("excel: write workbook: ") + lxw_strerror(err));
  return core::Ok();
}

core::Result<std::unique_ptr<ReportSheet>> ExcelService::Open() const {
  std::unique_ptr<ReportSheet> sheet(new ReportSheet());
  {
    TempFile file;
    if (file.path().empty()) return core::Error::Internal("excel: temporary file");
    sheet->path_ = file.Release();
  }
  // Each row is written out when the next begins; the writer's own scratch files go to the same
  // temporary folder.
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  const std::string dir = TempDir();
  options.tmpdir = const_cast<char*>(dir.c_str());
  sheet->wb_ = workbook_new_opt(sheet->path_.c_str(), &options);
  if (sheet->wb_ == nullptr) return core::Error::Internal("excel: new workbook");
  sheet->ws_ = workbook_add_worksheet(sheet->wb_, "Sheet1");
  if (sheet->ws_ == nullptr) return core::Error::Internal("excel: new sheet");
  return sheet;
}

core::Result<Workbook> ExcelService::Export(const report::ReportResult& result) const {
  NORLA_ASSIGN_OR_RETURN(auto sheet, Open());
  NORLA_TRY(sheet->Finish(result));
  std::ifstream in(sheet->path(), std::ios::binary);
  if (!in) return core::Error::Internal("excel: read workbook");
  Workbook out;
  out.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  out.name = result.title + ".xlsx";
  return out;
}

core::Result<std::string> BuildWorkbook(const SheetSpec& spec) {
  TempFile file;
  if (file.path().empty()) return core::Error::Internal("excel: temporary file");
  lxw_workbook* wb = workbook_new(file.path().c_str());
  if (wb == nullptr) return core::Error::Internal("excel: new workbook");
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Sheet1");
  std::vector<lxw_format*> formats;
  for (const auto& f : spec.formats) {
    lxw_format* fmt = workbook_add_format(wb);
    if (f.bold) format_set_bold(fmt);
    if (f.font_size > 0) format_set_font_size(fmt, f.font_size);
    if (f.fill != 0) {
      format_set_pattern(fmt, LXW_PATTERN_SOLID);
      format_set_bg_color(fmt, f.fill);
    }
    if (f.num_format != 0) format_set_num_format_index(fmt, f.num_format);
    formats.push_back(fmt);
  }
  auto fmt_of = [&](int i) -> lxw_format* {
    return i >= 0 && static_cast<size_t>(i) < formats.size() ? formats[static_cast<size_t>(i)] : nullptr;
  };
  // Failures of single cells, merges and widths leave that cell as it is; the workbook still closes.
  for (const auto& m : spec.merges) {
    worksheet_merge_range(ws, static_cast<lxw_row_t>(m.first_row), static_cast<lxw_col_t>(m.first_col),
                          static_cast<lxw_row_t>(m.last_row), static_cast<lxw_col_t>(m.last_col),
                          m.text.c_str(), fmt_of(m.format));
  }
  for (const auto& cell : spec.cells) {
    const auto row = static_cast<lxw_row_t>(cell.row);
    const auto col = static_cast<lxw_col_t>(cell.col);
    lxw_format* fmt = fmt_of(cell.format);
    if (const auto* s = std::get_if<std::string>(&cell.value)) {
      worksheet_write_string(ws, row, col, s->c_str(), fmt);
    } else if (const auto* d = std::get_if<double>(&cell.value)) {
      worksheet_write_number(ws, row, col, *d, fmt);
    } else if (const auto* i = std::get_if<int64_t>(&cell.value)) {
      worksheet_write_number(ws, row, col, static_cast<double>(*i), fmt);
    } else if (fmt != nullptr) {
      worksheet_write_blank(ws, row, col, fmt);
    }
  }
  for (size_t i = 0; i < spec.widths.size(); ++i) {
    worksheet_set_column(ws, static_cast<lxw_col_t>(i), static_cast<lxw_col_t>(i), spec.widths[i], nullptr);
  }
  lxw_error err = workbook_close(wb);
  if (err != LXW_NO_ERROR)
    return core::Error::Internal(std::string("excel: write workbook: ") + lxw_strerror(err));
  std::ifstream in(file.path(), std::ios::binary);
  if (!in) return core::Error::Internal("excel: read workbook");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace norla::service::excel
