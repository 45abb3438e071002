/*
 * Keeps one tenant as a public trial account and puts it back to a fixed set of sample data, on
 * request or by a daily task. The tenant's id is a setting stored under tenant 0; a reset reads
 * it, checks that the tenant may be wiped, then deletes its rows and seeds new ones in a single
 * transaction. The same eligibility check guards both the choice of the tenant and each reset. The
 * mutex covers only the scheduler's start and stop, not the resets themselves.
 */
#include "service/trialtenant/service.h"

#include <exception>
#include <map>

#include "core/daily_task.h"
#include "core/numbers.h"
#include "core/idgen.h"
#include "core/logger.h"
#include "db/db.h"
#include "model/config.h"
#include "model/identity.h"
#include "repo/config_repo.h"
#include "repo/identity_repo.h"
#include "repo/repos.h"

namespace norla::service::trialtenant {

using core::Error;
using core::Result;
using core::Status;

// ResetTenant deletes from these in order, filtering by tenant_id, so a table added here needs
// that column. Lines, payments and logs stand before the documents, members or webhooks they
// belong to; keep it so, since a foreign key would refuse the opposite order. The bound is part of
// the type: with fewer names than 54 the rest would be empty, and the DELETE built from an empty
// name would fail the whole reset.
const std::string_view kResetTables[54] = {
    "pos_payment",
    "pos_transaction_line",
    "pos_transaction",
    "pos_pending_order",
    "pos_shift",
    "inv_count_line",
    "inv_count_header",
    "inv_price_change",
    "inv_stock_log",
    "inv_stock",
    "biz_doc_line",
    "biz_doc_header",
    "biz_doc_sequence",
    "fin_receipt_line",
    "fin_receipt",
    "fin_payment_line",
    "fin_payment",
    "fin_cashflow",
    "fin_expense",
    "fin_settlement",
    "fin_event_reduction",
    "fin_event_fail_log",
    "fin_receivable",
    "fin_payable",
    "mbr_consume_log",
    "mbr_points_log",
    "mbr_recharge_log",
    "mbr_member",
    "mbr_level",
    "md_barcode",
    "md_product_image",
    "md_product",
    "md_partner_contact",
    "md_partner_address",
    "md_partner",
    "md_partner_category",
    "md_category",
    "md_brand",
    "md_unit",
    "md_payment_method",
    "md_warehouse",
    "chain_store_price",
    "chain_store_user",
    "chain_store",
    "event_outbox",
    "sync_changelog",
    "sync_conflict_log",
    "sys_audit_log",
    "sys_notification",
    "sys_webhook_log",
    "sys_webhook",
    "supplier_token",
    // Keys and devices of the demo tenant would outlive the public data they were made for.
    "sys_api_key",
    "sync_device",
};

core::TimePoint nextRunAt(core::TimePoint now, int hour) { return core::NextLocalHour(now, hour); }

// The key serves only the error text, so a bad setting can be found by name. The range is not
// checked here: "0" parses to 0, which Reset takes as not configured, and a negative id is turned
// down later by CheckEligible.
Result<int64_t> parseTenantID(std::string_view key, std::string_view text) {
  int64_t v = 0;
  if (!core::ParseInt64(text, v))
    return Error::Internal("invalid " + std::string(key) + " value \"" + std::string(text) +
                           "\": not a decimal integer");
  return v;
}

Service::Service(repo::Repos& repos, bool standalone, const core::Clock& clock)
    : repos_(repos), standalone_(standalone), clock_(clock) {}

// The scheduled task holds a pointer to this object, so it has to be joined before the members go
// away.
Service::~Service() { Stop(); }

// Tenant 0 is the scope SetTrialTenantID writes to; the two must stay the same.
Result<std::string> Service::lookupConfig(std::string_view key) {
  NORLA_ASSIGN_OR_RETURN(model::SysConfig c, repos_.sys_config->Get(0, key));
  return c.config_value;
}

// The trial setting wins, and the demo setting is used when the first is absent, empty or cannot
// be read. A trial value that is present but not a number is an error and does not fall back: with
// a demo value of "7", an empty trial value gives 7, while "x" fails. 0 means that neither names a
// tenant, which is also the answer when the demo setting cannot be read.
Result<int64_t> Service::TrialTenantID() {
  auto v = lookupConfig("trial.tenant_id");
  if (v.ok() && !v->empty()) return parseTenantID("trial.tenant_id", *v);
  auto d = lookupConfig("demo.tenant_id");
  if (!d.ok() || d->empty()) return int64_t{0};
  return parseTenantID("demo.tenant_id", *d);
}

// The checks that need no database come first. A missing tenant is answered as not found, while a
// failed lookup is wrapped as an internal error, so the two stay distinct for the caller.
Status Service::CheckEligible(int64_t tenant_id) {
  if (standalone_) return errcode::ErrBadRequest.Wrap("standalone mode has no demo tenant");
  if (tenant_id <= 0) return Error::New(400, "invalid tenant_id");
  if (tenant_id == 1) return Error::New(errcode::ErrBadRequest.code(), "默认账套不能设为试用账套");
  auto t = repos_.tenant->GetByID(tenant_id);
  if (!t.ok()) {
    if (t.error().IsNoRows()) return errcode::ErrNotFound;
    return errcode::ErrInternal.Wrap(t.error());
  }
  if (t->is_opened != 0) return Error::New(errcode::ErrBadRequest.code(), "已开账的账套不能设为试用账套");
  return {};
}

// True only when the tenant is the configured trial one and the user id, looked up within that
// tenant, carries exactly this username. Any failed lookup answers false.
bool Service::IsPublishedUser(int64_t tenant_id, int64_t user_id, std::string_view username) {
  auto demo = TrialTenantID();
  if (!demo.ok() || *demo != tenant_id) return false;
  auto user = repos_.user->GetByID(tenant_id, user_id);
  return user.ok() && user->username == username;
}

Status Service::SetTrialTenantID(int64_t tenant_id) {
  NORLA_TRY(CheckEligible(tenant_id));
  const std::string value = std::to_string(tenant_id);
  auto current = lookupConfig("trial.tenant_id");
  // Compares with the trial setting alone, so an id that so far came from the demo setting is
  // still written. A current value that cannot be read counts as different and leads to the write.
  if (current.ok() && *current == value) return {};
  model::SysConfig c;
  NORLA_ASSIGN_OR_RETURN(c.id, core::NextID());
  c.tenant_id = 0;
  c.config_key = "trial.tenant_id";
  c.config_value = value;
  c.config_type = "string";
  return repos_.sys_config->Upsert(c);
}

Status Service::Reset() {
  NORLA_ASSIGN_OR_RETURN(int64_t id, TrialTenantID());
  // A distinct error, because the scheduled run passes over it in silence.
  if (id == 0) return ErrTrialNotConfigured;
  return ResetTenant(id);
}

Status Service::ResetTenant(int64_t tenant_id) {
  // A setting written past the endpoint (or a tenant that opened its books since) is never wiped.
  NORLA_TRY(CheckEligible(tenant_id));
  log::Info("trial tenant: starting reset", {{"tenant_id", tenant_id}});
  // The seed has to share the wipe's transaction: committed apart, a failed seed would leave the
  // tenant empty. The first failing table stops the loop, and its name goes into the error.
  Status reset = db::InTx(repos_.DB(), [&](db::Tx& tx) -> Status {
    for (std::string_view table : kResetTables) {
      // Table names come from the fixed list above, never from input.
      auto r = tx.Exec("DELETE FROM " + std::string(table) + " WHERE tenant_id=:t", {{"t", tenant_id}});
      if (!r.ok()) return r.error().Context("wipe " + std::string(table));
    }
    if (auto st = seedTrialData(tx, tenant_id); !st.ok()) return st.error().Context("seed");
    return core::Ok();
  });
  if (!reset.ok()) return reset;
  log::Info("trial tenant: reset complete", {{"tenant_id", tenant_id}});
  return {};
}

// Expects the tenant's tables to be empty, as the wipe leaves them, because codes such as WH001
// and M001 are fixed. The order matters: warehouse, categories, brands and units come before the
// products that refer to them, and the level before its member.
Status Service::seedTrialData(db::Executor& tx, int64_t t) {
  // Stored stamps of these tables are UTC everywhere else in the system.
  const std::string now = core::NowUTCText(clock_);
  // Adds the id, tenant and stamp to the caller's parameters, so each statement names :id, :t and
  // :now and callers do not pass these themselves. The stamp is taken once, which gives all seeded
  // rows the same time. The new id is returned for rows that refer to it.
  auto insert = [&](const std::string& what, std::string_view sql, db::Params p) -> Result<int64_t> {
    auto id = core::NextID();
    if (!id.ok()) return id.error().Context(what);
    p.Add("id", *id).Add("t", t).Add("now", now);
    auto r = tx.Exec(sql, p);
    if (!r.ok()) return r.error().Context(what);
    return *id;
  };

  NORLA_ASSIGN_OR_RETURN(
      int64_t wh, insert("warehouse",
                         "INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name, is_default, "
                         "is_active, sort_order, created_at, updated_at) "
                         "VALUES (:id, :t, 'WH001', '默认仓库', 1, 1, 0, :now, :now)",
                         {}));
  struct Method {
    const char* name;
    const char* code;
    int sort;
  };
  for (const Method& m : {Method{"现金", "CASH", 1}, Method{"微信", "WECHAT", 2}, Method{"支付宝", "ALIPAY", 3}}) {
    NORLA_TRY(insert(std::string("payment method ") + m.code,
                     "INSERT INTO md_payment_method (id, tenant_id, method_name, method_code, is_active, "
                     "sort_order, created_at) VALUES (:id, :t, :name, :code, 1, :sort, :now)",
                     {{"name", m.name}, {"code", m.code}, {"sort", m.sort}}));
  }
  // Ids by name, for the products below. The names there must be spelled exactly as here:
  // operator[] on an unknown name adds an entry of 0, and the product would be stored with that id
  // without an error.
  std::map<std::string, int64_t> category, brand, unit;
  int sort = 0;
  for (const char* name : {"饮料", "零食", "日用品"}) {
    // The counter is raised before use, so the three categories get 1, 2 and 3; it is set back to
    // 0 for brands and again for units.
    NORLA_ASSIGN_OR_RETURN(category[name], insert(std::string("category ") + name,
                                                  "INSERT INTO md_category (id, tenant_id, category_name, "
                                                  "parent_id, sort_order, created_at, updated_at) "
                                                  "VALUES (:id, :t, :name, 0, :sort, :now, :now)",
                                                  {{"name", name}, {"sort", ++sort}}));
  }
  sort = 0;
  for (const char* name : {"康师傅", "农夫山泉", "可口可乐"}) {
    NORLA_ASSIGN_OR_RETURN(brand[name], insert(std::string("brand ") + name,
                                               "INSERT INTO md_brand (id, tenant_id, brand_name, sort_order, "
                                               "created_at) VALUES (:id, :t, :name, :sort, :now)",
                                               {{"name", name}, {"sort", ++sort}}));
  }
  sort = 0;
  for (const char* name : {"个", "瓶", "包"}) {
    NORLA_ASSIGN_OR_RETURN(unit[name], insert(std::string("unit ") + name,
                                              "INSERT INTO md_unit (id, tenant_id, unit_name, sort_order, "
                                              "created_at) VALUES (:id, :t, :name, :sort, :now)",
                                              {{"name", name}, {"sort", ++sort}}));
  }
  struct Product {
    const char* code;
    const char* name;
    const char* barcode;
    const char* category;
    const char* brand;
    const char* unit;
    double retail;
    double cost;
    double qty;
  };
  const Product products[] = {
      {"P001", "康师傅红烧牛肉面 105g", "6920152400791", "零食", "康师傅", "包", 4.5, 3.2, 50},
      {"P002", "农夫山泉饮用水 550ml", "6921168509256", "饮料", "农夫山泉", "瓶", 2.0, 1.2, 100},
      {"P003", "可口可乐 330ml", "6928804011029", "饮料", "可口可乐", "瓶", 3.0, 1.8, 80},
      {"P004", "乐事薯片黄瓜味 70g", "6924743919532", "零食", "康师傅", "包", 6.0, 4.0, 30},
      {"P005", "纸巾抽取式 200抽", "6901028001234", "日用品", "康师傅", "包", 8.5, 5.0, 40},
  };
  for (const Product& p : products) {
    NORLA_ASSIGN_OR_RETURN(
        int64_t pid, insert(std::string("product ") + p.code,
                            "INSERT INTO md_product (id, tenant_id, product_code, product_name, category_id, "
                            "brand_id, unit_id, retail_price, cost_price, status, is_active, created_at, "
                            "updated_at) VALUES (:id, :t, :code, :name, :cat, :brand, :unit, :retail, :cost, 1, "
                            "1, :now, :now)",
                            {{"code", p.code},
                             {"name", p.name},
                             {"cat", category[p.category]},
                             {"brand", brand[p.brand]},
                             {"unit", unit[p.unit]},
                             {"retail", p.retail},
                             {"cost", p.cost}}));
    NORLA_TRY(insert(std::string("barcode for ") + p.code,
                     "INSERT INTO md_barcode (id, tenant_id, product_id, barcode, barcode_type, created_at) "
                     "VALUES (:id, :t, :pid, :barcode, 'main', :now)",
                     {{"pid", pid}, {"barcode", p.barcode}}));
    // Quantity times cost, rounded to cents so 50 x 3.2 is exactly 160.
    const double amount = core::roundTwo(p.qty * p.cost);
    // The amount bound here is also the opening movement's, so stock and log agree. For P003, 80
    // at 1.8 gives 144: the stock row holds 80 worth 144, and the movement goes from 0 to 80 with
    // the same 144.
    NORLA_TRY(insert(std::string("stock for ") + p.code,
                     "INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty, cost_amount, "
                     "avg_cost, updated_at) VALUES (:id, :t, :wh, :pid, :qty, :amount, :cost, :now)",
                     {{"wh", wh}, {"pid", pid}, {"qty", p.qty}, {"amount", amount}, {"cost", p.cost}}));
    // The opening movement the stock's value adds up from.
    NORLA_TRY(
        insert(std::string("opening stock of ") + p.code,
               "INSERT INTO inv_stock_log (id, tenant_id, warehouse_id, product_id, doc_no, biz_type, "
               "direction, qty, cost_price, amount, before_qty, after_qty, remark, created_at) VALUES (:id, "
               ":t, :wh, :pid, :no, 'INIT', 1, :qty, :cost, :amount, 0, :qty, '期初库存', :now)",
               {{"wh", wh},
                {"pid", pid},
                {"no", std::string("INIT-") + p.code},
                {"qty", p.qty},
                {"amount", amount},
                {"cost", p.cost}}));
  }
  // The deduced pairs hold const char*, so literals of different lengths still give one type, as
  // the braced list requires.
  for (auto [name, type] : {std::pair{"试用供应商", "supplier"}, std::pair{"试用客户", "customer"}}) {
    NORLA_TRY(insert(std::string("partner ") + name,
                     "INSERT INTO md_partner (id, tenant_id, partner_name, partner_type, is_active, created_at, "
                     "updated_at) VALUES (:id, :t, :name, :type, 1, :now, :now)",
                     {{"name", name}, {"type", type}}));
  }
  NORLA_ASSIGN_OR_RETURN(int64_t level,
                         insert("member level",
                                "INSERT INTO mbr_level (id, tenant_id, level_name, min_amount, discount_rate, "
                                "points_rate, sort_order, created_at, updated_at) "
                                "VALUES (:id, :t, '普通会员', 0, 1000, 1.0, 1, :now, :now)",
                                {}));
  NORLA_TRY(insert("sample member",
                   "INSERT INTO mbr_member (id, tenant_id, card_no, member_name, mobile, level_id, points_balance, "
                   "stored_balance, is_active, created_at, updated_at) "
                   "VALUES (:id, :t, 'M001', '试用会员', '13800000000', :level, 50, 100.0, 1, :now, :now)",
                   {{"level", level}}));
  return {};
}

// A second call while the scheduler exists does nothing. Once Stop has run, stopping_ stays set
// and no later call can start it again.
void Service::StartScheduler() {
  std::lock_guard lock(mu_);
  if (scheduler_ || stopping_) return;
  scheduler_ = std::make_unique<core::DailyTask>(
      "trial tenant reset", 3,
      [this](core::TimePoint) {
        // Runs without mu_, so a long reset does not block StartScheduler. A failure ends here in
        // the log, as the task has no caller to hand it to.
        Status st = Reset();
        if (!st.ok() && !st.error().Is(ErrTrialNotConfigured))
          log::Error("trial tenant: scheduled reset failed", {log::Err(st.error())});
      },
      clock_);
}

// May be called more than once: a later call finds no scheduler to move and resets an empty
// pointer.
void Service::Stop() {
  std::unique_ptr<core::DailyTask> scheduler;
  {
    std::lock_guard lock(mu_);
    // The flag and the move share one lock, so a concurrent StartScheduler either finishes first
    // and has its task joined below, or sees the flag and creates none.
    stopping_ = true;
    scheduler = std::move(scheduler_);
  }
  scheduler.reset();  // ends and joins the task, outside mu_
}

}  // namespace norla::service::trialtenant
