#include "service/finance/events.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/idgen.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/numbers.h"
#include "db/columns.h"
#include "db/db.h"
#include "model/document.h"
#include "model/finance.h"
#include "model/partner.h"
#include "model/stock.h"
#include "repo/document_repo.h"
#include "repo/finance_repo.h"
#include "repo/partner_repo.h"
#include "repo/stock_repo.h"
#include "service/docno/docno.h"
#include "service/finance/dispatcher.h"

namespace norla::service::finance {

using core::Error;
using core::Json;
using core::Result;
using core::Status;

namespace {

constexpr std::string_view kAudited = "DocumentAudited";
constexpr std::string_view kVoided = "DocumentVoided";
constexpr std::string_view kCheckout = "PosCheckoutCompleted";
constexpr std::string_view kRefund = "PosRefundCompleted";
constexpr std::string_view kRecharge = "MemberRecharged";

constexpr std::string_view kRechargeCategory = "会员充值";

// Money paid from stored value was booked when the card was recharged.
constexpr std::string_view kStoredValue = "储值卡";

constexpr int8_t kItemVoided = 9;

// Reads keys of an event object: a missing key or null reads as 0 or "", a value of the wrong JSON
// type makes the whole payload unreadable.
class Reader {
 public:
  explicit Reader(const Json& obj) : obj_(obj) {}

