#include "service/export/excel.h"

#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "core/error.h"
#include "core/numbers.h"

namespace norla::service::excel {
namespace {

constexpr int kMaxColumns = 16384;

// The writer only writes files: each workbook goes to its own temporary file, read back and removed.
class TempFile {
 public:
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/norla-xlsx-XXXXXX";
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
  return core::FormatG(std::get<double>(c));
}

core::Result<Workbook> ExcelService::Export(const report::ReportResult& result) const {
  TempFile file;
  if (file.path().empty()) return core::Error::Internal("excel: temporary file");
  lxw_workbook* wb = workbook_new(file.path().c_str());
  if (wb == nullptr) return core::Error::Internal("excel: new workbook");
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Sheet1");

  lxw_format* title = workbook_add_format(wb);
  format_set_bold(title);
  format_set_font_size(title, 14);
  worksheet_write_string(ws, 0, 0, result.title.c_str(), title);

  lxw_format* header = workbook_add_format(wb);
  format_set_bold(header);
  format_set_pattern(header, LXW_PATTERN_SOLID);
  format_set_bg_color(header, 0xE0E0E0);
  const int ncols = static_cast<int>(std::min<size_t>(result.headers.size(), kMaxColumns));
  for (int i = 0; i < ncols; ++i)
    worksheet_write_string(ws, 2, static_cast<lxw_col_t>(i), result.headers[i].c_str(), header);

  lxw_row_t row = 3;
  for (const auto& r : result.rows) {
    const size_t n = std::min<size_t>(r.size(), kMaxColumns);
    for (size_t i = 0; i < n; ++i) WriteCell(ws, row, static_cast<lxw_col_t>(i), r[i], nullptr);
    ++row;
  }
  if (!result.summary.empty()) {
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);
    lxw_col_t col = 0;
    for (const auto& [k, v] : result.summary) {
      if (col >= kMaxColumns) break;
      const std::string text = k + ": " + SummaryText(v);
      worksheet_write_string(ws, row, col++, text.c_str(), bold);
    }
  }
  if (ncols > 0) worksheet_set_column(ws, 0, static_cast<lxw_col_t>(ncols - 1), 15, nullptr);

  lxw_error err = workbook_close(wb);
  if (err != LXW_NO_ERROR)
    return core::Error::Internal(std::string("excel: write workbook: ") + lxw_strerror(err));
  std::ifstream in(file.path(), std::ios::binary);
  if (!in) return core::Error::Internal("excel: read workbook");
  Workbook out;
  out.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  out.name = result.title + ".xlsx";
  return out;
}

}  // namespace norla::service::excel
