#include "service/masterdata/transfer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/error.h"
#include "core/idgen.h"
#include "core/logger.h"
#include "core/pinyin.h"
#include "core/text.h"
#include "db/columns.h"
#include "db/db.h"
#include "repo/partner_repo.h"
#include "repo/product_repo.h"
#include "repo/repos.h"
#include "repo/sync_tracker.h"
#include "service/masterdata/pinyin_backfill.h"
#include "service/masterdata/rows.h"

namespace norla::service::masterdata {

namespace {

constexpr int kPageSize = 100;
constexpr int kMaxBackfillRows = 10000;

std::string Money(double v) {
  // A number that is not finite (kept by an earlier version) leaves its cell empty: read back as 0.
  if (!std::isfinite(v)) return std::string();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// A number cell: empty reads as 0; anything else must be a decimal number as a whole (an optional sign,
// digits with an optional point, an optional exponent). What a spreadsheet writes around a figure
// (thousands separators, currency signs and units, per cents, brackets for a negative, full-width
// digits) is refused rather than read as 0 or as the digits before it, as are "inf", "nan" and
// hexadecimal, which the C reader would take.
enum class CellNumber { kNumber, kNotANumber, kOutOfRange };

CellNumber ParseNumber(std::string_view s, double& out) {
  out = 0;
  if (s.empty()) return CellNumber::kNumber;
  auto digits = [&](size_t& i) {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  size_t mantissa = digits(i);
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits(i);
  }
  if (mantissa == 0) return CellNumber::kNotANumber;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits(i) == 0) return CellNumber::kNotANumber;
  }
  if (i != s.size()) return CellNumber::kNotANumber;
  out = std::strtod(std::string(s).c_str(), nullptr);
  // Too large a number (1e400 reads as infinity) may not be stored.
  if (!core::NumberInBounds(out)) return CellNumber::kOutOfRange;
  return CellNumber::kNumber;
}

std::string Col(const core::CsvRow& row, size_t i) {
  return i < row.fields.size() ? core::CsvValue(row.fields[i]) : std::string();
}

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

// The cells of an imported row that become stored values, held to the same bounds as the record a
// request body would make of them. A refusal names the cell by its column head.
struct CsvCell {
  size_t col;
  std::string_view column;  // "table.column" the text is stored in; empty for a number
};

// The row's cells by column, its number cells read (texts, empty cells and the cells not named read as
// 0), or the row's refusal.
core::Result<std::vector<double>> CheckCells(const core::CsvRow& row, const std::vector<std::string>& heads,
                                             std::initializer_list<CsvCell> cells) {
  std::vector<double> numbers(heads.size(), 0.0);
  for (const CsvCell& cell : cells) {
    const std::string value = Col(row, cell.col);
    const std::string& head = heads[cell.col];
    std::optional<std::string> problem;
    if (cell.column.empty()) {
      switch (ParseNumber(value, numbers[cell.col])) {
        case CellNumber::kNumber:
          break;
        case CellNumber::kNotANumber:
          problem = head + " 不是数字: " + core::Excerpt(value);
          break;
        case CellNumber::kOutOfRange:
          problem = core::OutOfRangeText(head);
          break;
      }
    } else {
      const size_t dot = cell.column.find('.');
      const std::string_view table = cell.column.substr(0, dot), column = cell.column.substr(dot + 1);
      // The barcode cell holds several codes, each stored in a row of its own.
      const std::vector<std::string> texts =
          column == "barcode" ? SplitBarcodes(value) : std::vector<std::string>{value};
      for (const std::string& text : texts) {
        if (!problem) problem = db::TextProblem(text, table, column, head);
      }
    }
    if (problem) return core::Error::New(errcode::kBadRequest, *problem);
  }
  return numbers;
}

std::string PartnerKey(const std::string& name, const std::string& type) { return name + "|" + type; }

// Rows the product import writes in one transaction: enough that the commit's cost is shared by many,
// few enough that another writer waits a few milliseconds for the writer at most.
constexpr size_t kImportBatch = 250;

struct ImportedProduct {
  int line = 0;
  model::Product product;
  std::vector<model::Barcode> barcodes;
};

// Each row is created or refused on its own, as if written alone: a row whose write fails (a product
// code the tenant already uses) is undone by itself in its savepoint and counted as failed, and the
// others commit. Should the transaction itself fail, the rows are written again one per transaction.
void WriteImportBatch(const repo::Repos& repos, int64_t tenant, const std::vector<ImportedProduct>& batch,
                      ImportResult& result, std::unordered_set<std::string>& created) {
  if (batch.empty()) return;
  repo::SyncTracker& tracker = *repos.sync;
  const bool track_in_tx = tracker.Enabled() && tracker.RecordsInTransaction();
  auto create = [&](db::Tx& tx, const ImportedProduct& n) -> core::Status {
    NORLA_TRY(repos.product->Create(tx, n.product));
    for (const auto& b : n.barcodes) NORLA_TRY(repos.barcode->Create(tx, b));
    return core::Ok();
  };
  auto changes_of = [](const ImportedProduct& n, std::vector<repo::TrackedChange>& out) {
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
        refused[k] = core::SystemWords(row.error());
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
      result.Fail(n.line, "创建失败: " + core::SystemWords(one.error()));
      continue;
    }
    repo::TrackRow(tracker, tenant, "md_product", n.product.id, "INSERT", n.product);
    for (const auto& b : n.barcodes) repo::TrackRow(tracker, tenant, "md_barcode", b.id, "INSERT", b);
    created.insert(n.product.product_name);
    ++result.success;
  }
}

}  // namespace

