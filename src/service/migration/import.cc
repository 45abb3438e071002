#include "service/migration/import.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>

#include "core/idgen.h"
#include "core/logger.h"
#include "core/numbers.h"
#include "core/perm.h"
#include "core/text.h"
#include "db/db.h"
#include "repo/repos.h"
#include "service/inventory/stock_value.h"
#include "service/migration/export.h"
#include "service/migration/reader.h"
#include "service/migration/session.h"

namespace norla::service::migration {

ImportService::ImportService(const repo::Repos& repos) : ImportService(repos.db) {}

using core::Json;

TableCount& ImportReport::For(std::string_view key) {
  for (auto& [k, c] : tables) {
    if (k == key) return c;
  }
  return tables.emplace_back(std::string(key), TableCount{}).second;
}

int64_t ImportReport::Written(std::string_view key) const {
  for (const auto& [k, c] : tables) {
    if (k == key) return c.written;
  }
  return 0;
}

Json ImportReport::TablesJson() const {
  Json out = Json::object();
  for (const auto& [k, c] : tables) {
    out[k] = Json{{"written", c.written}, {"skipped", c.skipped}, {"matched", c.matched}};
  }
  return out;
}

namespace {

// The INSERT of a table over its written columns, bound by column name.
std::string InsertSQL(const Table& t) {
  std::string cols;
  std::string vals;
  for (const auto& c : t.columns) {
    if (!c.written) continue;
    if (!cols.empty()) {
      cols += ", ";
      vals += ", ";
    }
    cols += c.Name();
    vals += ":";
    vals += c.Name();
  }
  return "INSERT INTO " + std::string(t.table) + " (" + cols + ") VALUES (" + vals + ")";
}

const std::string& CachedInsert(const Table& t) {
  static const auto cache = [] {
    std::unordered_map<const Table*, std::string> m;
    for (const auto& table : DocumentTables()) m[&table] = InsertSQL(table);
    return m;
  }();
  return cache.at(&t);
}

bool IsStamp(std::string_view name) { return name.size() > 3 && name.substr(name.size() - 3) == "_at"; }

db::Value ToValue(const Column& c, const Json& v) {
  if (v.is_null()) return db::Value();
  if (v.is_number_integer()) return db::Value(v.get<int64_t>());
  if (v.is_number()) return db::Value(v.get<double>());
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // An empty stamp is no stamp: "" is not a date to MySQL.
    if (s.empty() && IsStamp(c.Name())) return db::Value();
    return db::Value(std::string(s));
  }
  if (v.is_boolean()) return db::Value(v.get<bool>() ? 1 : 0);
  return db::Value();
}

std::string Quoted(const Json& v) { return QuoteJson(v.is_string() ? v.get<std::string>() : v.dump()); }

std::string Plain(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The singular name a table's stop message uses.
std::string_view Singular(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"categories", "category"},
      {"brands", "brand"},
      {"units", "unit"},
      {"warehouses", "warehouse"},
      {"payment_methods", "payment_method"},
      {"partner_categories", "partner_category"},
      {"partners", "partner"},
      {"products", "product"},
      {"users", "user"},
      {"roles", "role"},
      {"doc_headers", "doc_header"}};
  for (const auto& [k, v] : names) {
    if (k == key) return v;
  }
  return key;
}

// The columns whose values the numbering counters handed out. Documents and finance records carry
// type + yyyymmdd + device + sequence and count per device; till numbers carry the tenant's last four
// digits in the device's place and count under an empty device.
struct NumberColumn {
  std::string_view table_key;
  std::string_view column;
  bool till;
};
constexpr NumberColumn kNumberColumns[] = {
    {"doc_headers", "doc_no", false},      {"fin_receivables", "receivable_no", false},
    {"fin_payables", "payable_no", false}, {"fin_receipts", "receipt_no", false},
    {"fin_payments", "payment_no", false}, {"fin_cashflows", "flow_no", false},
    {"fin_expenses", "expense_no", false}, {"pos_transactions", "txn_no", true},
    {"pos_shifts", "shift_no", true},
};

