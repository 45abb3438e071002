/*
 * Renders business documents already read into memory, either as one self-contained HTML page for
 * printing or as workbook bytes. The page is a single string built from top to bottom, with record
 * texts passed through HtmlEscape. The two workbook functions instead fill a SheetSpec with
 * formats, merges, cells and widths, then hand it to BuildWorkbook, whose result, error included,
 * goes back to the caller. Titles and status names come from the same lookups in each output, so
 * page and sheets agree. Nothing is kept between calls; the only shared data are constant tables.
 */
#include "service/export/document_export.h"

#include <cstdio>
#include <utility>

#include "core/clock.h"
#include "service/export/excel.h"

namespace norla::service::excel {

namespace {

// Null and empty text both come out as an empty string, so callers can test for either with one
// empty() call.
std::string Text(const core::NullString& s) { return s.valid ? s.value : std::string(); }

// Always two decimals and no thousands separators: 1234.5 gives "1234.50", where a sheet cell in
// kAmount shows 1,234.50.
std::string Fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

constexpr uint8_t kAmountFormat = 4;  // #,##0.00
constexpr uint32_t kHeaderFill = 0xE8EEF7;

// Format indexes of the four styles, in this order.
enum Style { kTitle = 0, kHeader = 1, kAmount = 2, kTotals = 3 };
// The list must keep the order of Style, because cells refer to a format by its index here. Only
// the title size differs between callers: 16 for one document, 14 for a list.
std::vector<CellFormat> Styles(double title_size) {
  return {CellFormat{.bold = true, .font_size = title_size}, CellFormat{.bold = true, .fill = kHeaderFill},
          CellFormat{.num_format = kAmountFormat}, CellFormat{.bold = true}};
}

// Rows and columns are zero-based, so (2, 0) is cell A3. A format of -1 leaves the cell unstyled.
void Put(SheetSpec& s, int row, int col, CellValue v, int format = -1) {
  s.cells.push_back(SheetCell{row, col, std::move(v), format});
}

constexpr char kStyleSheet[] =
    "body{font-family:\"Microsoft YaHei\",\"PingFang SC\",Helvetica,Arial,sans-serif;color:#222;margin:24px}"
    "h1{text-align:center;font-size:22px}"
    ".meta{text-align:center;color:#666;font-size:13px}"
    ".info{display:grid;grid-template-columns:1fr 1fr;gap:6px 24px;font-size:13px;margin:16px 0}"
    ".info .label{color:#888;display:inline-block;min-width:84px}"
    "table{width:100%;border-collapse:collapse}"
    "th,td{border:1px solid #ddd;padding:6px 8px}"
    "th{text-align:left;background:#f5f7fa}"
    ".num{text-align:right;font-variant-numeric:tabular-nums}"
    ".summary{display:flex;justify-content:space-between;font-size:13px;margin-top:14px}"
    ".summary .totals{font-weight:600}"
    ".footer{display:flex;justify-content:space-between;font-size:12px;color:#666;margin-top:32px}"
    ".print-bar{position:sticky;top:0;background:#fff;border-bottom:1px solid #eee;padding:8px 0}"
    ".print-bar button{background:#1890ff;color:#fff;border:0;border-radius:4px;padding:6px "
    "16px;cursor:pointer}"
    "@media print{.print-bar{display:none}body{margin:0}}";

}  // namespace

std::string DocTypeTitle(std::string_view doc_type) {
  static const std::pair<std::string_view, std::string_view> kTitles[] = {
      {"CD", "采购订货单"}, {"CR", "采购入库单"}, {"CT", "采购退货单"},     {"SD", "销售订货单"},
      {"SC", "销售出库单"}, {"ST", "销售退货单"}, {"KI", "库存入库调整单"}, {"KO", "库存出库调整单"},
      {"KP", "盘点差异单"}, {"KT", "库存调拨单"}, {"KJ", "库存调价单"},
  };
  // Codes match exactly, case included; an unknown code falls through and serves as its own title.
  for (const auto& [code, title] : kTitles)
    if (code == doc_type) return std::string(title);
  return std::string(doc_type);
}

// Both workbooks and the page take their status text from here, so a new status needs its name
// added only once.
std::string DocStatusName(int status) {
  switch (status) {
    case 0:
      return "草稿";
    case 1:
      return "已保存";
    case 2:
      return "已审核";
    case 9:
      return "已作废";
    default:
      return "未知";
  }
}

std::string DocListTitle(std::string_view doc_type) {
  return doc_type.empty() ? std::string("单据列表") : DocTypeTitle(doc_type) + "列表";
}

// Works in one pass over the input, so the ampersands it adds are not escaped again: a<b&c becomes
// a&lt;b&amp;c. Bytes of multi-byte UTF-8 characters never equal one of the five and pass through
// unchanged. Text escaped once must not be passed in again.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string DocumentHtml(const model::DocHeaderWithLines& doc, std::string_view printed_at) {
  const std::string title = HtmlEscape(DocTypeTitle(doc.doc_type));
  std::string h;
  // An estimate to limit reallocations, not a limit; longer texts still grow the string.
  h.reserve(4096 + doc.lines.size() * 256);
  h += "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"UTF-8\"><title>" + title + " " +
       HtmlEscape(doc.doc_no) + "</title><style>" + kStyleSheet + "</style></head><body>";
  h += "<div class=\"print-bar\"><button onclick=\"window.print()\">打印 / 另存 PDF</button></div>";
  h += "<h1>" + title + "</h1>";
  h += "<div class=\"meta\">单据编号：" + HtmlEscape(doc.doc_no) + "&nbsp;&nbsp;状态：" +
       HtmlEscape(DocStatusName(doc.status)) + "</div>";
  // Appends straight to h, so it has to be called while the info block is open. The label goes in
  // as it is and must be a literal; the value is escaped here, so callers pass it raw.
  auto item = [&](const char* label, const std::string& value) {
    h += "<div><span class=\"label\">";
    h += label;
    h += "</span>" + HtmlEscape(value) + "</div>";
  };
  h += "<div class=\"info\">";
  item("单据日期", doc.doc_date);
  item("往来单位", Text(doc.partner_name));
  item("仓库", Text(doc.warehouse_name));
  item("经办人", Text(doc.operator_name));
  // Reference number and remark are left out entirely when null or empty, while the four items
  // above keep their label even without a value.
  if (!Text(doc.ref_doc_no).empty()) item("关联单号", Text(doc.ref_doc_no));
  if (!Text(doc.remark).empty()) item("备注", Text(doc.remark));
  h += "</div><table><thead><tr><th>序号</th><th>商品编码</th><th>商品名称</th><th>规格</th><th>单位</th>"
       "<th class=\"num\">数量</th><th class=\"num\">单价</th><th class=\"num\">金额</th><th>备注</th></tr>"
       "</thead><tbody>";
  // Numbers the rows by their position in doc.lines, starting at 1, so the vector's order is the
  // printed order.
  int seq = 0;
  for (const auto& l : doc.lines) {
    h += "<tr><td>" + std::to_string(++seq) + "</td><td>" + HtmlEscape(Text(l.product_code)) + "</td><td>" +
         HtmlEscape(Text(l.product_name)) + "</td><td>" + HtmlEscape(Text(l.spec)) + "</td><td>" +
         HtmlEscape(Text(l.unit)) + "</td><td class=\"num\">" + Fixed2(l.qty) + "</td><td class=\"num\">" +
         Fixed2(l.price) + "</td><td class=\"num\">" + Fixed2(l.amount) + "</td><td>" +
         HtmlEscape(Text(l.remark)) + "</td></tr>";
  }
  h += "</tbody></table>";
  // Quantity and amount totals are the header's stored figures, not sums of the rows above; only
  // the row count is taken from the lines.
  h += "<div class=\"summary\"><span>合计行数：" + std::to_string(doc.lines.size()) +
       "</span><span class=\"totals\">总数量 " + Fixed2(doc.total_qty) + "&nbsp;&nbsp;总金额 " +
       Fixed2(doc.total_amount) + "</span></div>";
  h += "<div class=\"footer\"><span>制单：" + HtmlEscape(Text(doc.operator_name)) +
       "</span><span>打印时间：" + HtmlEscape(printed_at) + "</span></div>";
  h += "</body></html>";
  return h;
}