void ImportResult::Fail(int line, std::string msg) {
  ++failed;
  errors.push_back(core::Json{{"line", line}, {"msg", std::move(msg)}});
}

core::Json ImportResult::ToJson() const {
  core::Json j = core::Json::object();
  j["success"] = success;
  j["skipped"] = skipped;
  j["failed"] = failed;
  j["errors"] = errors.empty() ? core::Json(nullptr) : errors;
  return j;
}

TransferService::TransferService(const repo::Repos& repos, const core::Clock& clock)
    : repos_(std::make_shared<const repo::Repos>(repos)), clock_(clock) {}

// ---- products --------------------------------------------------------------------------------------

std::vector<std::string> TransferService::ProductColumns() {
  // created_at stays the stored UTC stamp, and its column head says so: the file is read back by
  // imports and other programs.
  return {"商品编码", "商品名称", "简称",     "规格", "成本价",        "零售价", "会员价",
          "批发价",   "最低库存", "最高库存", "状态", "创建时间(UTC)", "条码"};
}

bool TransferService::ExportProductsPage(int64_t tenant, const std::string& keyword, int n,
                                         std::string& out) const {
  core::PageQuery q;
  q.page = n;
  q.page_size = kPageSize;
  q.keyword = keyword;
  auto list = repos_->product->List(tenant, q);
  if (!list.ok()) {
    log::Warn("export products: list failed", {log::Err(list.error()), {"tenant", tenant}});
    return false;
  }
  for (const auto& p : list->items) {
    std::string barcodes;
    auto codes = repos_->barcode->ListByProductID(tenant, p.id);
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
}

ImportResult TransferService::ImportProducts(int64_t tenant, int64_t user,
                                             const std::vector<core::CsvRow>& rows) {
  const int64_t millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count() %
      1000000;
  ImportResult result;
  const std::vector<std::string> heads = ProductColumns();
  std::unordered_set<std::string> created;  // names this import has created
  std::vector<ImportedProduct> batch;
  std::unordered_set<std::string> batch_names;
  for (size_t i = 1; i < rows.size();) {
    // The names of the next rows are looked up together; a row's check sees every product created
    // before it, those of this import included.
    const size_t end = std::min(rows.size(), i + kImportBatch);
    std::vector<std::string> names;
    for (size_t k = i; k < end; ++k) {
      std::string name = Col(rows[k], 1);
      if (!name.empty()) names.push_back(std::move(name));
    }
    auto existing = repos_->product->ExistingNames(tenant, names);
    const std::unordered_set<std::string> taken =
        existing.ok() ? std::unordered_set<std::string>(existing->begin(), existing->end())
                      : std::unordered_set<std::string>();
    for (; i < end; ++i) {
      const core::CsvRow& row = rows[i];
      const std::string name = Col(row, 1);
      if (name.empty()) continue;
      if (!existing.ok()) {
        result.Fail(row.line, "查询失败: " + core::SystemWords(existing.error()));
        continue;
      }
      if (taken.count(name) || created.count(name)) {
        ++result.skipped;
        continue;
      }
      // A second row of a name still being written waits for the first's outcome.
      if (batch_names.count(name)) break;
      auto numbers = CheckCells(row, heads,
                                {{0, "md_product.product_code"},
                                 {1, "md_product.product_name"},
                                 {2, "md_product.short_name"},
                                 {3, "md_product.spec"},
                                 {4, {}},
                                 {5, {}},
                                 {6, {}},
                                 {7, {}},
                                 {8, {}},
                                 {9, {}},
                                 {12, "md_barcode.barcode"}});
      if (!numbers.ok()) {
        result.Fail(row.line, numbers.error().message());
        continue;
      }
      std::string code = Col(row, 0);
      if (code.empty()) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "SP%lld%03zu", static_cast<long long>(millis), i - 1);
        code = buf;
      }
      ImportedProduct& n = batch.emplace_back();
      n.line = row.line;
      model::Product& p = n.product;
      p.id = core::MustNextID();
      p.tenant_id = tenant;
      p.product_code = code;
      p.product_name = name;
      p.short_name = NullIfEmpty(Col(row, 2));
      p.spec = NullIfEmpty(Col(row, 3));
      p.cost_price = (*numbers)[4];
      p.retail_price = (*numbers)[5];
      p.member_price = (*numbers)[6];
      p.wholesale_price = (*numbers)[7];
      p.min_stock = (*numbers)[8];
      p.max_stock = (*numbers)[9];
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
    WriteImportBatch(*repos_, tenant, batch, result, created);
    batch.clear();
    batch_names.clear();
  }
  return result;
}

