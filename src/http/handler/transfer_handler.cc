#include "http/handler/transfer_handler.h"

#include <httplib.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/csv.h"
#include "core/download.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/text.h"
#include "service/masterdata/transfer.h"

namespace norla::http::handler {

using service::masterdata::ImportResult;
using service::masterdata::TransferService;

namespace {

constexpr int kMaxExportPages = 1000;
constexpr char kCsvType[] = "text/csv; charset=utf-8";

const core::Error kErrNoFile = core::Error::New(errcode::ErrBadRequest.code(), "未上传文件");
const core::Error kErrTooLarge = core::Error::New(errcode::ErrBadRequest.code(), "文件超过 10MB");
const core::Error kErrTooFewRecords =
    core::Error::New(errcode::ErrBadRequest.code(), "CSV 至少需要表头与一行数据");

// Streams a CSV download: the BOM and header first, then `page(n, out)` for n = 1, 2, ... until it
// answers false. Each page is flushed to the client as one chunk; the context is gone by then, so the
// page function owns everything it reads.
using PageWriter = std::function<bool(int page, std::string& out)>;

void StreamCsv(Context& c, const std::string& file_name, std::vector<std::string> header, PageWriter page,
               std::string done_log, int64_t tenant) {
  c.SetHeader(core::kContentDisposition, core::AttachmentDisposition(file_name));
  httplib::Response& res = c.raw_response();
  res.status = 200;
  struct State {
    int page = 0;
    bool started = false;
  };
  auto state = std::make_shared<State>();
  res.set_chunked_content_provider(
      kCsvType, [state, header = std::move(header), page = std::move(page), done_log = std::move(done_log),
                 tenant](size_t, httplib::DataSink& sink) {
        std::string out;
        if (!state->started) {
          state->started = true;
          out = std::string(core::kUTF8BOM) + core::CsvRecord(header);
          return sink.write(out.data(), out.size());
        }
        bool more = state->page < kMaxExportPages && page(++state->page, out);
        if (!out.empty() && !sink.write(out.data(), out.size())) return false;
        if (!more) {
          log::Info(done_log, {{"tenant", tenant}});
          sink.done();
        }
        return true;
      });
}

// The uploaded file of the form field "file", or the refusal already answered.
std::optional<std::string> ReadUpload(Context& c) {
  auto f = c.File("file");
  if (!f) {
    c.Fail(kErrNoFile);
    return std::nullopt;
  }
  std::string data;
  if (f->path.empty()) {
    data.assign(f->content);
  } else {
    std::ifstream in(std::string(f->path), std::ios::binary);
    if (!in) {
      c.Fail(errcode::ErrInternal);
      return std::nullopt;
    }
    // Read one byte past the limit at most: the real size decides, not what the form declared.
    data.resize(kImportFileLimit + 1);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (in.bad()) {
      c.Fail(errcode::ErrInternal);
      return std::nullopt;
    }
    data.resize(static_cast<size_t>(in.gcount()));
  }
  if (data.size() > kImportFileLimit) {
    c.Fail(kErrTooLarge);
    return std::nullopt;
  }
  return data;
}

// The records of an import file, or the refusal already answered.
std::optional<std::vector<core::CsvRow>> ParseUpload(Context& c) {
  auto data = ReadUpload(c);
  if (!data) return std::nullopt;
  std::string_view text(*data);
  if (text.size() > 2 && text.starts_with(core::kUTF8BOM)) text.remove_prefix(3);
  // A file saved in a local code page (GBK, as spreadsheets on Chinese systems save CSV) is refused
  // whole: taken row by row its names would be stored as bytes no page can show.
  if (const size_t bad = core::InvalidUTF8Offset(text); bad != std::string_view::npos) {
    c.Fail(core::Error::New(errcode::ErrBadRequest.code(),
                            "文件不是 UTF-8 编码（第 " + std::to_string(core::LineOfOffset(text, bad)) +
                                " 行），请将文件另存为 UTF-8 格式的 CSV 后重新导入"));
    return std::nullopt;
  }
  auto rows = core::ParseCsv(text);
  if (!rows.ok()) {
    c.Fail(core::Error::New(errcode::ErrBadRequest.code(), "CSV 解析失败: " + rows.error().message()));
    return std::nullopt;
  }
  if (rows->size() < 2) {
    c.Fail(kErrTooFewRecords);
    return std::nullopt;
  }
  return std::move(rows).value();
}

std::string LocalStamp(const core::Clock& clock) { return core::FormatLocal(clock.Now(), "%Y%m%d_%H%M%S"); }

}  // namespace

BodyLimit ImportBodyLimit() {
  // The file plus its form's boundaries and part headers; the file itself is checked by its real size.
  return BodyLimit{kImportFileLimit + (size_t{64} << 10), errcode::kBadRequest, "文件超过 10MB"};
}

// ---- products --------------------------------------------------------------------------------------

void TransferHandler::ExportProducts(Context& c) {
  const int64_t tenant = c.TenantID();
  PageWriter page = [svc = svc_, tenant, keyword = c.Query("keyword")](int n, std::string& out) {
    return svc->ExportProductsPage(tenant, keyword, n, out);
  };
  StreamCsv(c, "商品_" + LocalStamp(svc_->clock()) + ".csv", TransferService::ProductColumns(),
            std::move(page), "export products: done", tenant);
}

void TransferHandler::ImportProducts(Context& c) {
  auto rows = ParseUpload(c);
  if (!rows) return;
  const int64_t tenant = c.TenantID();
  ImportResult result = svc_->ImportProducts(tenant, c.UserID(), *rows);
  log::Info("import products: done", {{"tenant", tenant},
                                      {"success", result.success},
                                      {"skipped", result.skipped},
                                      {"failed", result.failed}});
  c.OK(result.ToJson());
}

void TransferHandler::BackfillPinyin(Context& c) {
  auto done = svc_->BackfillPinyin(c.TenantID());
  if (!done.ok()) return c.Fail(done.error());
  core::Json data = core::Json::object();
  data["products_updated"] = done->products_updated;
  data["partners_updated"] = done->partners_updated;
  c.OK(data);
}

// ---- partners --------------------------------------------------------------------------------------

void TransferHandler::ExportPartners(Context& c) {
  const int64_t tenant = c.TenantID();
  PageWriter page = [svc = svc_, tenant, keyword = c.Query("keyword"), type = c.Query("partner_type")](
                        int n, std::string& out) {
    return svc->ExportPartnersPage(tenant, keyword, type, n, out);
  };
  StreamCsv(c, "往来单位_" + LocalStamp(svc_->clock()) + ".csv", TransferService::PartnerColumns(),
            std::move(page), "export partners: done", tenant);
}

void TransferHandler::ImportPartners(Context& c) {
  auto rows = ParseUpload(c);
  if (!rows) return;
  const int64_t tenant = c.TenantID();
  ImportResult result = svc_->ImportPartners(tenant, c.UserID(), *rows);
  log::Info("import partners: done", {{"tenant", tenant},
                                      {"success", result.success},
                                      {"skipped", result.skipped},
                                      {"failed", result.failed}});
  c.OK(result.ToJson());
}

}  // namespace norla::http::handler
