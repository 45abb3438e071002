#include "service/inventory/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/idgen.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/numbers.h"
#include "db/db.h"
#include "model/document.h"
#include "model/stock.h"
#include "repo/document_repo.h"
#include "repo/stock_repo.h"
#include "repo/sync_tracker.h"
#include "service/inventory/stock_value.h"

namespace norla::service::inventory {

using core::Error;
using core::Result;
using core::Status;
using model::DocHeader;
using model::DocLine;
using model::InvStockLog;

// One held-back change-tracking call: a ledger row written (INSERT with its row), a stock row
// changed (UPDATE without one), or a line whose cost the audit recorded (UPDATE with the line).
struct Engine::PendingTrack {
  const char* table;
  int64_t id;
  const char* op;
  std::optional<InvStockLog> log;
  std::optional<DocLine> line{};
};

namespace {

const Error kBusy = Error::New(errcode::ErrBadRequest.code(), "单据正在处理中，请稍后重试");
const Error kStatusChanged = Error::New(errcode::ErrBadRequest.code(), "单据状态已变更，请刷新后重试");
const Error kAuditNotSaved = Error::New(errcode::ErrBadRequest.code(), "只能审核已保存的单据");
const Error kNoWarehouse = Error::New(errcode::ErrBadRequest.code(), "单据未指定仓库");
const Error kNoTargetWarehouse = Error::New(errcode::ErrBadRequest.code(), "调拨单未指定目标仓库");
const Error kVoidNotAudited = Error::New(errcode::ErrBadRequest.code(), "只能作废已审核的单据");
const Error kUnauditNotAudited = Error::New(errcode::ErrBadRequest.code(), "只能反审核已审核的单据");

constexpr std::string_view kNegativeStockKey = "sales.disallow_negative_stock";

struct TypeInfo {
  std::string_view type;
  int direction;
  // Valued at the warehouse's moving average rather than at the line's cost: goods that leave (what
  // they cost the warehouse, whatever the line was sent with) and goods a customer brings back (at what
  // the warehouse holds them at). Goods bought and stock found come in at the line's cost.
  bool at_average;
};
// CD, SD, KP and KJ carry no stock effect; types not listed have none either.
constexpr TypeInfo kTypes[] = {
    {"CD", 0, false}, {"CR", 1, false}, {"CT", -1, true}, {"SD", 0, false}, {"SC", -1, true}, {"ST", 1, true},
    {"KI", 1, false}, {"KO", -1, true}, {"KP", 0, false}, {"KT", -1, true}, {"KJ", 0, false},
};

bool ValuedAtAverage(std::string_view doc_type) {
  for (const auto& t : kTypes)
    if (t.type == doc_type) return t.at_average;
  return false;
}

// The part of a stock row the engine works with.
using StockRef = HeldStock;

// What the audit works with of a document's header and of each line: the statements are the
// repository's, but only these columns are read out of each row.
struct AuditedHeader {
  int64_t id = 0;
  std::string doc_type{};
  core::NullInt64 partner_id{};
  core::NullInt64 warehouse_id{};
  core::NullInt64 target_warehouse_id{};
  double total_amount = 0;
  int8_t status = 0;
};
NORLA_FIELDS(AuditedHeader, id, doc_type, partner_id, warehouse_id, target_warehouse_id, total_amount, status)

using PendingTrack = Engine::PendingTrack;

std::string LockKey(int64_t tenant_id, std::string_view doc_no) {
  return fmt::format("{}:{}", tenant_id, doc_no);
}

// The stock row of (tenant, warehouse, product), created at zero when there is none. Only a missing
// row counts as zero stock: any other read failure fails the operation.
Result<StockRef> StockRow(db::Tx& tx, int64_t tenant_id, int64_t warehouse_id, int64_t product_id) {
  // The row is about to change: stores that lock rows (rather than the whole file) lock it here.
  auto found = LockStockRow(tx, tenant_id, warehouse_id, product_id);
  if (found.ok()) return found;
  if (!found.error().IsNoRows()) return found.error().Context("read stock");
  StockRef created;
  NORLA_ASSIGN_OR_RETURN(created.id, core::NextID());
  auto ins = tx.Exec(
      "INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty, cost_amount, avg_cost) "
      "VALUES (:id, :t, :w, :p, 0, 0, 0)",
      {{"id", created.id}, {"t", tenant_id}, {"w", warehouse_id}, {"p", product_id}});
  if (!ins.ok()) return ins.error().Context("create stock");
  return created;
}

// One stock row moved: the row as the movement found it (its quantity before) and what it did.
struct Moved {
  StockRef row;
  StockChange change;
};

// Moves the stock of (warehouse, product) by dq as stock_value.h says, for the operation `key` names.
Result<Moved> MoveStock(db::Tx& tx, repo::InvStockRepo& stock, int64_t tenant_id, int64_t warehouse_id,
                        int64_t product_id, double dq, std::string_view key, Basis basis, double value,
                        Settling settling = Settling::kEach) {
  NORLA_ASSIGN_OR_RETURN(StockRef row, StockRow(tx, tenant_id, warehouse_id, product_id));
  NORLA_ASSIGN_OR_RETURN(StockChange change, MoveRow(tx, stock, tenant_id, product_id, row.id,
                                                     StockFigures{row.qty, row.cost_amount, row.avg_cost}, dq,
                                                     key, basis, value, settling));
  return Moved{row, change};
}

Status InsertLog(db::Tx& tx, const InvStockLog& l) {
  static const std::string kSql = db::InsertSQL<InvStockLog>("inv_stock_log", {"created_at"});
  auto r = tx.Exec(kSql, db::Bind(l));
  if (!r.ok()) return r.error();
  return core::Ok();
}

// Writes the settling row a movement of `doc_no` needed, if any, right after the movement's own row.
// `type`: a reversal's own settling row carries the reversal's suffix, so that it is never taken for a
// row of the audit that a later unaudit or void reverses.
Status InsertSettle(db::Tx& tx, int64_t tenant_id, int64_t warehouse_id, int64_t product_id,
                    std::string_view doc_no, int64_t stock_id, const StockChange& change,
                    std::vector<PendingTrack>& tracks, std::string_view type = kSettleType) {
  if (core::Cents(change.settle) == 0) return core::Ok();
  NORLA_ASSIGN_OR_RETURN(InvStockLog l,
                         SettleLog(tenant_id, warehouse_id, product_id, doc_no, change.qty, change.settle));
  l.biz_type = std::string(type);
  auto st = InsertLog(tx, l);
  if (!st.ok()) return st.error().Context("insert settling log");
  tracks.push_back({"inv_stock_log", l.id, "INSERT", std::move(l)});
  tracks.push_back({"inv_stock", stock_id, "UPDATE", std::nullopt});
  return core::Ok();
}

// Posts one document line on a warehouse with a direction, valued as `basis` says (`value` for kValue),
// writing its ledger row and any settling row; returns what it moved.
Result<StockChange> ApplyLine(db::Tx& tx, repo::InvStockRepo& stock, int64_t tenant_id, int64_t warehouse_id,
                              const DocLine& line, std::string_view doc_no, int direction,
                              std::string_view biz_type, Basis basis, double value, Settling settling,
                              std::vector<PendingTrack>& tracks) {
  const double dq = line.qty * direction;
  NORLA_ASSIGN_OR_RETURN(Moved moved, MoveStock(tx, stock, tenant_id, warehouse_id, line.product_id, dq,
                                                doc_no, basis, value, settling));
  const StockRef& row = moved.row;
  InvStockLog l;
  NORLA_ASSIGN_OR_RETURN(l.id, core::NextID());
  l.tenant_id = tenant_id;
  l.warehouse_id = warehouse_id;
  l.product_id = line.product_id;
  l.doc_no = std::string(doc_no);
  l.biz_type = std::string(biz_type);
  l.direction = static_cast<int8_t>(direction);
  l.qty = line.qty;
  l.cost_price = moved.change.unit_cost;
  l.amount = moved.change.amount;
  l.before_qty = row.qty;
  l.after_qty = core::RoundQty(row.qty + line.qty * direction);
  auto st = InsertLog(tx, l);
  if (!st.ok()) return st.error().Context("insert stock log");
  tracks.push_back({"inv_stock_log", l.id, "INSERT", std::move(l)});
  tracks.push_back({"inv_stock", row.id, "UPDATE", std::nullopt});
  NORLA_TRY(InsertSettle(tx, tenant_id, warehouse_id, line.product_id, doc_no, row.id, moved.change, tracks));
  return moved.change;
}

// Keeps on the line the cost its goods moved at: the profit it makes is reckoned from it.
Status RecordLineCost(db::Tx& tx, int64_t tenant_id, DocLine& line, double cost,
                      std::vector<PendingTrack>& tracks) {
  if (line.cost_price == cost) return core::Ok();
  auto r = tx.Exec("UPDATE biz_doc_line SET cost_price=:c WHERE tenant_id=:t AND id=:id",
                   {{"c", cost}, {"t", tenant_id}, {"id", line.id}});
  if (!r.ok()) return r.error().Context("record line cost");
  line.cost_price = cost;
  tracks.push_back({"biz_doc_line", line.id, "UPDATE", std::nullopt, line});
  return core::Ok();
}

// Appends the operation's event; its identifier. `booked`: the ledger has taken what the event reports
// in this same transaction, so it is written dispatched and no dispatcher books it again.
Result<int64_t> InsertOutbox(db::Tx& tx, int64_t tenant_id, std::string_view event_type,
                             std::string_view data, bool booked) {
  NORLA_ASSIGN_OR_RETURN(int64_t id, core::NextID());
  const db::Params params{{"id", id}, {"t", tenant_id}, {"type", event_type}, {"data", data}};
  auto r =
      booked
          ? tx.Exec(db::Sql<"INSERT INTO event_outbox (id, tenant_id, event_type, event_data, dispatched, "
                            "dispatched_at) VALUES (:id, :t, :type, :data, 1, {now})">(tx.dialect()),
                    params)
          : tx.Exec(
                "INSERT INTO event_outbox (id, tenant_id, event_type, event_data, dispatched) VALUES (:id, "
                ":t, :type, :data, 0)",
                params);
  if (!r.ok()) return r.error().Context("insert outbox");
  return id;
}

constexpr std::string_view kUnauditSuffix = "-UNAUDIT";
constexpr std::string_view kVoidSuffix = "-VOID";

// Drops the rows of a document's earlier audit together with the unaudit rows that mirror them: each
// pair moved nothing at all. Answers, per row given, whether it stays (what the unaudit settled of its
// own, which no row mirrors).
Result<std::vector<bool>> DropCancelled(db::Executor& tx, int64_t tenant_id, std::string_view doc_no,
                                        const std::vector<InvStockLog>& rows) {
  // What a row's mirror carries: the same row, type and quantity, the other direction, the other sign.
  using Mirror = std::tuple<int64_t, int64_t, std::string, int64_t, int, int64_t>;
  std::map<Mirror, std::vector<size_t>> open;
  for (size_t i = 0; i < rows.size(); ++i) {
    const InvStockLog& l = rows[i];
    if (l.biz_type.ends_with(kUnauditSuffix)) continue;
    open[{l.warehouse_id, l.product_id, l.biz_type, core::QtyUnits(l.qty), l.direction,
          core::Cents(l.amount)}]
        .push_back(i);
  }
  std::vector<bool> stays(rows.size(), true);
  std::vector<int64_t> dropped;
  for (size_t i = 0; i < rows.size(); ++i) {
    const InvStockLog& l = rows[i];
    if (!l.biz_type.ends_with(kUnauditSuffix)) continue;
    const std::string type = l.biz_type.substr(0, l.biz_type.size() - kUnauditSuffix.size());
    auto it = open.find(
        {l.warehouse_id, l.product_id, type, core::QtyUnits(l.qty), -l.direction, -core::Cents(l.amount)});
    if (it == open.end() || it->second.empty()) continue;
    const size_t mirrored = it->second.back();
    it->second.pop_back();
    stays[i] = stays[mirrored] = false;
    dropped.push_back(l.id);
    dropped.push_back(rows[mirrored].id);
  }
  constexpr size_t kChunk = 500;
  for (size_t at = 0; at < dropped.size(); at += kChunk) {
    const std::vector<int64_t> part(
        dropped.begin() + static_cast<std::ptrdiff_t>(at),
        dropped.begin() + static_cast<std::ptrdiff_t>(std::min(dropped.size(), at + kChunk)));
    // By the document's number too: the rows are looked up among its own, never among the tenant's.
    auto del = tx.Exec("DELETE FROM inv_stock_log WHERE tenant_id=:t AND doc_no=:no AND id IN (:ids)",
                       {{"t", tenant_id}, {"no", doc_no}, {"ids", db::In(part)}});
    if (!del.ok()) return del.error().Context("delete partial logs");
  }
  return stays;
}

// A stock row that a document audited again moves, or on which its unaudit left a settling row.
struct AgainRow {
  int64_t warehouse_id = 0;
  int64_t product_id = 0;
  double leftover = 0;  // what the unaudit settled of its own, still on the row
  CostRange came_in;    // the unit costs at which this audit brought goods in, and those held before it
};

// Holds the goods the stock row `before` keeps after `change` within the unit costs at which goods came
// into it (its ledger's, and the average of those it held before): a change that left them outside
// takes them to the nearest bound, its settling amount growing by the difference.
Status HoldWithinCosts(db::Tx& tx, repo::InvStockRepo& stock, int64_t tenant_id, int64_t warehouse_id,
                       int64_t product_id, const StockRef& before, std::string_view key, StockChange& change) {
  if (core::QtyUnits(change.qty) <= 0) return core::Ok();
  NORLA_ASSIGN_OR_RETURN(CostRange range, InCosts(tx, tenant_id, warehouse_id, product_id));
  if (core::QtyUnits(before.qty) > 0) range.Include(before.cost_amount / before.qty);
  auto held = SettleRowWithinCosts(tx, stock, tenant_id, before.id,
                                   StockFigures{change.qty, change.value, change.avg}, 0, range, key);
  if (!held.ok()) return held.error().Context("settle stock");
  change.settle = core::roundTwo(change.settle + held->settle);
  change.value = held->value;
  change.avg = held->avg;
  return core::Ok();
}

// The rows of a second audit, in the order first met.
class AgainRows {
 public:
  AgainRow& At(int64_t warehouse_id, int64_t product_id) {
    auto [it, added] = index_.try_emplace({warehouse_id, product_id}, rows_.size());
    if (added) rows_.push_back(AgainRow{warehouse_id, product_id, 0, CostRange{}});
    return rows_[it->second];
  }
  std::vector<AgainRow>& rows() { return rows_; }

