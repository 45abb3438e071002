#include "http/handler/transfer_handler.h"

#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/csv.h"
#include "core/download.h"
#include "core/error.h"
#include "core/idgen.h"
#include "core/logger.h"
#include "core/pinyin.h"
#include "core/text.h"
#include "db/db.h"
#include "repo/partner_repo.h"
#include "repo/product_repo.h"
#include "service/masterdata/pinyin_backfill.h"

namespace norla::http::handler {

namespace {

constexpr int kPageSize = 100;
constexpr int kMaxExportPages = 1000;
constexpr int kMaxBackfillRows = 10000;
constexpr char kCsvType[] = "text/csv; charset=utf-8";

const core::Error kErrNoFile = core::Error::New(10001, "未上传文件");
const core::Error kErrTooLarge = core::Error::New(10001, "文件超过 10MB");
const core::Error kErrTooFewRecords = core::Error::New(10001, "CSV 至少需要表头与一行数据");

std::string Money(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

double ParseNumber(const std::string& s) {
  if (s.empty()) return 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0' || v != v) return 0;  // not a number, or NaN
  return v;
}

std::string Col(const core::CsvRow& row, size_t i) {
  return i < row.fields.size() ? core::CsvValue(row.fields[i]) : std::string();
}

core::NullString NullIfEmptyText(const std::string& s) {
  return s.empty() ? core::NullString() : core::NullString(s);
}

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
  auto rows = core::ParseCsv(text);
  if (!rows.ok()) {
    c.Fail(core::Error::New(10001, "CSV 解析失败: " + rows.error().message()));
    return std::nullopt;
  }
  if (rows->size() < 2) {
    c.Fail(kErrTooFewRecords);
    return std::nullopt;
  }
  return std::move(rows).value();
}

struct ImportResult {
  int64_t success = 0;
  int64_t skipped = 0;
  int64_t failed = 0;
  core::Json errors = core::Json::array();

  void Fail(int line, std::string msg) {
    ++failed;
    errors.push_back(core::Json{{"line", line}, {"msg", std::move(msg)}});
  }
  core::Json ToJson() const {
    core::Json j = core::Json::object();
    j["success"] = success;
    j["skipped"] = skipped;
    j["failed"] = failed;
    j["errors"] = errors.empty() ? core::Json(nullptr) : errors;
    return j;
  }
};

std::string LocalStamp(const core::Clock& clock) { return core::FormatLocal(clock.Now(), "%Y%m%d_%H%M%S"); }

// Barcodes travel in one cell, separated by ";".
std::vector<std::string> SplitBarcodes(const std::string& cell) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t start = 0;
  while (start <= cell.size()) {
    size_t end = cell.find(';', start);
    if (end == std::string::npos) end = cell.size();
    std::string code(core::TrimSpace(std::string_view(cell).substr(start, end - start)));
    if (!code.empty() && seen.insert(code).second) out.push_back(std::move(code));
    start = end + 1;
  }
  return out;
}

std::string PartnerKey(const std::string& name, const std::string& type) { return name + "|" + type; }

}  // namespace

BodyLimit ImportBodyLimit() {
  // The file plus its form's boundaries and part headers; the file itself is checked by its real size.
  return BodyLimit{kImportFileLimit + (size_t{64} << 10), 10001, "文件超过 10MB"};
}

// ---- products --------------------------------------------------------------------------------------

void TransferHandler::ExportProducts(Context& c) {
  const int64_t tenant = c.TenantID();
  const std::string keyword = c.Query("keyword");
  repo::Repos repos = repos_;
  PageWriter page = [repos, tenant, keyword](int n, std::string& out) {
    core::PageQuery q;
    q.page = n;
    q.page_size = kPageSize;
    q.keyword = keyword;
    auto list = repos.product->List(tenant, q);
    if (!list.ok()) {
      log::Warn("export products: list failed", {log::Err(list.error()), {"tenant", tenant}});
      return false;
    }
    for (const auto& p : list->items) {
      std::string barcodes;
      auto codes = repos.barcode->ListByProductID(tenant, p.id);
      if (codes.ok()) {
        for (const auto& b : *codes) {
          if (!barcodes.empty()) barcodes.push_back(';');
          barcodes += b.barcode;
        }
      }
      out += core::CsvRecord({p.product_code, p.product_name, p.short_name.valid ? p.short_name.value : "",
                              p.spec.valid ? p.spec.value : "", Money(p.cost_price), Money(p.retail_price),
                              Money(p.member_price), Money(p.wholesale_price), Money(p.min_stock),
                              Money(p.max_stock), p.status == 1 && p.is_active == 1 ? "启用" : "停用",
                              p.created_at, barcodes});
    }
    return !list->items.empty() && static_cast<int64_t>(n) * kPageSize < list->total;
  };
  // The file is read back by imports and other programs: created_at stays the stored UTC stamp, and
  // its column head says so.
  StreamCsv(c, "商品_" + LocalStamp(clock_) + ".csv",
            {"商品编码", "商品名称", "简称", "规格", "成本价", "零售价", "会员价", "批发价", "最低库存",
             "最高库存", "状态", "创建时间(UTC)", "条码"},
            std::move(page), "export products: done", tenant);
}

