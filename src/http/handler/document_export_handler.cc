/*
 * Exports one document as an HTML page or an xlsx workbook, and a filtered document list as an
 * xlsx workbook. Both handlers read through the document service for the tenant in the context,
 * hand the result to the export builders and send the finished content. The list is gathered page
 * by page up to a fixed limit. A workbook is complete before its headers are set, so a failed
 * build can still be answered as an ordinary error.
 */
#include "http/handler/document_export_handler.h"

#include <optional>
#include <string>
#include <vector>

#include "core/download.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/text.h"
#include "http/handler/masterdata_bind.h"
#include "service/document/document.h"
#include "service/export/document_export.h"

namespace norla::http::handler {

namespace {

constexpr char kXlsxType[] = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
// With pages of 100, a limit of 5000 means at most 50 full pages are read for one workbook.
constexpr size_t kListLimit = 5000;
constexpr int kPageSize = 100;

}  // namespace

void DocumentExportHandler::ExportDocument(Context& c) {
  const int64_t tenant = c.TenantID();
  auto doc = docs_->GetDetail(tenant, c.Param("docNo"));
  if (!doc.ok()) return c.Fail(doc.error());
  // Lower-casing lets "XLSX" through as well. The document is loaded first, so a failed load is
  // reported before an unknown format is.
  const std::string format = core::ToLowerASCII(c.Query("format"));
  if (format.empty() || format == "html") {
    // The page shows the document as it is now, and no-store keeps a browser from showing an
    // earlier copy after a change.
    c.SetHeader("Cache-Control", "no-store");
    c.Data(200, "text/html; charset=utf-8",
           service::excel::DocumentHtml(*doc, core::FormatLocal(clock_.Now(), "%Y-%m-%d %H:%M:%S")));
    return;
  }
  if (format != "xlsx" && format != "excel") {
    return c.Fail(core::Error::New(errcode::ErrBadRequest.code(), "format 仅支持 html | xlsx"));
  }
  auto book = service::excel::DocumentWorkbook(*doc);
  if (!book.ok()) {
    log::Warn("export doc xlsx: write failed", {log::Err(book.error()), {"doc_no", doc->doc_no}});
    return c.Fail(errcode::ErrInternal);
  }
  c.SetHeader(
      core::kContentDisposition,
      core::AttachmentDisposition(service::excel::DocTypeTitle(doc->doc_type) + "_" + doc->doc_no + ".xlsx"));
  c.Data(200, kXlsxType, std::move(book).value());
}

void DocumentExportHandler::ExportDocumentList(Context& c) {
  const int64_t tenant = c.TenantID();
  const std::string doc_type = c.Query("doc_type");
  std::optional<int8_t> status;
  const std::string status_text = c.Query("status");
  // An absent status leaves the filter unset, which differs from status=0. Text that is not an
  // integer is refused here, while the document list reads it as 0.
  if (!status_text.empty()) {
    int64_t v = 0;
    if (!core::ParseInt64(status_text, v)) return c.Fail(core::Error::New(errcode::ErrBadRequest.code(), "status 参数无效"));
    status = static_cast<int8_t>(v);
  }
  // The same types as the page's list asks for, so the workbook holds what the page lists.
  const std::vector<std::string> types = QueryDocTypes(c);

  std::vector<model::DocHeader> headers;
  int64_t total = 0;
  // Stops at the limit or after a page with fewer than kPageSize rows. For 230 documents the pages
  // hold 100, 100 and 30, and the third ends the loop; for exactly 200 a third, empty page is read
  // to learn that there are no more.
  for (int page = 1; headers.size() < kListLimit; ++page) {
    core::PageQuery q;
    q.page = page;
    q.page_size = kPageSize;
    q.keyword = c.Query("keyword");
    auto list = docs_->List(tenant, q, types, status);
    if (!list.ok()) return c.Fail(list.error());
    // The total is taken from the first page only and serves the truncation warning after the
    // loop.
    if (page == 1) total = list->total;
    const size_t got = list->items.size();
    for (auto& h : list->items) {
      // Keeps the limit exact even if the page size is changed to one that does not divide it.
      if (headers.size() >= kListLimit) break;
      headers.push_back(std::move(h));
    }
    if (got < static_cast<size_t>(kPageSize)) break;
  }
  if (total > static_cast<int64_t>(kListLimit)) {
    log::Warn("export doc list: result truncated to limit",
              {{"total", total}, {"limit", kListLimit}, {"tenant", tenant}});
  }
  const std::string title = service::excel::DocListTitle(doc_type);
  auto book = service::excel::DocumentListWorkbook(headers, title);
  if (!book.ok()) {
    log::Warn("export doc list xlsx: build failed", {log::Err(book.error()), {"tenant", tenant}});
    return c.Fail(errcode::ErrInternal);
  }
  c.SetHeader(
      core::kContentDisposition,
      core::AttachmentDisposition(title + "_" + core::FormatLocal(clock_.Now(), "%Y%m%d_%H%M%S") + ".xlsx"));
  c.Data(200, kXlsxType, std::move(book).value());
  log::Info("export doc list: done", {{"tenant", tenant}, {"doc_type", doc_type}, {"count", headers.size()}});
}

}  // namespace norla::http::handler