 private:
  std::vector<AgainRow> rows_;
  std::map<std::pair<int64_t, int64_t>, size_t> index_;
};

}  // namespace

Status DropCancelledMovements(db::Executor& ex, int64_t tenant_id, std::string_view doc_no) {
  // Put in order here: ordered by the engine, MariaDB may walk the whole ledger by its primary key.
  auto rows = ex.Select<InvStockLog>("SELECT * FROM inv_stock_log WHERE tenant_id=:t AND doc_no=:no",
                                     {{"t", tenant_id}, {"no", doc_no}});
  if (!rows.ok()) return rows.error().Context("list existing logs");
  if (rows->empty()) return core::Ok();
  std::sort(rows->begin(), rows->end(), [](const InvStockLog& a, const InvStockLog& b) { return a.id < b.id; });
  auto dropped = DropCancelled(ex, tenant_id, doc_no, *rows);
  if (!dropped.ok()) return dropped.error();
  return core::Ok();
}

int DocTypeDirection(std::string_view doc_type) {
  for (const auto& t : kTypes)
    if (t.type == doc_type) return t.direction;
  return 0;
}

// Holds the in-process lock of one document for the life of an operation.
class Engine::DocLock {
 public:
  DocLock(Engine& e, int64_t tenant_id, std::string_view doc_no)
      : e_(e), tenant_id_(tenant_id), doc_no_(doc_no), held_(e.TryLockDoc(tenant_id, doc_no)) {}
  ~DocLock() {
    if (held_) e_.UnlockDoc(tenant_id_, doc_no_);
  }
  DocLock(const DocLock&) = delete;
  DocLock& operator=(const DocLock&) = delete;
  bool held() const { return held_; }