namespace {

// Rows the product import writes in one transaction: enough that the commit's cost is shared by many,
// few enough that another writer waits a few milliseconds for the writer at most.
constexpr size_t kImportBatch = 250;

struct NewProduct {
  int line = 0;
  model::Product product;
  std::vector<model::Barcode> barcodes;
};

// Each row is created or refused on its own, as if written alone: a row whose write fails (a product
// code the tenant already uses) is undone by itself in its savepoint and counted as failed, and the
// others commit. Should the transaction itself fail, the rows are written again one per transaction.
void WriteImportBatch(const repo::Repos& repos, int64_t tenant, const std::vector<NewProduct>& batch,
                      ImportResult& result, std::unordered_set<std::string>& created) {
  if (batch.empty()) return;
  repo::SyncTracker& tracker = *repos.sync;
  const bool track_in_tx = tracker.Enabled() && tracker.RecordsInTransaction();
  auto create = [&](db::Tx& tx, const NewProduct& n) -> core::Status {
    NORLA_TRY(repos.product->Create(tx, n.product));
    for (const auto& b : n.barcodes) NORLA_TRY(repos.barcode->Create(tx, b));
    return core::Ok();
  };
  auto changes_of = [](const NewProduct& n, std::vector<repo::TrackedChange>& out) {
    out.push_back(repo::ChangeOf("md_product", n.product.id, "INSERT", n.product));
    for (const auto& b : n.barcodes) out.push_back(repo::ChangeOf("md_barcode", b.id, "INSERT", b));
  };

  std::vector<std::optional<std::string>> refused(batch.size());  // the store's reason per refused row
  std::vector<repo::TrackedChange> changes;
  auto st = db::InTx(*repos.db, [&](db::Tx& tx) -> core::Status {
    changes.clear();
    for (size_t k = 0; k < batch.size(); ++k) {
      refused[k].reset();
      NORLA_ASSIGN_OR_RETURN(core::Status row, tx.InSavepoint([&] { return create(tx, batch[k]); }));
      if (!row.ok()) {
        refused[k] = row.error().Text();
        continue;
      }
      if (tracker.Enabled()) changes_of(batch[k], changes);
    }
    if (track_in_tx) NORLA_TRY(tracker.TrackManyIn(tx, tenant, changes));
    return core::Ok();
  });
  if (st.ok()) {
    if (!track_in_tx) repo::TrackCommitted(tracker, tenant, changes);
    for (size_t k = 0; k < batch.size(); ++k) {
      if (refused[k]) {
        result.Fail(batch[k].line, "创建失败: " + *refused[k]);
        continue;
      }
      created.insert(batch[k].product.product_name);
      ++result.success;
    }
    return;
  }
  for (const auto& n : batch) {
    auto one = db::InTx(*repos.db, [&](db::Tx& tx) { return create(tx, n); });
    if (!one.ok()) {
      result.Fail(n.line, "创建失败: " + one.error().Text());
      continue;
    }
    repo::TrackRow(tracker, tenant, "md_product", n.product.id, "INSERT", n.product);
    for (const auto& b : n.barcodes) repo::TrackRow(tracker, tenant, "md_barcode", b.id, "INSERT", b);
    created.insert(n.product.product_name);
    ++result.success;
  }
}

}  // namespace

