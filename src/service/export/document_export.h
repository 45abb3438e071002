#pragma once

// Business documents as files: one document as a printable HTML page or a workbook, a list of
// document headers as a workbook. Pure builders over records already read.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "model/document.h"

namespace norla::service::excel {

// The title of a document type ("CD" -> "采购订货单"); a type not in the table is its code.
std::string DocTypeTitle(std::string_view doc_type);
// The name of a status (0 "草稿", 1 "已保存", 2 "已审核", 9 "已作废", else "未知").
std::string DocStatusName(int status);
// The list's title: the type's title + "列表", or "单据列表" without a type.
std::string DocListTitle(std::string_view doc_type);

// Escapes & ' < > " for HTML text and attributes.
std::string HtmlEscape(std::string_view s);

// The printable page; `printed_at` is the local time shown in the footer.
std::string DocumentHtml(const model::DocHeaderWithLines& doc, std::string_view printed_at);
core::Result<std::string> DocumentWorkbook(const model::DocHeaderWithLines& doc);
core::Result<std::string> DocumentListWorkbook(const std::vector<model::DocHeader>& headers,
                                               std::string_view list_title);

}  // namespace norla::service::excel