 private:
  Engine& e_;
  int64_t tenant_id_;
  std::string_view doc_no_;
  bool held_;
};

Engine::Engine(std::shared_ptr<db::Database> db, std::shared_ptr<repo::DocHeaderRepo> header_repo,
               std::shared_ptr<repo::DocLineRepo> line_repo, std::shared_ptr<repo::InvStockRepo> stock_repo,
               std::shared_ptr<repo::InvStockLogRepo> log_repo,
               std::shared_ptr<repo::EventOutboxRepo> outbox_repo, const core::Clock& clock)
    : db_(std::move(db)),
      header_repo_(std::move(header_repo)),
      line_repo_(std::move(line_repo)),
      stock_repo_(std::move(stock_repo)),
      log_repo_(std::move(log_repo)),
      outbox_repo_(std::move(outbox_repo)),
      sync_(repo::NoopSyncTracker()),
      clock_(clock) {}

Engine& Engine::WithSettings(std::shared_ptr<SettingsReader> settings) {
  settings_ = std::move(settings);
  return *this;
}

Engine& Engine::WithLedger(std::shared_ptr<DocumentLedger> ledger) {
  ledger_ = std::move(ledger);
  return *this;
}

Engine& Engine::WithSyncTracker(std::shared_ptr<repo::SyncTracker> sync) {
  sync_ = sync ? std::move(sync) : repo::NoopSyncTracker();
  return *this;
}

bool Engine::TryLockDoc(int64_t tenant_id, std::string_view doc_no) {
  std::lock_guard<std::mutex> g(lock_mu_);
  return auditing_.insert(LockKey(tenant_id, doc_no)).second;
}

void Engine::UnlockDoc(int64_t tenant_id, std::string_view doc_no) {
  std::lock_guard<std::mutex> g(lock_mu_);
  auditing_.erase(LockKey(tenant_id, doc_no));
}

namespace {

// Sends the header as it now is, then the held-back calls of the operation: through `ex`, the
// operation's own transaction, when the tracker records there (`ex` is then a Tx; a failure is returned
// and fails the operation), else once the operation has committed (`ex` the database). The header comes
// first so that a reader of the log that takes it in pieces (a server taking a device's uploads) meets
// the document's new status before the movements that status stands for, wherever the log is cut.
Status SendTracks(repo::SyncTracker& sync, repo::DocHeaderRepo& headers, db::Executor& ex, int64_t tenant_id,
                  std::string_view doc_no, int64_t header_id, const std::vector<PendingTrack>& tracks) {
  if (!sync.Enabled()) return core::Ok();
  std::vector<repo::TrackedChange> changes;
  changes.reserve(tracks.size() + 1);
  auto fresh = headers.GetByDocNo(ex, tenant_id, doc_no);
  if (fresh.ok()) {
    changes.push_back(repo::ChangeOf("biz_doc_header", fresh->id, "UPDATE", *fresh));
  } else {
    changes.push_back(repo::TrackedChange{"biz_doc_header", header_id, "UPDATE", false, {}});
  }
  for (const auto& t : tracks) {
    if (t.log) {
      changes.push_back(repo::ChangeOf(t.table, t.id, t.op, *t.log));
    } else if (t.line) {
      changes.push_back(repo::ChangeOf(t.table, t.id, t.op, *t.line));
    } else {
      changes.push_back(repo::TrackedChange{t.table, t.id, t.op, false, {}});
    }
  }
  // In the operation's transaction: every change together.
  if (ex.AsTx() != nullptr) return sync.TrackManyIn(ex, tenant_id, changes);
  repo::TrackCommitted(sync, tenant_id, changes);
  return core::Ok();
}

}  // namespace

Status Engine::AuditDocument(int64_t tenant_id, std::string_view doc_no, int64_t user_id) {
  // The step-by-step entries cost their fields' JSON even when the level drops them.
  const bool info = log::Enabled(log::Level::kInfo);
  if (info) log::Info("[AuditDocument] start", {{"tenant_id", tenant_id}, {"doc_no", doc_no}});
  DocLock lock(*this, tenant_id, doc_no);
  if (!lock.held()) {
    log::Warn("[AuditDocument] rejected: another operation in progress",
              {{"tenant_id", tenant_id}, {"doc_no", doc_no}});
    return kBusy;
  }

  const bool tracks_in_tx = sync_->Enabled() && sync_->RecordsInTransaction();
  // Read before the transaction: the settings are read through the database, not the transaction.
  bool guard_stock = false;
  if (settings_) {
    NORLA_ASSIGN_OR_RETURN(guard_stock, settings_->GetBool(tenant_id, kNegativeStockKey, false));
  }
  std::vector<PendingTrack> tracks;
  int64_t header_id = 0;
  Status st = db::InTx(*db_, [&](db::Tx& tx) -> Status {
    tracks.clear();
    return AuditIn(tx, tenant_id, doc_no, user_id, info, guard_stock, tracks_in_tx, tracks, header_id);
  });
  if (!st.ok()) return st;
  if (!tracks_in_tx) (void)SendTracks(*sync_, *header_repo_, *db_, tenant_id, doc_no, header_id, tracks);
  if (info) log::Info("[AuditDocument] completed successfully", {{"doc_no", doc_no}});
  return core::Ok();
}

Status Engine::AuditIn(db::Tx& tx, int64_t tenant_id, std::string_view doc_no, int64_t user_id, bool info,
                       bool guard_stock, bool tracks_in_tx, std::vector<PendingTrack>& tracks,
                       int64_t& header_id) {
  // Header and lines are read inside the write transaction, the header locked, so an edit or a second
  // audit (of another server program) cannot slip in between what is posted and the status change.
  static const db::PerDialect kHeader([](const db::Dialect& d) {
    return "SELECT * FROM biz_doc_header WHERE tenant_id=:t AND doc_no=:no" + std::string(d.ForUpdate());
  });
  auto found = tx.Get<AuditedHeader>(kHeader(tx.dialect()), {{"t", tenant_id}, {"no", doc_no}});
  if (!found.ok()) {
    if (tx.LockConflict()) return found.error();
    log::Warn("[AuditDocument] header not found", {log::Err(found.error()), {"doc_no", doc_no}});
    return core::NotFoundOr(found.error());
  }
  const AuditedHeader& h = *found;
  header_id = h.id;
  int64_t warehouse_id = h.warehouse_id.valid ? h.warehouse_id.value : 0;
  if (info)
    log::Info("[AuditDocument] header loaded", {{"doc_type", h.doc_type},
                                                {"status", h.status},
                                                {"warehouse_id", warehouse_id},
                                                {"wh_valid", h.warehouse_id.valid}});
  if (h.status != model::kDocSaved) {
    log::Warn("[AuditDocument] rejected: not saved", {{"status", h.status}});
    return kAuditNotSaved;
  }

  const int direction = DocTypeDirection(h.doc_type);
  const bool has_effect = direction != 0;
  const bool is_transfer = h.doc_type == "KT";
  if (info)
    log::Info("[AuditDocument] stock effect check",
              {{"doc_type", h.doc_type}, {"direction", direction}, {"has_effect", has_effect}});
  std::vector<DocLine> lines;
  if (has_effect) {
    if (warehouse_id == 0) {
      log::Warn("[AuditDocument] rejected: warehouse_id is 0");
      return kNoWarehouse;
    }
    // A transfer without a target would only take the stock out of the source.
    if (is_transfer && (!h.target_warehouse_id.valid || h.target_warehouse_id.value == 0))
      return kNoTargetWarehouse;
    NORLA_TRY(CheckWarehouse(tx, tenant_id, warehouse_id));
    if (is_transfer) NORLA_TRY(CheckWarehouse(tx, tenant_id, h.target_warehouse_id.value));
    auto listed =
        tx.Select<DocLine>("SELECT * FROM biz_doc_line WHERE tenant_id=:t AND doc_no=:no ORDER BY line_no,id",
                           {{"t", tenant_id}, {"no", doc_no}});
    if (!listed.ok()) {
      log::Error("[AuditDocument] list lines failed", {log::Err(listed.error())});
      return listed.error();
    }
    lines = std::move(listed).value();
  }

  const std::string audit_time = core::NowLocalText(clock_);

  // Rows of an earlier audit (with their unaudit reversals) cancel out: undo their stock and drop
  // them, so an audited document carries only the rows of its latest audit.
  auto existing =
      tx.Select<InvStockLog>("SELECT * FROM inv_stock_log WHERE tenant_id=:t AND doc_no=:no ORDER BY id",
                             {{"t", tenant_id}, {"no", doc_no}});
  if (!existing.ok()) return existing.error().Context("list existing logs");

  // Every stock row this audit moves, locked up front in one fixed order.
  std::vector<repo::StockKey> keys;
  for (const InvStockLog& l : *existing) keys.push_back({l.warehouse_id, l.product_id});
  if (has_effect) {
    for (const DocLine& l : lines) {
      keys.push_back({warehouse_id, l.product_id});
      if (is_transfer) keys.push_back({h.target_warehouse_id.value, l.product_id});
    }
  }
  if (auto locked = stock_repo_->LockRows(tx, tenant_id, std::move(keys)); !locked.ok()) {
    return locked.error().Context("lock stock");
  }

  // An audit after an unaudit. The earlier audit's rows and the reversals that mirror them cancel out
  // and are dropped, so the document carries only the rows of its latest audit beside what its unaudit
  // settled of its own; that stays where it was written, and the audit's settling row takes it back (see
  // SettleWithinCosts).
  const bool again = !existing->empty();
  AgainRows again_rows;
  if (again) {
    if (info)
      log::Info("[AuditDocument] partial logs found, reversing before retry",
                {{"existing_logs", static_cast<int64_t>(existing->size())}});
    NORLA_ASSIGN_OR_RETURN(std::vector<bool> stays, DropCancelled(tx, tenant_id, doc_no, *existing));
    for (size_t i = 0; i < existing->size(); ++i) {
      const InvStockLog& l = (*existing)[i];
      if (!stays[i] || core::QtyUnits(l.qty) != 0) continue;
      AgainRow& row = again_rows.At(l.warehouse_id, l.product_id);
      row.leftover = core::roundTwo(row.leftover + l.amount);
    }
    if (has_effect) {
      for (const DocLine& l : lines) {
        again_rows.At(warehouse_id, l.product_id);
        if (is_transfer) again_rows.At(h.target_warehouse_id.value, l.product_id);
      }
    }
    // The goods each row holds before this audit are within their costs: their average bounds it too.
    for (AgainRow& row : again_rows.rows()) {
      NORLA_ASSIGN_OR_RETURN(StockRef now, StockRow(tx, tenant_id, row.warehouse_id, row.product_id));
      if (core::QtyUnits(now.qty) > 0) row.came_in.Include(now.cost_amount / now.qty);
    }
  }

  if (has_effect && h.doc_type == "SC" && guard_stock) {
    std::vector<std::pair<int64_t, double>> need;  // per product, in order of first appearance
    std::unordered_map<int64_t, size_t> index;
    for (const DocLine& l : lines) {
      auto [it, added] = index.try_emplace(l.product_id, need.size());
      if (added) need.emplace_back(l.product_id, 0.0);
      need[it->second].second += l.qty;
    }
    for (const auto& [product_id, qty] : need) {
      // Locked until the transaction ends (MySQL), so no concurrent outflow passes the guard on the
      // same quantity; SQLite's write transaction already holds the whole file.
      static const db::PerDialect kGuard([](const db::Dialect& d) {
        return "SELECT qty FROM inv_stock WHERE tenant_id=:t AND warehouse_id=:w AND product_id=:p" +
               std::string(d.ForUpdate());
      });
      auto stock =
          tx.Get<double>(kGuard(tx.dialect()), {{"t", tenant_id}, {"w", warehouse_id}, {"p", product_id}});
      double available = 0;
      if (stock.ok()) {
        available = *stock;
      } else if (!stock.error().IsNoRows()) {
        return stock.error().Context("stock-guard read");
      }
      // Compared in units of a quantity's last decimal: lines of 0.1 and 0.2 need no more than 0.3.
      if (core::QtyUnits(available) <= 0 || core::QtyUnits(qty) > core::QtyUnits(available)) {
        return Error::New(errcode::ErrBadRequest.code(),
                          fmt::format("商品ID={} 库存不足，当前可用 {}，需要 {}", product_id,
                                      core::FormatG(available), core::FormatG(qty)));
      }
    }
  }

  if (has_effect) {
    tracks.reserve(lines.size() * (is_transfer ? 4 : 2));
    if (info)
      log::Info("[AuditDocument] applying stock changes",
                {{"line_count", static_cast<int64_t>(lines.size())}, {"warehouse_id", warehouse_id}});
    const bool at_average = ValuedAtAverage(h.doc_type);
    // Goods that leave go at the average whatever the type (a negative line of a receipt too); goods
    // that come in at the line's cost where the type buys or finds them.
    auto basis_of = [&](double dq) { return dq < 0 || at_average ? Basis::kAverage : Basis::kValue; };
    // A second audit settles each row once, after all its movements.
    const Settling settling = again ? Settling::kLater : Settling::kEach;
    auto came_in = [&](int64_t wh, int64_t product, double dq, const StockChange& moved) {
      if (again && dq > 0) again_rows.At(wh, product).came_in.Include(moved.unit_cost);
    };
    std::vector<double> costs(lines.size(), 0);  // per line, what its goods moved at
    std::vector<double> amounts(lines.size(), 0);
    // A transfer's goods leave one warehouse (the source, or the target for a negative line) at its
    // average and arrive in the other at exactly that value.
    const int64_t target = is_transfer ? h.target_warehouse_id.value : 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      const DocLine& l = lines[i];
      const bool from_target = is_transfer && l.qty < 0;
      const int64_t wh = from_target ? target : warehouse_id;
      const int dir = from_target ? 1 : direction;
      const std::string type = from_target ? h.doc_type + "-IN" : h.doc_type;
      const double dq = l.qty * dir;
      auto moved =
          ApplyLine(tx, *stock_repo_, tenant_id, wh, l, doc_no, dir, type,
                    is_transfer ? Basis::kAverage : basis_of(dq), dq * l.cost_price, settling, tracks);
      if (!moved.ok()) return moved.error().Context(fmt::format("apply stock line {}", l.line_no));
      came_in(wh, l.product_id, dq, *moved);
      costs[i] = moved->unit_cost;
      amounts[i] = moved->amount;
    }
    if (is_transfer) {
      const std::string in_type = h.doc_type + "-IN";
      for (size_t i = 0; i < lines.size(); ++i) {
        const DocLine& l = lines[i];
        const bool to_source = l.qty < 0;
        const int64_t wh = to_source ? warehouse_id : target;
        const int dir = to_source ? direction : 1;
        auto moved =
            ApplyLine(tx, *stock_repo_, tenant_id, wh, l, doc_no, dir, to_source ? h.doc_type : in_type,
                      Basis::kValue, -amounts[i], settling, tracks);
        if (!moved.ok()) return moved.error().Context(fmt::format("apply transfer-in line {}", l.line_no));
        came_in(wh, l.product_id, l.qty * dir, *moved);
      }
    }
    if (at_average) {
      for (size_t i = 0; i < lines.size(); ++i)
        NORLA_TRY(RecordLineCost(tx, tenant_id, lines[i], costs[i], tracks));
    }
    if (info)
      log::Info("[AuditDocument] stock changes applied",
                {{"lines_applied", static_cast<int64_t>(lines.size())}});
  }