// Splits a number of the counters' form into its counter key and sequence; false for any other form
// (numbers typed by hand, or made by another program).
bool SplitNumber(std::string_view no, std::string* type, std::string* date, std::string* device,
                 int64_t* seq) {
  size_t i = 0;
  while (i < no.size() && no[i] >= 'A' && no[i] <= 'Z') ++i;
  if (i == 0 || no.size() < i + 8 + 4 + 4 || no.size() > i + 8 + 4 + 12) return false;
  for (size_t k = i; k < no.size(); ++k) {
    if (no[k] < '0' || no[k] > '9') return false;
  }
  *type = no.substr(0, i);
  *date = no.substr(i, 8);
  *device = no.substr(i + 8, 4);
  *seq = std::stoll(std::string(no.substr(i + 12)));
  return true;
}

// Writes the rows of one import or one phase inside its transaction.
class RowWriter {
 public:
  RowWriter(db::Tx& tx, int64_t tenant, IdMaps& maps, ImportReport& report, bool phased)
      : tx_(tx), tenant_(tenant), maps_(maps), report_(report), phased_(phased) {}

  core::Status WriteTable(const SpooledDocument& doc, const Table& t) {
    TableCount& count = report_.For(t.key);
    if (t.key == "categories") {
      // Every category's new identifier is drawn first, so a child listed before its parent still
      // points at the parent's new row.
      NORLA_TRY(doc.ForEach(t.key, [&](const Json& row) -> core::Status {
        NORLA_ASSIGN_OR_RETURN(int64_t id, core::NextID());
        maps_[kCategoryMap][row[0].get<int64_t>()] = id;
        return core::Ok();
      }));
    }
    const int match = t.match_column.empty() ? -1 : t.Index(t.match_column);
    return doc.ForEach(t.key, [&](const Json& in) -> core::Status {
      Json row = in;
      const int64_t old_id = row[0].get<int64_t>();
      if (match >= 0) {
        NORLA_ASSIGN_OR_RETURN(auto existing, Existing(t, match, row[match]));
        if (existing != 0) {
          if (t.fills != kNoMap) maps_[t.fills][old_id] = existing;
          ++count.matched;
          return core::Ok();
        }
      }
      int64_t new_id = 0;
      if (t.key == "categories") {
        new_id = maps_[kCategoryMap][old_id];
      } else {
        NORLA_ASSIGN_OR_RETURN(new_id, core::NextID());
      }
      row[0] = new_id;
      row[1] = tenant_;
      if (!Translate(t, row)) {
        ++count.skipped;
        log::Warn(t.skip_message, {{"reason", "what it points at is not among the imported rows"}});
        return core::Ok();
      }
      if (t.fills != kNoMap && t.key != "categories") maps_[t.fills][old_id] = new_id;
      if (t.key == "inv_stock_logs") FillAmount(t, row);
      auto st = Insert(t, row);
      if (st.ok()) {
        ++count.written;
        NoteNumber(t, row);
        if (t.key == "roles" && row[t.Index("role_code")] == "super_admin")
          new_super_admins_.push_back(new_id);
        return core::Ok();
      }
      if (t.stop) return StopError(t, in, st.error());
      ++count.skipped;
      LogSkip(t, in, st.error());
      return core::Ok();
    });
  }

  // Brings every stock row of the tenant in line with its ledger once the ledger rows are in: a document
  // of an older version carries no amounts (worked out from quantity and cost), and a row whose value
  // still differs from what its rows add up to gets a settling row.
  core::Status SettleStock() {
    auto settled = inventory::SettleStockToLedger(tx_, tenant_, inventory::kSettleType);
    if (!settled.ok()) return settled.error().Context("settle stock");
    return core::Ok();
  }