core::Result<std::string> DocumentWorkbook(const model::DocHeaderWithLines& doc) {
  SheetSpec s;
  s.formats = Styles(16);
  // The title spans columns 0 to 8, the nine columns of the table. Adding a column means changing
  // this range, the heads and their loop bound, the totals cells and the widths together.
  s.merges.push_back(MergeRange{0, 0, 0, 8, DocTypeTitle(doc.doc_type) + " " + doc.doc_no, kTitle});
  Put(s, 2, 0, std::string("单据日期"));
  Put(s, 2, 1, doc.doc_date);
  Put(s, 2, 2, std::string("状态"));
  Put(s, 2, 3, DocStatusName(doc.status));
  Put(s, 2, 4, std::string("往来单位"));
  Put(s, 2, 5, Text(doc.partner_name));
  Put(s, 3, 0, std::string("仓库"));
  Put(s, 3, 1, Text(doc.warehouse_name));
  Put(s, 3, 2, std::string("经办人"));
  Put(s, 3, 3, Text(doc.operator_name));
  if (!Text(doc.ref_doc_no).empty()) {
    Put(s, 3, 4, std::string("关联单号"));
    Put(s, 3, 5, Text(doc.ref_doc_no));
  }
  const char* heads[] = {"序号", "商品编码", "商品名称", "规格", "单位", "数量", "单价", "金额", "备注"};
  for (int i = 0; i < 9; ++i) Put(s, 5, i, std::string(heads[i]), kHeader);
  int row = 6;
  int64_t seq = 0;
  for (const auto& l : doc.lines) {
    Put(s, row, 0, ++seq);
    Put(s, row, 1, Text(l.product_code));
    Put(s, row, 2, Text(l.product_name));
    Put(s, row, 3, Text(l.spec));
    Put(s, row, 4, Text(l.unit));
    // Left without a format so that a quantity shows its own decimals, such as 2.5, while price
    // and amount get two.
    Put(s, row, 5, l.qty);
    Put(s, row, 6, l.price, kAmount);
    Put(s, row, 7, l.amount, kAmount);
    Put(s, row, 8, Text(l.remark));
    ++row;
  }
  // Lines start at row 6 and one row stays empty before the totals: three lines fill rows 6 to 8,
  // row 9 is blank and the totals land on row 10, which Excel numbers 11.
  const int totals = static_cast<int>(doc.lines.size()) + 7;  // zero-based: row lines + 8
  Put(s, totals, 0, std::string("合计"), kTotals);
  // Empty values still need a format here: BuildWorkbook writes a blank cell only when it has one,
  // and skips it otherwise.
  for (int col : {1, 2, 3, 4, 8}) Put(s, totals, col, std::monostate{}, kTotals);
  Put(s, totals, 5, doc.total_qty, kTotals);
  Put(s, totals, 6, std::monostate{}, kAmount);
  Put(s, totals, 7, doc.total_amount, kAmount);
  s.widths = {6, 14, 24, 14, 8, 10, 12, 14, 18};
  return BuildWorkbook(s);
}