  // Each row a second audit moved, or whose unaudit's settling stays, where one audit would have left
  // it, within what its goods cost.
  for (const AgainRow& row : again_rows.rows()) {
    NORLA_ASSIGN_OR_RETURN(StockRef now, StockRow(tx, tenant_id, row.warehouse_id, row.product_id));
    NORLA_ASSIGN_OR_RETURN(CostRange range, InCosts(tx, tenant_id, row.warehouse_id, row.product_id));
    if (row.came_in.known) {
      range.Include(row.came_in.low);
      range.Include(row.came_in.high);
    }
    auto settled = SettleRowWithinCosts(tx, *stock_repo_, tenant_id, now.id,
                                        StockFigures{now.qty, now.cost_amount, now.avg_cost}, row.leftover,
                                        range, doc_no);
    if (!settled.ok()) return settled.error().Context("settle stock");
    NORLA_TRY(
        InsertSettle(tx, tenant_id, row.warehouse_id, row.product_id, doc_no, now.id, *settled, tracks));
  }

  auto upd = tx.Exec(
      "UPDATE biz_doc_header SET status=2, audit_user_id=:user, audit_time=:time "
      "WHERE tenant_id=:t AND doc_no=:no AND status=1",
      {{"user", user_id}, {"time", audit_time}, {"t", tenant_id}, {"no", doc_no}});
  if (!upd.ok()) return upd.error().Context("update header status");
  if (upd->rows_affected == 0) return kStatusChanged;