  // The user links, translated through both maps; a link whose user or role is not in them is
  // dropped, one the tenant already has counts as matched.
  core::Status UserRoles(const SpooledDocument& doc) {
    TableCount& count = report_.For(kUserRolesKey);
    const std::string sql =
        std::string(tx_.dialect().InsertIgnoreInto()) + "sys_user_role (user_id, role_id) VALUES (:u, :r)";
    return doc.ForEach(kUserRolesKey, [&](const Json& row) -> core::Status {
      auto u = maps_[kUserMap].find(row[0].get<int64_t>());
      auto r = maps_[kRoleMap].find(row[1].get<int64_t>());
      if (u == maps_[kUserMap].end() || r == maps_[kRoleMap].end()) return core::Ok();
      auto res = tx_.Exec(sql, {{"u", u->second}, {"r", r->second}});
      if (!res.ok()) {
        ++count.skipped;
        log::Warn("migrate: skip user_role", {log::Err(res.error())});
      } else if (res->rows_affected == 0) {
        ++count.matched;
      } else {
        ++count.written;
      }
      return core::Ok();
    });
  }

  // A super_admin role the import created gets every tenant permission; one the tenant already had
  // keeps its own.
  void GrantSuperAdmin() {
    std::vector<std::string> platform;
    for (auto code : core::perm::PlatformOnlyPerms) platform.emplace_back(code);
    for (int64_t role : new_super_admins_) {
      auto res = tx_.Exec(std::string(tx_.dialect().InsertIgnoreInto()) +
                              "sys_role_permission (role_id, perm_id) SELECT :r, id FROM sys_permission "
                              "WHERE perm_code NOT IN (:platform)",
                          {{"r", role}, {"platform", db::In(platform)}});
      if (!res.ok()) log::Warn("migrate: assign perms to super_admin failed", {log::Err(res.error())});
    }
  }

  // Raises the numbering counters past every imported number of their key, so the tenant's next
  // document of a day the import covers does not get a number it already holds (its unique key would
  // refuse every save of that day). A counter already higher keeps its value.
  core::Status RaiseCounters() {
    for (const auto& [key, seq] : counters_) {
      const auto& [type, date, device] = key;
      const db::Params p{{"t", tenant_}, {"type", type}, {"date", date}, {"device", device}, {"seq", seq}};
      NORLA_ASSIGN_OR_RETURN(
          auto up,
          tx_.Exec("UPDATE biz_doc_sequence SET current_seq=:seq WHERE tenant_id=:t AND doc_type=:type "
                   "AND date_key=:date AND device_id=:device AND current_seq<:seq",
                   p));
      if (up.rows_affected > 0) continue;
      NORLA_ASSIGN_OR_RETURN(int64_t id, core::NextID());
      db::Params q = p;
      q.Add("id", id);
      NORLA_TRY(tx_.Exec(std::string(tx_.dialect().InsertIgnoreInto()) +
                             "biz_doc_sequence (id, tenant_id, doc_type, date_key, device_id, current_seq) "
                             "VALUES (:id, :t, :type, :date, :device, :seq)",
                         q));
    }
    counters_.clear();
    return core::Ok();
  }

 private:
  // Points the row's references at the import's rows. False when a reference the row cannot do without
  // finds none (nothing of the row is written then).
  bool Translate(const Table& t, Json& row) {
    std::vector<std::pair<int, bool>> required;  // column, translated
    for (const auto& ref : t.refs) {
      const int i = t.Index(ref.column);
      if (i < 0) continue;
      auto need = std::find_if(required.begin(), required.end(), [&](const auto& r) { return r.first == i; });
      if (ref.required && need == required.end()) need = required.insert(required.end(), {i, false});
      if (!ref.when_column.empty()) {
        const int w = t.Index(ref.when_column);
        if (w < 0 || !row[w].is_string() || row[w].get_ref<const std::string&>() != ref.when_value) continue;
      }
      if (!row[i].is_number_integer()) continue;
      const int64_t v = row[i].get<int64_t>();
      if (ref.column == "parent_id" && v <= 0) continue;
      auto& m = maps_[ref.map];
      if (auto it = m.find(v); it != m.end()) {
        row[i] = it->second;
        if (need != required.end()) need->second = true;
      }
    }
    return std::all_of(required.begin(), required.end(), [](const auto& r) { return r.second; });
  }