core::Result<std::string> DocumentListWorkbook(const std::vector<model::DocHeader>& headers,
                                               std::string_view list_title) {
  SheetSpec s;
  s.formats = Styles(14);
  s.merges.push_back(MergeRange{
      0, 0, 0, 11, std::string(list_title) + " (导出 " + std::to_string(headers.size()) + " 条)", kTitle});
  const char* heads[] = {"序号",   "单据类型", "单据编号", "日期", "往来单位", "仓库",
                         "经办人", "总数量",   "总金额",   "状态", "备注",     "创建时间"};
  for (int i = 0; i < 12; ++i) Put(s, 2, i, std::string(heads[i]), kHeader);
  int row = 3;
  int64_t seq = 0;
  // The list has no stored total, so both sums are gathered in the row loop, over exactly the
  // headers passed in and whatever their status.
  double sum_qty = 0, sum_amount = 0;
  for (const auto& d : headers) {
    Put(s, row, 0, ++seq);
    Put(s, row, 1, DocTypeTitle(d.doc_type));
    Put(s, row, 2, d.doc_no);
    Put(s, row, 3, d.doc_date);
    Put(s, row, 4, Text(d.partner_name));
    Put(s, row, 5, Text(d.warehouse_name));
    Put(s, row, 6, Text(d.operator_name));
    Put(s, row, 7, d.total_qty, kAmount);
    Put(s, row, 8, d.total_amount, kAmount);
    Put(s, row, 9, DocStatusName(d.status));
    Put(s, row, 10, Text(d.remark));
    // Stored in UTC; the sheet is read by people, in local time like every other time they see.
    Put(s, row, 11, core::UTCStampToLocal(d.created_at));
    sum_qty += d.total_qty;
    sum_amount += d.total_amount;
    ++row;
  }
  // Same layout with data from row 3: two headers fill rows 3 and 4, row 5 stays empty and the
  // totals go to row 6. An empty list puts them on row 4 with zero sums.
  const int totals = static_cast<int>(headers.size()) + 4;  // zero-based: rows + 5
  Put(s, totals, 0, std::string("合计"), kTotals);
  // Columns 0, 7 and 8 are missing because they hold the label and the two sums.
  for (int col : {1, 2, 3, 4, 5, 6, 9, 10, 11}) Put(s, totals, col, std::monostate{}, kTotals);
  Put(s, totals, 7, sum_qty, kAmount);
  Put(s, totals, 8, sum_amount, kAmount);
  s.widths = {6, 14, 18, 12, 22, 14, 12, 10, 14, 10, 20, 20};
  return BuildWorkbook(s);
}

}  // namespace norla::service::excel