  core::SortedJson event;
  event["audit_time"] = audit_time;
  event["audit_user"] = user_id;
  event["doc_no"] = doc_no;
  event["doc_type"] = h.doc_type;
  event["partner_id"] = h.partner_id.valid ? h.partner_id.value : int64_t{0};
  event["tenant_id"] = tenant_id;
  event["total_amount"] = h.total_amount;
  const std::string data = event.dump();
  NORLA_ASSIGN_OR_RETURN(int64_t event_id,
                         InsertOutbox(tx, tenant_id, "DocumentAudited", data, ledger_ != nullptr));
  // The ledger books the audit before it answers: a return's reduction is settled from then on (the
  // document it reduces can no longer be voided or settled past it), and finds the receivable or
  // payable of every delivery or receipt audited before it.
  if (ledger_) NORLA_TRY(ledger_->Book(tx, tenant_id, event_id, data));
  if (tracks_in_tx) NORLA_TRY(SendTracks(*sync_, *header_repo_, tx, tenant_id, doc_no, h.id, tracks));
  return core::Ok();
}

Status Engine::VoidDocument(int64_t tenant_id, std::string_view doc_no, std::string_view reason,
                            int64_t user_id) {
  return Reverse(tenant_id, doc_no, reason, user_id, true);
}

Status Engine::UnauditDocument(int64_t tenant_id, std::string_view doc_no, int64_t user_id) {
  return Reverse(tenant_id, doc_no, {}, user_id, false);
}