core::Result<PinyinBackfillResult> TransferService::BackfillPinyin(int64_t tenant) {
  std::vector<model::Product> products;
  for (int n = 1; static_cast<int>(products.size()) < kMaxBackfillRows; ++n) {
    core::PageQuery q;
    q.page = n;
    q.page_size = kPageSize;
    auto list = repos_->product->List(tenant, q);
    if (!list.ok()) return list.error();
    for (auto& p : list->items) products.push_back(std::move(p));
    if (list->items.empty() || static_cast<int64_t>(n) * kPageSize >= list->total) break;
  }
  PinyinBackfillResult out;
  for (const auto& p : products) {
    const std::string initials = core::Initials(p.product_name);
    if (initials.empty() || (p.pinyin_name.valid && p.pinyin_name.value == initials)) continue;
    auto changed = SetProductPinyin(*repos_->db, tenant, p.id, initials);
    if (!changed.ok()) {
      log::Warn("backfill: product pinyin update failed", {log::Err(changed.error()), {"product_id", p.id}});
      continue;
    }
    if (!*changed) continue;
    ++out.products_updated;
    // The row as it is now, so the change log never carries fields another writer has since changed.
    auto now = repos_->product->GetByID(tenant, p.id);
    if (now.ok()) repo::TrackRow(*repos_->sync, tenant, "md_product", p.id, "UPDATE", *now);
  }

  std::vector<model::Partner> partners;
  for (int n = 1; static_cast<int>(partners.size()) < kMaxBackfillRows; ++n) {
    core::PageQuery q;
    q.page = n;
    q.page_size = kPageSize;
    auto list = repos_->partner->List(tenant, q);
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
    auto changed = SetPartnerPinyin(*repos_->db, tenant, p.id, initials);
    if (!changed.ok()) {
      log::Warn("backfill: partner pinyin update failed", {log::Err(changed.error()), {"partner_id", p.id}});
      continue;
    }
    if (!*changed) continue;
    ++out.partners_updated;
    auto now = repos_->partner->GetByID(tenant, p.id);
    if (now.ok()) repo::TrackRow(*repos_->sync, tenant, "md_partner", p.id, "UPDATE", *now);
  }
  return out;
}

// ---- partners --------------------------------------------------------------------------------------

std::vector<std::string> TransferService::PartnerColumns() {
  return {"名称",     "简称",     "类型",       "分类", "信用代码",
          "默认地址", "默认电话", "默认联系人", "状态", "创建时间(UTC)"};
}

bool TransferService::ExportPartnersPage(int64_t tenant, const std::string& keyword, const std::string& type,
                                         int n, std::string& out) const {
  core::PageQuery q;
  q.page = n;
  q.page_size = kPageSize;
  q.keyword = keyword;
  auto list = repos_->partner->List(tenant, q);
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
}

ImportResult TransferService::ImportPartners(int64_t tenant, int64_t user,
                                             const std::vector<core::CsvRow>& rows) {
  std::set<std::string> keys;
  for (int n = 1; n <= 100; ++n) {
    core::PageQuery q;
    q.page = n;
    q.page_size = kPageSize;
    auto list = repos_->partner->List(tenant, q);
    if (!list.ok()) break;
    for (const auto& p : list->items) keys.insert(PartnerKey(p.partner_name, p.partner_type));
    if (list->items.empty() || static_cast<int64_t>(n) * kPageSize >= list->total) break;
  }

  ImportResult result;
  const std::vector<std::string> heads = PartnerColumns();
  for (size_t i = 1; i < rows.size(); ++i) {
    const core::CsvRow& row = rows[i];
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
    auto checked = CheckCells(row, heads,
                              {{0, "md_partner.partner_name"},
                               {1, "md_partner.short_name"},
                               {3, "md_partner.category_name"},
                               {4, "md_partner.credit_code"},
                               {5, "md_partner.default_address"},
                               {6, "md_partner.default_phone"},
                               {7, "md_partner.default_contact"}});
    if (!checked.ok()) {
      result.Fail(row.line, checked.error().message());
      continue;
    }
    model::Partner p;
    p.id = core::MustNextID();
    p.tenant_id = tenant;
    p.partner_name = name;
    p.short_name = NullIfEmpty(Col(row, 1));
    p.partner_type = type;
    p.category_name = NullIfEmpty(Col(row, 3));
    p.credit_code = NullIfEmpty(Col(row, 4));
    p.default_address = NullIfEmpty(Col(row, 5));
    p.default_phone = NullIfEmpty(Col(row, 6));
    p.default_contact = NullIfEmpty(Col(row, 7));
    p.pinyin_name = core::NullString(core::Initials(name));
    p.is_active = 1;
    p.created_by = core::NullInt64(user);
    p.updated_by = core::NullInt64(user);
    auto st = repos_->partner->Create(p);
    if (!st.ok()) {
      result.Fail(row.line, "创建失败: " + core::SystemWords(st.error()));
      continue;
    }
    repo::TrackRow(*repos_->sync, tenant, "md_partner", p.id, "INSERT", p);
    keys.insert(key);
    ++result.success;
  }
  return result;
}

}  // namespace norla::service::masterdata