void TransferHandler::ImportProducts(Context& c) {
  auto rows = ParseUpload(c);
  if (!rows) return;
  const int64_t tenant = c.TenantID();
  const int64_t user = c.UserID();
  const int64_t millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count() %
      1000000;
  ImportResult result;
  std::unordered_set<std::string> created;  // names this import has created
  std::vector<NewProduct> batch;
  std::unordered_set<std::string> batch_names;
  for (size_t i = 1; i < rows->size();) {
    // The names of the next rows are looked up together; a row's check sees every product created
    // before it, those of this import included.
    const size_t end = std::min(rows->size(), i + kImportBatch);
    std::vector<std::string> names;
    for (size_t k = i; k < end; ++k) {
      std::string name = Col((*rows)[k], 1);
      if (!name.empty()) names.push_back(std::move(name));
    }
    auto existing = repos_.product->ExistingNames(tenant, names);
    const std::unordered_set<std::string> taken =
        existing.ok() ? std::unordered_set<std::string>(existing->begin(), existing->end())
                      : std::unordered_set<std::string>();
    for (; i < end; ++i) {
      const core::CsvRow& row = (*rows)[i];
      const std::string name = Col(row, 1);
      if (name.empty()) continue;
      if (!existing.ok()) {
        result.Fail(row.line, "查询失败: " + existing.error().Text());
        continue;
      }
      if (taken.count(name) || created.count(name)) {
        ++result.skipped;
        continue;
      }
      // A second row of a name still being written waits for the first's outcome.
      if (batch_names.count(name)) break;
      std::string code = Col(row, 0);
      if (code.empty()) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "SP%lld%03zu", static_cast<long long>(millis), i - 1);
        code = buf;
      }
      NewProduct& n = batch.emplace_back();
      n.line = row.line;
      model::Product& p = n.product;
      p.id = core::MustNextID();
      p.tenant_id = tenant;
      p.product_code = code;
      p.product_name = name;
      p.short_name = NullIfEmptyText(Col(row, 2));
      p.spec = NullIfEmptyText(Col(row, 3));
      p.cost_price = ParseNumber(Col(row, 4));
      p.retail_price = ParseNumber(Col(row, 5));
      p.member_price = ParseNumber(Col(row, 6));
      p.wholesale_price = ParseNumber(Col(row, 7));
      p.min_stock = ParseNumber(Col(row, 8));
      p.max_stock = ParseNumber(Col(row, 9));
      p.pinyin_name = core::NullString(core::Initials(name));
      p.status = 1;
      p.is_active = 1;
      p.created_by = core::NullInt64(user);
      p.updated_by = core::NullInt64(user);
      // Column 13 carries the barcodes of an export, so a product keeps them through a round trip.
      for (auto& text : SplitBarcodes(Col(row, 12))) {
        model::Barcode& b = n.barcodes.emplace_back();
        b.id = core::MustNextID();
        b.tenant_id = tenant;
        b.product_id = p.id;
        b.barcode = std::move(text);
      }
      batch_names.insert(name);
    }
    WriteImportBatch(repos_, tenant, batch, result, created);
    batch.clear();
    batch_names.clear();
  }
  log::Info("import products: done", {{"tenant", tenant},
                                      {"success", result.success},
                                      {"skipped", result.skipped},
                                      {"failed", result.failed}});
  c.OK(result.ToJson());
}

void TransferHandler::BackfillPinyin(Context& c) {
  const int64_t tenant = c.TenantID();
  std::vector<model::Product> products;
  for (int n = 1; static_cast<int>(products.size()) < kMaxBackfillRows; ++n) {
    core::PageQuery q;
    q.page = n;
    q.page_size = kPageSize;
    auto list = repos_.product->List(tenant, q);
    if (!list.ok()) return c.Fail(list.error());
    for (auto& p : list->items) products.push_back(std::move(p));
    if (list->items.empty() || static_cast<int64_t>(n) * kPageSize >= list->total) break;
  }
  int64_t products_updated = 0, partners_updated = 0;
  for (const auto& p : products) {
    const std::string initials = core::Initials(p.product_name);
    if (initials.empty() || (p.pinyin_name.valid && p.pinyin_name.value == initials)) continue;
    auto changed = service::masterdata::SetProductPinyin(*repos_.db, tenant, p.id, initials);
    if (!changed.ok()) {
      log::Warn("backfill: product pinyin update failed", {log::Err(changed.error()), {"product_id", p.id}});
      continue;
    }
    if (!*changed) continue;
    ++products_updated;
    // The row as it is now, so the change log never carries fields another writer has since changed.
    auto now = repos_.product->GetByID(tenant, p.id);
    if (now.ok()) repo::TrackRow(*repos_.sync, tenant, "md_product", p.id, "UPDATE", *now);
  }

  std::vector<model::Partner> partners;
  for (int n = 1; static_cast<int>(partners.size()) < kMaxBackfillRows; ++n) {
    core::PageQuery q;
    q.page = n;
    q.page_size = kPageSize;
    auto list = repos_.partner->List(tenant, q);
    if (!list.ok()) {
      log::Warn("backfill: list partners failed", {log::Err(list.error())});
      partners.clear();
      break;
    }
    for (auto& p : list->items) partners.push_back(std::move(p));
    if (list->items.empty() || static_cast<int64_t>(n) * kPageSize >= list->total) break;
  }
  for (const auto& p : partners) {
    const std::string initials = core::Initials(p.partner_name);
    if (initials.empty() || (p.pinyin_name.valid && p.pinyin_name.value == initials)) continue;
    auto changed = service::masterdata::SetPartnerPinyin(*repos_.db, tenant, p.id, initials);
    if (!changed.ok()) {
      log::Warn("backfill: partner pinyin update failed", {log::Err(changed.error()), {"partner_id", p.id}});
      continue;
    }
    if (!*changed) continue;
    ++partners_updated;
    auto now = repos_.partner->GetByID(tenant, p.id);
    if (now.ok()) repo::TrackRow(*repos_.sync, tenant, "md_partner", p.id, "UPDATE", *now);
  }
  core::Json data = core::Json::object();
  data["products_updated"] = products_updated;
  data["partners_updated"] = partners_updated;
  c.OK(data);
}