Status Engine::Reverse(int64_t tenant_id, std::string_view doc_no, std::string_view reason, int64_t user_id,
                       bool is_void) {
  DocLock lock(*this, tenant_id, doc_no);
  if (!lock.held()) return kBusy;

  const bool tracks_in_tx = sync_->Enabled() && sync_->RecordsInTransaction();
  std::vector<PendingTrack> tracks;
  int64_t header_id = 0;
  Status st = db::InTx(*db_, [&](db::Tx& tx) -> Status {
    tracks.clear();
    return ReverseIn(tx, tenant_id, doc_no, reason, user_id, is_void, tracks_in_tx, tracks, header_id);
  });
  if (!st.ok()) return st;
  if (!tracks_in_tx) (void)SendTracks(*sync_, *header_repo_, *db_, tenant_id, doc_no, header_id, tracks);
  return core::Ok();
}

Status Engine::ReverseIn(db::Tx& tx, int64_t tenant_id, std::string_view doc_no, std::string_view reason,
                         int64_t user_id, bool is_void, bool tracks_in_tx, std::vector<PendingTrack>& tracks,
                         int64_t& header_id) {
  auto found = header_repo_->GetByDocNoForUpdate(tx, tenant_id, doc_no);
  if (!found.ok()) return core::NotFoundOr(found.error());
  const DocHeader& h = *found;
  header_id = h.id;
  if (h.status != model::kDocAudited) return is_void ? kVoidNotAudited : kUnauditNotAudited;

  // The rows of the latest audit: earlier reversals are not reversed again, nor is what an earlier
  // unaudit settled of its own (it carries that unaudit's suffix, and stays beside an audit that came
  // after it). Only an audited document is reversed, so no row of a void is among them either.
  static const std::string kAuditRows =
      "SELECT * FROM inv_stock_log WHERE tenant_id=:t AND doc_no=:no AND biz_type NOT LIKE '%-VOID' "
      "AND biz_type NOT LIKE '%-UNAUDIT' ORDER BY id";
  auto rows = tx.Select<InvStockLog>(kAuditRows, {{"t", tenant_id}, {"no", doc_no}});
  if (!rows.ok()) return rows.error().Context("list stock logs");
  std::vector<repo::StockKey> keys;
  for (const InvStockLog& l : *rows) keys.push_back({l.warehouse_id, l.product_id});
  if (auto locked = stock_repo_->LockRows(tx, tenant_id, std::move(keys)); !locked.ok()) {
    return locked.error().Context("lock stock");
  }

  const std::string suffix(is_void ? kVoidSuffix : kUnauditSuffix);
  const std::string own_settle = std::string(kSettleType) + suffix;
  const std::string remark = is_void ? "作废回冲: " + std::string(reason) : std::string("反审核回冲");
  tracks.reserve(rows->size() * 2);
  // The audit's rows on one stock row (its movements and the settling rows they and the audit needed)
  // are taken back together, each by exactly what it moved; what that leaves is settled anew where the
  // goods need it. Taken one by one, a row left between two of them could be settled for nothing.
  const std::vector<InvStockLog>& all = *rows;
  std::vector<std::vector<size_t>> groups;
  std::map<std::pair<int64_t, int64_t>, size_t> group_of;
  for (size_t i = 0; i < all.size(); ++i) {
    auto [it, added] = group_of.try_emplace({all[i].warehouse_id, all[i].product_id}, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  for (const std::vector<size_t>& group : groups) {
    const InvStockLog& first = all[group.front()];
    double dq = 0, back = 0;
    for (size_t k : group) {
      dq = core::RoundQty(dq - all[k].direction * all[k].qty);
      back = core::roundTwo(back - all[k].amount);
    }
    // Nothing moved the row since the audit (the audit is still the last operation to have moved it,
    // whatever ids other programs drew): it goes back exactly to where it was before the audit, in
    // quantity, value and average. Else goods taken back out keep the average the row has, and goods
    // that come back are valued as goods bringing their own value.
    auto locked = StockRow(tx, tenant_id, first.warehouse_id, first.product_id);
    if (!locked.ok()) return locked.error().Context("reverse stock");
    const bool since = !(locked->last_doc_no.valid && locked->last_doc_no.value == doc_no);
    const std::string key = std::string(doc_no) + suffix;
    Result<StockChange> reversed =
        since ? MoveRow(tx, *stock_repo_, tenant_id, first.product_id, locked->id,
                        StockFigures{locked->qty, locked->cost_amount, locked->avg_cost}, dq, key,
                        core::QtyUnits(dq) <= 0 ? Basis::kReversal : Basis::kValue, back)
              : UndoRow(tx, *stock_repo_, tenant_id, *locked, dq, back, key);
    if (!reversed.ok()) return reversed.error().Context("reverse stock");
    const StockRef& row = *locked;
    StockChange& change = *reversed;
    double qty_at = row.qty;
    for (size_t k : group) {
      const InvStockLog& orig = all[k];
      const int r = -orig.direction;
      InvStockLog l;
      NORLA_ASSIGN_OR_RETURN(l.id, core::NextID());
      l.tenant_id = tenant_id;
      l.warehouse_id = orig.warehouse_id;
      l.product_id = orig.product_id;
      l.doc_no = std::string(doc_no);
      l.biz_type = orig.biz_type + suffix;
      l.direction = static_cast<int8_t>(r);
      l.qty = orig.qty;
      l.cost_price = orig.cost_price;
      l.amount = -orig.amount;
      l.before_qty = qty_at;
      l.after_qty = core::RoundQty(qty_at + r * orig.qty);
      qty_at = l.after_qty;
      l.remark = remark;
      auto st = InsertLog(tx, l);
      if (!st.ok()) return st.error().Context("insert reverse log");
      tracks.push_back({"inv_stock_log", l.id, "INSERT", std::move(l)});
      tracks.push_back({"inv_stock", row.id, "UPDATE", std::nullopt});
    }
    // With its mirrors written: goods that come back are among the costs that came in. An exact undo
    // is held to them too, should the row have stood outside them before.
    NORLA_TRY(
        HoldWithinCosts(tx, *stock_repo_, tenant_id, first.warehouse_id, first.product_id, row, key, change));
    NORLA_TRY(InsertSettle(tx, tenant_id, first.warehouse_id, first.product_id, doc_no, row.id, change,
                           tracks, own_settle));
  }

  // What its audit booked goes with it (unaudit) or is cancelled (void), or the operation is refused
  // (the header is locked, so a booking of an earlier version's audit event either came before and is
  // found, or comes after and sees the document saved or voided). After the stock rows, as the audit
  // takes them: header, stock, then the ledger's rows, so that a return being audited and the void of
  // what it reduces wait for each other instead of deadlocking.
  if (ledger_) {
    NORLA_TRY(is_void ? ledger_->Cancel(tx, tenant_id, doc_no, h.doc_type)
                      : ledger_->TakeBack(tx, tenant_id, doc_no, h.doc_type));
  }

  core::SortedJson event;
  if (is_void) {
    auto upd = tx.Exec(
        "UPDATE biz_doc_header SET status=9, void_reason=:reason, updated_by=:user "
        "WHERE tenant_id=:t AND doc_no=:no AND status=2",
        {{"reason", reason}, {"user", user_id}, {"t", tenant_id}, {"no", doc_no}});
    if (!upd.ok()) return upd.error().Context("set void");
    if (upd->rows_affected == 0) return kStatusChanged;
    event["doc_no"] = doc_no;
    event["doc_type"] = h.doc_type;
    event["original_amount"] = h.total_amount;
    event["tenant_id"] = tenant_id;
    event["void_reason"] = reason;
  } else {
    auto upd = tx.Exec(
        "UPDATE biz_doc_header SET status=1, audit_user_id=NULL, audit_time=NULL, updated_by=:user "
        "WHERE tenant_id=:t AND doc_no=:no AND status=2",
        {{"user", user_id}, {"t", tenant_id}, {"no", doc_no}});
    if (!upd.ok()) return upd.error().Context("set unaudit");
    if (upd->rows_affected == 0) return kStatusChanged;
    event["doc_no"] = doc_no;
    event["doc_type"] = h.doc_type;
    event["tenant_id"] = tenant_id;
    event["user_id"] = user_id;
  }
  NORLA_TRY(InsertOutbox(tx, tenant_id, is_void ? "DocumentVoided" : "DocumentUnaudited", event.dump(),
                         ledger_ != nullptr));
  if (tracks_in_tx) NORLA_TRY(SendTracks(*sync_, *header_repo_, tx, tenant_id, doc_no, h.id, tracks));
  return core::Ok();
}

}  // namespace norla::service::inventory