  // A ledger row without the value it moved (written by an older version) moved its quantity at its cost.
  static void FillAmount(const Table& t, Json& row) {
    const int a = t.Index("amount");
    if (a < 0 || !row[a].is_null()) return;
    auto number = [&](std::string_view key) {
      const int i = t.Index(key);
      return i >= 0 && row[i].is_number() ? row[i].get<double>() : 0.0;
    };
    row[a] = core::roundTwo(number("direction") * number("qty") * number("cost_price"));
  }

  void NoteNumber(const Table& t, const Json& row) {
    for (const auto& n : kNumberColumns) {
      if (n.table_key != t.key) continue;
      const int i = t.Index(n.column);
      if (i < 0 || !row[i].is_string()) return;
      std::string type, date, device;
      int64_t seq = 0;
      if (!SplitNumber(row[i].get_ref<const std::string&>(), &type, &date, &device, &seq)) return;
      if (n.till) {
        char own[8];
        std::snprintf(own, sizeof own, "%04lld", static_cast<long long>(tenant_ % 10000));
        if (device != own) return;  // another tenant's till numbers cannot meet this tenant's
        device.clear();
      }
      auto& top = counters_[{type, date, device}];
      top = std::max(top, seq);
      return;
    }
  }

  core::Result<int64_t> Existing(const Table& t, int col, const Json& value) {
    const std::string sql = "SELECT id FROM " + std::string(t.table) + " WHERE tenant_id=:t AND " +
                            std::string(t.columns[col].Name()) + "=:v";
    auto got = tx_.Get<int64_t>(sql, {{"t", tenant_}, {"v", ToValue(t.columns[col], value)}});
    if (got.ok()) return *got;
    if (got.error().IsNoRows()) return int64_t{0};
    return got.error();
  }

  core::Status Insert(const Table& t, const Json& row) {
    db::Params params;
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (!t.columns[i].written) continue;
      params.Add(t.columns[i].Name(), ToValue(t.columns[i], row[i]));
    }
    auto res = tx_.Exec(CachedInsert(t), params);
    if (!res.ok()) return res.error();
    return core::Ok();
  }

  // The row that ended the import, described in the system's words ("import warehouse: 仓库编码已存在");
  // the store's own text stays in the detail, for the log.
  core::Error StopError(const Table& t, const Json& row, const core::Error& e) const {
    return core::Error::New(errcode::kInternal, StopMessage(t, row, core::SystemWords(e))).Wrap(e.Text());
  }

  std::string StopMessage(const Table& t, const Json& row, const std::string& cause) const {
    std::string head(Singular(t.key));
    if (!phased_) head = "import " + head;
    if (t.key == "categories") {
      if (!phased_) head += " " + std::to_string(row[0].get<int64_t>());
    } else if (t.key == "doc_headers") {
      head += " " + Plain(row[t.Index("doc_no")]);
    } else if (!t.name_column.empty() && (phased_ || t.key != "partners")) {
      head += " " + Quoted(row[t.Index(t.name_column)]);
    }
    return head + ": " + cause;
  }

  void LogSkip(const Table& t, const Json& row, const core::Error& e) const {
    if (t.key == "barcodes") {
      log::Warn(t.skip_message, {log::Err(e), {"barcode", row[t.Index("barcode")]}});
    } else if (t.key == "doc_lines") {
      log::Warn(t.skip_message, {log::Err(e), {"doc_no", row[t.Index("doc_no")]}});
    } else {
      log::Warn(t.skip_message, {log::Err(e)});
    }
  }

  db::Tx& tx_;
  int64_t tenant_;
  IdMaps& maps_;
  ImportReport& report_;
  bool phased_;
  std::vector<int64_t> new_super_admins_;
  std::map<std::tuple<std::string, std::string, std::string>, int64_t> counters_;
};

}  // namespace