// ---- partners --------------------------------------------------------------------------------------

void TransferHandler::ExportPartners(Context& c) {
  const int64_t tenant = c.TenantID();
  const std::string keyword = c.Query("keyword");
  const std::string type = c.Query("partner_type");
  repo::Repos repos = repos_;
  PageWriter page = [repos, tenant, keyword, type](int n, std::string& out) {
    core::PageQuery q;
    q.page = n;
    q.page_size = kPageSize;
    q.keyword = keyword;
    auto list = repos.partner->List(tenant, q);
    if (!list.ok()) {
      log::Warn("export partners: list failed", {log::Err(list.error()), {"tenant", tenant}});
      return false;
    }
    auto text = [](const core::NullString& s) { return s.valid ? s.value : std::string(); };
    for (const auto& p : list->items) {
      if (!type.empty() && p.partner_type != type) continue;
      out += core::CsvRecord({p.partner_name, text(p.short_name), p.partner_type, text(p.category_name),
                              text(p.credit_code), text(p.default_address), text(p.default_phone),
                              text(p.default_contact), p.is_active == 1 ? "启用" : "停用", p.created_at});
    }
    return !list->items.empty() && static_cast<int64_t>(n) * kPageSize < list->total;
  };
  StreamCsv(
      c, "往来单位_" + LocalStamp(clock_) + ".csv",
      {"名称", "简称", "类型", "分类", "信用代码", "默认地址", "默认电话", "默认联系人", "状态", "创建时间(UTC)"},
      std::move(page), "export partners: done", tenant);
}

void TransferHandler::ImportPartners(Context& c) {
  auto rows = ParseUpload(c);
  if (!rows) return;
  const int64_t tenant = c.TenantID();
  const int64_t user = c.UserID();

  std::set<std::string> keys;
  for (int n = 1; n <= 100; ++n) {
    core::PageQuery q;
    q.page = n;
    q.page_size = kPageSize;
    auto list = repos_.partner->List(tenant, q);
    if (!list.ok()) break;
    for (const auto& p : list->items) keys.insert(PartnerKey(p.partner_name, p.partner_type));
    if (list->items.empty() || static_cast<int64_t>(n) * kPageSize >= list->total) break;
  }

  ImportResult result;
  for (size_t i = 1; i < rows->size(); ++i) {
    const core::CsvRow& row = (*rows)[i];
    const std::string name = Col(row, 0);
    if (name.empty()) continue;
    std::string type = Col(row, 2);
    // "both" is a type of its own: a supplier-and-customer survives export and re-import.
    if (type != "supplier" && type != "customer" && type != "both") type = "customer";
    const std::string key = PartnerKey(name, type);
    if (keys.count(key)) {
      ++result.skipped;
      continue;
    }
    model::Partner p;
    p.id = core::MustNextID();
    p.tenant_id = tenant;
    p.partner_name = name;
    p.short_name = NullIfEmptyText(Col(row, 1));
    p.partner_type = type;
    p.category_name = NullIfEmptyText(Col(row, 3));
    p.credit_code = NullIfEmptyText(Col(row, 4));
    p.default_address = NullIfEmptyText(Col(row, 5));
    p.default_phone = NullIfEmptyText(Col(row, 6));
    p.default_contact = NullIfEmptyText(Col(row, 7));
    p.pinyin_name = core::NullString(core::Initials(name));
    p.is_active = 1;
    p.created_by = core::NullInt64(user);
    p.updated_by = core::NullInt64(user);
    auto st = repos_.partner->Create(p);
    if (!st.ok()) {
      result.Fail(row.line, "创建失败: " + st.error().Text());
      continue;
    }
    repo::TrackRow(*repos_.sync, tenant, "md_partner", p.id, "INSERT", p);
    keys.insert(key);
    ++result.success;
  }
  log::Info("import partners: done", {{"tenant", tenant},
                                      {"success", result.success},
                                      {"skipped", result.skipped},
                                      {"failed", result.failed}});
  c.OK(result.ToJson());
}

}  // namespace norla::http::handler