  std::string Text(const char* key) {
    const Json* v = Find(key);
    if (!v) return {};
    if (!v->is_string()) {
      Bad(key, "a text");
      return {};
    }
    return v->get<std::string>();
  }
  double Number(const char* key) {
    const Json* v = Find(key);
    if (!v) return 0;
    if (!v->is_number()) {
      Bad(key, "a number");
      return 0;
    }
    return v->get<double>();
  }
  int64_t Integer(const char* key) {
    const Json* v = Find(key);
    if (!v) return 0;
    const bool too_big = v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX);
    if (!v->is_number_integer() || too_big) {
      Bad(key, "a 64-bit integer");
      return 0;
    }
    return v->get<int64_t>();
  }
  const Json* List(const char* key) {
    const Json* v = Find(key);
    if (!v) return nullptr;
    if (!v->is_array()) {
      Bad(key, "a list");
      return nullptr;
    }
    return v;
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const Json* Find(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Bad(const char* key, const char* want) {
    if (error_.empty()) error_ = fmt::format("event data: {} is not {}", key, want);
  }

  const Json& obj_;
  std::string error_;
};

// The event's JSON object; null reads as an empty object. False with the reason otherwise.
bool ParseObject(std::string_view data, Json& out, std::string& error) {
  out = Json::parse(data, nullptr, false);
  if (out.is_discarded()) {
    error = "event data: not valid JSON";
    return false;
  }
  if (out.is_null()) out = Json::object();
  if (!out.is_object()) {
    error = "event data: not a JSON object";
    return false;
  }
  return true;
}

template <class Item>
struct Ledger;

template <>
struct Ledger<model::FinReceivable> {
  static constexpr docno::Series kSeries = docno::kReceivable;
  static constexpr const char* kName = "receivable";
  static repo::FinReceivableRepo& Repo(const repo::Repos& r) { return *r.fin_receivable; }
  static std::string& No(model::FinReceivable& i) { return i.receivable_no; }
};

template <>
struct Ledger<model::FinPayable> {
  static constexpr docno::Series kSeries = docno::kPayable;
  static constexpr const char* kName = "payable";
  static repo::FinPayableRepo& Repo(const repo::Repos& r) { return *r.fin_payable; }
  static std::string& No(model::FinPayable& i) { return i.payable_no; }
};

}  // namespace

struct FinanceService::AuditedEvent {
  std::string doc_no;
  std::string doc_type;
  int64_t partner_id = 0;
  std::string partner_name;
  double total_amount = 0;
};

FinanceService::FinanceService(const repo::Repos& repos, std::string device_id, const core::Clock& clock)
    : repos_(repos), device_id_(std::move(device_id)), clock_(clock) {}

Result<std::string> FinanceService::NextNo(db::Tx& tx, int64_t tenant_id, const docno::Series& series) {
  const docno::Day day{tenant_id, series, core::FormatLocal(clock_.Now(), "%Y%m%d"), device_id_, device_id_};
  auto no = docno::Draw(tx, *repos_.doc_sequence, day);
  if (!no.ok()) return no.error().Context("next seq");
  return no;
}

Result<model::FinCashflow> FinanceService::IncomeEntry(db::Tx& tx, const Event& event,
                                                       std::string_view category, double amount,
                                                       int64_t line) {
  model::FinCashflow f;
  NORLA_ASSIGN_OR_RETURN(f.flow_no, NextNo(tx, event.tenant_id, docno::kCashflow));
  NORLA_ASSIGN_OR_RETURN(f.id, core::NextID());
  f.tenant_id = event.tenant_id;
  f.flow_type = "income";
  f.category = core::NullString(std::string(category));
  f.amount = amount;
  f.flow_date = core::NullString(core::TodayLocal(clock_));
  f.source_event_id = core::NullInt64(event.id);
  f.source_line = core::NullInt64(line);
  return f;
}

void FinanceService::LogFailure(db::Tx& tx, int64_t tenant_id, std::string_view event_type,
                                std::string_view event_data, std::string_view error_text) {
  log::Error("finance event handler failed", {log::Err(error_text), {"event_type", event_type}});
  model::FinEventFailLog row;
  auto id = core::NextID();
  Status written = core::Ok();
  if (!id.ok()) {
    written = id.error();
  } else {
    row.id = *id;
    row.tenant_id = tenant_id;
    row.event_type = core::NullString(std::string(event_type));
    row.event_data = core::NullString(std::string(event_data));
    row.error_msg = core::NullString(std::string(error_text));
    row.retry_count = 0;
    row.status = 0;
    written = repos_.fin_event_fail_log->Create(tx, row);
  }
  if (!written.ok()) {
    log::Warn("finance: fail log persistence failed (original error logged above)",
              {log::Err(written.error()), {"event_type", event_type}});
  }
}

// ---- DocumentAudited --------------------------------------------------------------------------------

Status FinanceService::Book(db::Tx& tx, int64_t tenant_id, int64_t event_id, std::string_view event_data) {
  return Audited(tx, Event{event_id, tenant_id, event_data}, true);
}

Status FinanceService::OnDocumentAudited(db::Tx& tx, const Event& event) { return Audited(tx, event, false); }

Status FinanceService::Audited(db::Tx& tx, const Event& event, bool at_audit) {
  const int64_t tenant_id = event.tenant_id;
  const std::string_view event_data = event.data;
  Json obj;
  std::string error;
  AuditedEvent ev;
  if (ParseObject(event_data, obj, error)) {
    Reader r(obj);
    ev.doc_no = r.Text("doc_no");
    ev.doc_type = r.Text("doc_type");
    ev.partner_id = r.Integer("partner_id");
    ev.partner_name = r.Text("partner_name");
    ev.total_amount = r.Number("total_amount");
    error = r.error();
  }
  if (!error.empty()) {
    LogFailure(tx, tenant_id, kAudited, event_data, error);
    return core::Ok();
  }

  const bool is_return = ev.doc_type == "ST" || ev.doc_type == "CT";
  if (is_return && at_audit) NORLA_TRY(BookWaiting(tx, tenant_id));
  if (ev.doc_type == "SC") return CreateItem<model::FinReceivable>(tx, event, ev);
  if (ev.doc_type == "ST") return ReduceItems<model::FinReceivable>(tx, event, ev);
  if (ev.doc_type == "CR") return CreateItem<model::FinPayable>(tx, event, ev);
  if (ev.doc_type == "CT") return ReduceItems<model::FinPayable>(tx, event, ev);
  return core::Ok();
}

Status FinanceService::BookWaiting(db::Tx& tx, int64_t tenant_id) {
  // Only the events of a program that leaves its audits to the dispatcher (an earlier version, or a
  // copy of the server not yet upgraded) can still wait here: their receivables and payables, and the
  // reductions and restores before this return, are booked first, in the order written.
  auto& outbox = *repos_.event_outbox;
  NORLA_ASSIGN_OR_RETURN(auto waiting,
                         outbox.ListPendingOf(tx, tenant_id, {std::string(kAudited), std::string(kVoided)}));
  for (const model::EventOutbox& e : waiting) {
    // Waits for a dispatcher booking it now; then it is done, or still ours to book.
    NORLA_ASSIGN_OR_RETURN(bool pending, outbox.LockIfPending(tx, e.id));
    if (!pending) continue;
    const Event event{e.id, e.tenant_id, e.event_data};
    NORLA_ASSIGN_OR_RETURN(Status booked, tx.InSavepoint([&]() -> Status {
      NORLA_TRY(e.event_type == kAudited ? OnDocumentAudited(tx, event) : OnDocumentVoided(tx, event));
      return outbox.MarkProcessed(tx, e.id);
    }));
    if (booked.ok() || IsAlreadyBooked(booked.error())) continue;
    // One refused for its own data stays with the dispatcher, which gives it up in time; a failure of
    // the database fails this audit too, before it could reduce without it.
    if (!IsEventFault(booked.error())) return booked.error().Context("book waiting event");
  }
  return core::Ok();
}

template <class Item>
Status FinanceService::CreateItem(db::Tx& tx, const Event& event, const AuditedEvent& ev) {
  const int64_t tenant_id = event.tenant_id;
  auto& repo = Ledger<Item>::Repo(repos_);
  NORLA_ASSIGN_OR_RETURN(std::optional<model::DocHeader> doc, StandingDocument(tx, tenant_id, ev.doc_no));
  if (!doc) return core::Ok();
  // The events of one document may still be handled out of order (an audit given up for its own fault
  // and handed over again later, events written within one second), so a void may have come first and
  // found nothing to cancel: the item of a voided document is booked voided, as the void would have
  // left it.
  const bool voided = doc->status == model::kDocVoided;
  const int64_t partner_id = doc->partner_id.valid ? doc->partner_id.value : 0;
  // One item per document number: an earlier event of this audit booked it already.
  auto existing = repo.GetByDocNo(tx, tenant_id, ev.doc_no);
  if (existing.ok()) return core::Ok();
  if (!existing.error().IsNoRows()) return existing.error().Context("find by doc_no");

  NORLA_ASSIGN_OR_RETURN(std::string no, NextNo(tx, tenant_id, Ledger<Item>::kSeries));
  NORLA_ASSIGN_OR_RETURN(int64_t id, core::NextID());
  Item item;
  item.id = id;
  item.tenant_id = tenant_id;
  Ledger<Item>::No(item) = std::move(no);
  item.doc_no = core::NullString(ev.doc_no);
  if (partner_id > 0) {
    item.partner_id = core::NullInt64(partner_id);
    // The stock engine's event names the partner only by identifier; the per-partner summaries group
    // by name too, so take it from the partner record when the event has none.
    if (!ev.partner_name.empty()) {
      item.partner_name = core::NullString(ev.partner_name);
    } else {
      // A partner deleted since (or never of this tenant) leaves the name empty; a failed read fails
      // the booking, which is tried again.
      auto p = repos_.partner->GetByID(tx, tenant_id, partner_id);
      if (p.ok()) {
        if (!p->partner_name.empty()) item.partner_name = core::NullString(p->partner_name);
      } else if (!p.error().IsNoRows()) {
        return p.error().Context("read partner");
      }
    }
  } else if (!ev.partner_name.empty()) {
    item.partner_name = core::NullString(ev.partner_name);
  }
  item.total_amount = doc->total_amount;
  item.paid_amount = 0;
  item.balance = voided ? 0 : doc->total_amount;
  item.status = voided ? kItemVoided : 0;
  item.sync_version = 0;
  item.source_event_id = core::NullInt64(event.id);
  return repo.Create(tx, item);
}

template <class Item>
Status FinanceService::ReduceItems(db::Tx& tx, const Event& event, const AuditedEvent& ev) {
  const int64_t tenant_id = event.tenant_id;
  const std::string_view event_data = event.data;
  const char* name = Ledger<Item>::kName;
  auto& repo = Ledger<Item>::Repo(repos_);
  NORLA_ASSIGN_OR_RETURN(std::optional<model::DocHeader> doc, StandingDocument(tx, tenant_id, ev.doc_no));
  // A return voided since has nothing left to reduce; one reduced by an earlier event of this audit
  // is done.
  if (!doc || doc->status != model::kDocAudited) return core::Ok();
  NORLA_ASSIGN_OR_RETURN(bool reduced, repo.HasReductions(tx, tenant_id, ev.doc_no));
  if (reduced) return core::Ok();
  const int64_t partner_id = doc->partner_id.valid ? doc->partner_id.value : 0;
  if (partner_id <= 0) {
    // Without a partner there is no telling whose items a return settles.
    LogFailure(tx, tenant_id, kAudited, event_data,
               fmt::format("return {} has no partner; no {} reduced", ev.doc_no, name));
    return core::Ok();
  }
  double remaining = core::roundTwo(doc->total_amount);
  if (remaining <= 0) return core::Ok();

  auto open = repo.ListOpen(tx, tenant_id, partner_id);
  if (!open.ok()) return open.error().Context(fmt::format("list open {}s", name));
  for (auto& item : *open) {
    if (remaining <= 0) break;
    double applied = std::min(remaining, item.balance);
    auto settled = repo.SettleForEvent(tx, tenant_id, item, applied, event.id, ev.doc_no);
    if (!settled.ok())
      return settled.error().Context(fmt::format("update {} {}", name, Ledger<Item>::No(item)));
    if (!*settled) {
      return core::Error::Internal(fmt::format("update {} {}: not settleable", name, Ledger<Item>::No(item)));
    }
    remaining = core::roundTwo(remaining - applied);
  }
  if (remaining > 0) {
    LogFailure(tx, tenant_id, kAudited, event_data,
               fmt::format("return {}: {} left over after the open {}s of partner {}", ev.doc_no,
                           core::FormatG(remaining), name, partner_id));
  }
  return core::Ok();
}

// ---- DocumentVoided ---------------------------------------------------------------------------------

Status FinanceService::OnDocumentVoided(db::Tx& tx, const Event& event) {
  const int64_t tenant_id = event.tenant_id;
  const std::string_view event_data = event.data;
  Json obj;
  std::string error;
  std::string doc_no;
  std::string doc_type;
  if (ParseObject(event_data, obj, error)) {
    Reader r(obj);
    doc_no = r.Text("doc_no");
    doc_type = r.Text("doc_type");
    error = r.error();
  }
  if (!error.empty()) {
    LogFailure(tx, tenant_id, kVoided, event_data, error);
    return core::Ok();
  }
  // A voided return gives back what it took, on the items it took it from.
  if (doc_type == "ST") return RestoreReductions<model::FinReceivable>(tx, tenant_id, doc_no);
  if (doc_type == "CT") return RestoreReductions<model::FinPayable>(tx, tenant_id, doc_no);
  NORLA_ASSIGN_OR_RETURN(bool found, VoidItem<model::FinReceivable>(tx, tenant_id, doc_no, event_data));
  if (found) return core::Ok();
  auto payable = VoidItem<model::FinPayable>(tx, tenant_id, doc_no, event_data);
  if (!payable.ok()) return payable.error();
  return core::Ok();
}

template <class Item>
Status FinanceService::RestoreReductions(db::Tx& tx, int64_t tenant_id, std::string_view doc_no) {
  auto restored = Ledger<Item>::Repo(repos_).RestoreReductions(tx, tenant_id, doc_no);
  if (!restored.ok()) return restored.error().Context(fmt::format("restore {}s of {}", Ledger<Item>::kName, doc_no));
  return core::Ok();
}

Result<std::optional<model::DocHeader>> FinanceService::StandingDocument(db::Tx& tx, int64_t tenant_id,
                                                                         std::string_view doc_no) {
  // Locked until the booking commits, so that an unaudit or a void of the document waits for it and
  // then finds what it booked. An event may be older than the document's state: unaudited since (and
  // edited, audited again or deleted) or voided. The ledger follows the document as it stands: nothing
  // for a document that is not audited or voided (its next audit books it), else its current amount
  // and partner.
  auto doc = repos_.doc_header->GetByDocNoForUpdate(tx, tenant_id, doc_no);
  if (!doc.ok()) {
    if (doc.error().IsNoRows()) return std::optional<model::DocHeader>();
    return doc.error().Context("read document");
  }
  if (doc->status != model::kDocAudited && doc->status != model::kDocVoided) {
    return std::optional<model::DocHeader>();
  }
  return std::optional<model::DocHeader>(std::move(doc).value());
}

// ---- unaudit and void -------------------------------------------------------------------------------

Status FinanceService::TakeBack(db::Tx& tx, int64_t tenant_id, std::string_view doc_no,
                                std::string_view doc_type) {
  if (doc_type == "SC") return ReleaseItem<model::FinReceivable>(tx, tenant_id, doc_no, false);
  if (doc_type == "CR") return ReleaseItem<model::FinPayable>(tx, tenant_id, doc_no, false);
  if (doc_type == "ST") return RestoreReductions<model::FinReceivable>(tx, tenant_id, doc_no);
  if (doc_type == "CT") return RestoreReductions<model::FinPayable>(tx, tenant_id, doc_no);
  return core::Ok();
}

Status FinanceService::Cancel(db::Tx& tx, int64_t tenant_id, std::string_view doc_no, std::string_view doc_type) {
  if (doc_type == "SC") return ReleaseItem<model::FinReceivable>(tx, tenant_id, doc_no, true);
  if (doc_type == "CR") return ReleaseItem<model::FinPayable>(tx, tenant_id, doc_no, true);
  // A voided return gives back what its audit took, as it took it: at once.
  if (doc_type == "ST") return RestoreReductions<model::FinReceivable>(tx, tenant_id, doc_no);
  if (doc_type == "CT") return RestoreReductions<model::FinPayable>(tx, tenant_id, doc_no);
  return core::Ok();
}

template <class Item>
Status FinanceService::ReleaseItem(db::Tx& tx, int64_t tenant_id, std::string_view doc_no, bool voiding) {
  auto& repo = Ledger<Item>::Repo(repos_);
  const char* name = Ledger<Item>::kName;
  // Locked: a receipt or a return settling it meanwhile either comes first and refuses the correction,
  // or finds it gone (voided).
  auto found = repo.GetByDocNoForUpdate(tx, tenant_id, doc_no);
  if (!found.ok()) {
    // Not booked yet: the audit's event, when it comes, finds the document saved and books nothing, or
    // voided and books the item voided.
    if (found.error().IsNoRows()) return core::Ok();
    return found.error().Context(fmt::format("find {}", name));
  }
  Item item = std::move(found).value();
  if (item.paid_amount == 0 && item.status != 1 && item.status != 2) {
    if (voiding) {
      if (item.status == kItemVoided) return core::Ok();
      item.status = kItemVoided;
      item.balance = 0;
      return repo.Update(tx, item);
    }
    NORLA_ASSIGN_OR_RETURN(bool deleted, repo.DeleteUnsettled(tx, tenant_id, item.id));
    if (deleted) return core::Ok();
  }
  // Money moved against it: the settlement has to be undone first, by a person.
  NORLA_ASSIGN_OR_RETURN(std::vector<std::string> by, repo.SettledBy(tx, tenant_id, item.id));
  const bool receivable = std::is_same_v<Item, model::FinReceivable>;
  std::string refs;
  for (const std::string& no : by) refs += (refs.empty() ? "" : "、") + no;
  return Error::New(errcode::kBadRequest,
                    fmt::format("{}{}已{} {}{}，不能{}", receivable ? "应收款" : "应付款", Ledger<Item>::No(item),
                                receivable ? "收款" : "付款", core::FormatG(core::roundTwo(item.paid_amount)),
                                refs.empty() ? "" : "（" + refs + "）", voiding ? "作废" : "反审核"));
}

template <class Item>
Result<bool> FinanceService::VoidItem(db::Tx& tx, int64_t tenant_id, std::string_view doc_no,
                                      std::string_view event_data) {
  auto& repo = Ledger<Item>::Repo(repos_);
  // Locked: a receipt settling it meanwhile must not be overwritten by the void.
  auto found = repo.GetByDocNoForUpdate(tx, tenant_id, doc_no);
  if (!found.ok()) {
    if (found.error().IsNoRows()) return false;
    return found.error().Context("find by doc_no");
  }
  Item item = std::move(found).value();
  const char* name = Ledger<Item>::kName;
  if (item.paid_amount > 0) {
    // Money already moved against it: undoing that is a person's decision.
    log::Warn(fmt::format("{} partially paid, cannot auto-void", name), {{"doc_no", doc_no}});
    LogFailure(tx, tenant_id, kVoided, event_data,
               fmt::format("{} {} partially paid", name, Ledger<Item>::No(item)));
    return true;
  }
  if (item.status == kItemVoided) return true;
  item.status = kItemVoided;
  item.balance = 0;
  NORLA_TRY(repo.Update(tx, item));
  return true;
}

// ---- till -------------------------------------------------------------------------------------------

Status FinanceService::OnPosCheckout(db::Tx& tx, const Event& event) {
  const int64_t tenant_id = event.tenant_id;
  const std::string_view event_data = event.data;
  struct Payment {
    std::string method_name;
    double amount = 0;
    double change = 0;
  };
  Json obj;
  std::string error;
  std::string txn_no;
  std::vector<Payment> payments;
  if (ParseObject(event_data, obj, error)) {
    Reader r(obj);
    txn_no = r.Text("txn_no");
    if (const Json* list = r.List("payments")) {
      for (const Json& p : *list) {
        if (p.is_null()) {
          payments.emplace_back();
          continue;
        }
        if (!p.is_object()) {
          error = "event data: a payment is not an object";
          break;
        }
        Reader pr(p);
        Payment pay{pr.Text("method_name"), pr.Number("amount"), pr.Number("change")};
        if (!pr.ok()) {
          error = pr.error();
          break;
        }
        payments.push_back(std::move(pay));
      }
    }
    if (error.empty()) error = r.error();
  }
  if (!error.empty()) {
    LogFailure(tx, tenant_id, kCheckout, event_data, error);
    return core::Ok();
  }

  for (size_t line = 0; line < payments.size(); ++line) {
    const Payment& pay = payments[line];
    if (pay.method_name == kStoredValue) continue;
    // The shop keeps what was tendered less the change handed back.
    NORLA_ASSIGN_OR_RETURN(model::FinCashflow f,
                           IncomeEntry(tx, event, "销售收入", core::roundTwo(pay.amount - pay.change),
                                       static_cast<int64_t>(line)));
    f.payment_method = core::NullString(pay.method_name);
    f.ref_no = core::NullString(txn_no);
    auto created = repos_.fin_cashflow->Create(tx, f);
    if (!created.ok()) {
      // The whole checkout is rolled back and handed over again after a wait; a database fault never
      // gives it up. A second booking of the event refused by its key is no failure.
      if (!IsAlreadyBooked(created.error())) {
        log::Error("finance event handler failed",
                   {log::Err(created.error()), {"event_type", std::string(kCheckout)}});
      }
      return created.error().Context("create cash flow");
    }
  }
  return core::Ok();
}

Status FinanceService::OnPosRefund(db::Tx& tx, const Event& event) {
  const int64_t tenant_id = event.tenant_id;
  const std::string_view event_data = event.data;
  Json obj;
  std::string error;
  std::string txn_no;
  double refund_amount = 0;
  double stored_amount = 0;
  std::optional<double> paid_amount;
  if (ParseObject(event_data, obj, error)) {
    Reader r(obj);
    txn_no = r.Text("txn_no");
    refund_amount = r.Number("refund_amount");
    // Events written before refunds gave stored value back carry no stored_amount: all paid out.
    stored_amount = r.Number("stored_amount");
    // What the refund paid out in money. Events written before refunds paid back only what their sale
    // took carry none: they paid their line amounts less the stored value.
    if (obj.contains("paid_amount")) paid_amount = r.Number("paid_amount");
    error = r.error();
  }
  if (!error.empty()) {
    LogFailure(tx, tenant_id, kRefund, event_data, error);
    return core::Ok();
  }
  // What went back onto a member's stored value never left the till: only the rest is booked. A refund
  // given back wholly to stored value books nothing, as a sale paid wholly from it does.
  const double paid_out = core::roundTwo(paid_amount ? *paid_amount : refund_amount - stored_amount);
  if (stored_amount > 0 && paid_out == 0) return core::Ok();
  NORLA_ASSIGN_OR_RETURN(model::FinCashflow f, IncomeEntry(tx, event, "销售退款", 0.0 - paid_out, 0));
  f.ref_no = core::NullString(txn_no);
  return repos_.fin_cashflow->Create(tx, f);
}

// ---- member -----------------------------------------------------------------------------------------

Status FinanceService::OnMemberRecharged(db::Tx& tx, const Event& event) {
  const int64_t tenant_id = event.tenant_id;
  const std::string_view event_data = event.data;
  Json obj;
  std::string error;
  double amount = 0;
  std::string method;
  std::string member_name;
  std::string mobile;
  int64_t operator_id = 0;
  if (ParseObject(event_data, obj, error)) {
    Reader r(obj);
    amount = r.Number("amount");
    method = r.Text("payment_method");
    member_name = r.Text("member_name");
    mobile = r.Text("mobile");
    operator_id = r.Integer("operator_id");
    error = r.error();
  }
  if (!error.empty()) {
    LogFailure(tx, tenant_id, kRecharge, event_data, error);
    return core::Ok();
  }
  // Stored value paid for with stored value brings no money in.
  if (method == kStoredValue) return core::Ok();
  // The money paid in; the bonus credited on top was never paid.
  NORLA_ASSIGN_OR_RETURN(model::FinCashflow f,
                         IncomeEntry(tx, event, kRechargeCategory, core::roundTwo(amount), 0));
  if (!method.empty()) {
    f.payment_method = core::NullString(db::ClipToColumn(method, "fin_cashflow", "payment_method"));
  }
  if (operator_id > 0) f.operator_id = core::NullInt64(operator_id);
  std::string whose = member_name;
  if (!mobile.empty()) whose += whose.empty() ? mobile : " " + mobile;
  if (!whose.empty()) {
    f.remark = core::NullString(db::ClipToColumn("会员 " + whose, "fin_cashflow", "remark"));
  }
  return repos_.fin_cashflow->Create(tx, f);
}

void RegisterHandlers(Dispatcher& dispatcher, std::shared_ptr<FinanceService> service) {
  auto bind = [&](std::string_view type, Status (FinanceService::*fn)(db::Tx&, const Event&)) {
    dispatcher.Subscribe(std::string(type), [service, fn](db::Tx& tx, const Event& event) {
      return ((*service).*fn)(tx, event);
    });
  };
  bind(kAudited, &FinanceService::OnDocumentAudited);
  bind(kVoided, &FinanceService::OnDocumentVoided);
  bind(kCheckout, &FinanceService::OnPosCheckout);
  bind(kRefund, &FinanceService::OnPosRefund);
  bind(kRecharge, &FinanceService::OnMemberRecharged);
}

}  // namespace norla::service::finance