core::Result<ImportReport> ImportService::Import(int64_t tenant_id, const SpooledDocument& doc) const {
  // Everything in one transaction; run again from the start (fresh maps and report) when a deadlock
  // or lock-wait time-out ends it.
  ImportReport report;
  core::Status st = db::InTx(*db_, [&](db::Tx& tx) -> core::Status {
    IdMaps maps;
    report = ImportReport{};
    RowWriter w(tx, tenant_id, maps, report, false);
    for (const Table* t : ImportOrder()) {
      NORLA_TRY(w.WriteTable(doc, *t));
      if (t->key == "inv_stock_logs") NORLA_TRY(w.SettleStock());
      if (t->key == "roles") {
        w.GrantSuperAdmin();
        NORLA_TRY(w.UserRoles(doc));
      }
    }
    return w.RaiseCounters();
  });
  if (!st.ok()) return st.error();
  log::Info("migrate: import completed", {{"tenant_id", tenant_id},
                                          {"products", report.Written("products")},
                                          {"partners", report.Written("partners")},
                                          {"docs", report.Written("doc_headers")},
                                          {"pos_txns", report.Written("pos_transactions")},
                                          {"members", report.Written("members")},
                                          {"users", report.Written("users")}});
  return report;
}

core::Result<ImportReport> ImportService::RunPhase(int64_t tenant_id, const std::string& session_id,
                                                   std::string_view phase, const SpooledDocument& doc,
                                                   int64_t now_ms, bool* ran) const {
  if (ran) *ran = false;
  const auto* it = std::find(std::begin(kPhaseOrder), std::end(kPhaseOrder), phase);
  // Begun here rather than through InTx: a phase that fails (a deadlock included) is not run again
  // here; it stays not completed and the client sends it again.
  auto begun = db_->Begin();
  if (!begun.ok()) return core::Error::Internal("begin tx: " + begun.error().Text());
  db::Tx tx = std::move(begun).value();
  // The session's row stays locked until the phase commits or rolls back: another request for it, on
  // this server or another, waits until then and sees what the phase did.
  auto session = LockSession(tx, tenant_id, session_id, now_ms);
  if (!session.ok()) return session.error();
  if (!*session) return core::Error::NoRows();
  if (it == std::end(kPhaseOrder)) return core::Error::New(errcode::kInternal, "unknown phase: " + core::Excerpt(phase));
  const size_t index = static_cast<size_t>(it - std::begin(kPhaseOrder));
  if ((*session)->completed[index]) return ImportReport{};
  auto loaded = LoadSessionMaps(tx, tenant_id, session_id);
  if (!loaded.ok()) return loaded.error();
  IdMaps maps = *loaded;
  ImportReport report;
  RowWriter w(tx, tenant_id, maps, report, true);
  for (const Table* t : ImportOrder()) {
    if (t->phase != phase) continue;
    NORLA_TRY(w.WriteTable(doc, *t));
    if (t->key == "inv_stock_logs") NORLA_TRY(w.SettleStock());
    if (t->key == "roles") NORLA_TRY(w.UserRoles(doc));
  }
  NORLA_TRY(w.RaiseCounters());
  NORLA_TRY(SaveSessionMaps(tx, tenant_id, session_id, *loaded, maps));
  NORLA_TRY(MarkPhaseCompleted(tx, tenant_id, session_id, index));
  if (auto st = tx.Commit(); !st.ok()) {
    return core::Error::Internal("commit phase " + std::string(phase) + ": " + st.error().Text());
  }
  if (ran) *ran = true;
  log::Info("migrate: phase completed", {{"phase", std::string(phase)}, {"tenant", tenant_id}});
  return report;
}

}  // namespace norla::service::migration
