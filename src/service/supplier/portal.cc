/*
 * Issues and checks supplier access tokens and serves a supplier its purchase documents through
 * SQL of its own. GenerateToken hands out the plain token and stores only its hash; ValidateToken
 * hashes what is presented and looks that up, yielding the tenant and partner ids. The order
 * methods take those ids as given and check no token, so a caller has to validate first. Their
 * header lookups are narrowed by tenant, partner and document type. ConfirmShipment also reports
 * the changed header to the sync tracker.
 */
#include "service/supplier/portal.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "core/error.h"
#include "core/logger.h"
#include "core/text.h"
#include "db/columns.h"
#include "db/db.h"
#include "model/document.h"
#include "repo/repos.h"
#include "repo/sync_tracker.h"

namespace norla::service::supplier {

// The delegated constructor has already installed the no-op tracker and the system clock; the body
// then swaps in the set's tracker.
Service::Service(const repo::Repos& repos) : Service(repos.db) { WithSyncTracker(repos.sync); }

namespace {

// One error for all refusals, so the answer does not tell an unknown token from an expired one.
const core::Error kErrInvalidToken = errcode::ErrUnauthorized.Wrap("invalid or expired token");

// The local time `days` calendar days after `now`, at the same time of day.
std::string LocalPlusDays(core::TimePoint now, int days) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm lt{};
  localtime_r(&t, &lt);
  // The day may run past the end of the month, and mktime carries it over: 30 January plus 3 gives
  // day 33, which becomes 2 February.
  lt.tm_mday += days;
  // Lets mktime work out daylight saving for the target date. Keeping today's flag would shift the
  // time by an hour when the clocks change in between.
  lt.tm_isdst = -1;
  std::time_t later = std::mktime(&lt);
  std::tm out{};
  localtime_r(&later, &out);
  char buf[32];
  // Zero-padded from year to second, so comparing the texts orders them by time. ValidateToken
  // relies on this when it compares the column with core::FormatLocal's output.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &out);
  return buf;
}

// Purchase orders and receipts: the only documents a supplier sees or touches.
constexpr char kSupplierDocs[] = " AND doc_type IN ('CD','CR')";

// The marked remark written over the remark it was made from, while the order is unmarked.
constexpr char kShip[] =
    "UPDATE biz_doc_header SET remark = :remark"
    " WHERE tenant_id=:tenant AND partner_id=:partner AND doc_no=:doc_no AND doc_type IN ('CD','CR')"
    " AND status=:status AND COALESCE(remark,'') = :was AND COALESCE(remark,'') NOT LIKE :marked";

}  // namespace

std::string HashToken(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  // Each byte gives two digits, high half first: 0xA7 becomes "a7". The 32 bytes of a SHA-256 make
  // 64 characters.
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

// Runs on the executor it is given; RevokeToken passes the database itself. Deleting no rows
// counts as success, so revoking twice is no error.
core::Status RevokePartnerTokens(db::Executor& ex, int64_t tenant_id, int64_t partner_id) {
  auto r = ex.Exec("DELETE FROM supplier_token WHERE tenant_id=:tenant AND partner_id=:partner",
                   {{"tenant", tenant_id}, {"partner", partner_id}});
  if (!r.ok()) return r.error();
  return {};
}

// The clock is kept by reference and must outlive the service.
Service::Service(std::shared_ptr<db::Database> db, const core::Clock& clock)
    : db_(std::move(db)), sync_(repo::NoopSyncTracker()), clock_(clock) {}

Service& Service::WithSyncTracker(std::shared_ptr<repo::SyncTracker> tracker) {
  // A null tracker becomes the no-op one, so sync_ is never null and ConfirmShipment can
  // dereference it unchecked.
  sync_ = tracker ? std::move(tracker) : repo::NoopSyncTracker();
  return *this;
}

core::Result<SupplierToken> Service::GenerateToken(int64_t tenant_id, int64_t partner_id, int valid_days) {
  // Zero or a negative number of days means 90.
  if (valid_days <= 0) valid_days = 90;
  SupplierToken t;
  t.tenant_id = tenant_id;
  t.partner_id = partner_id;
  t.token = core::RandomHex(32);
  // 32 random bytes make 64 hexadecimal digits; any other length means the source failed, and no
  // token is stored.
  if (t.token.size() != 64) return errcode::ErrInternal.Wrap("random source");
  t.expires_at = LocalPlusDays(clock_.Now(), valid_days);

  // One statement: the partner check and the replacement of the partner's previous token, so two
  // concurrent issues never leave two live tokens.
  const db::Dialect& d = db_->dialect();
  // The SELECT yields a row only if the partner belongs to the tenant, so an unknown partner
  // inserts nothing. For a partner that already has a token, the upsert overwrites the hash, and
  // the old token stops matching.
  const std::string sql =
      "INSERT INTO supplier_token (tenant_id, partner_id, token, expires_at, created_at)"
      " SELECT :tenant, :partner, :token, :expires, " +
      std::string(d.NowLocal()) + " FROM md_partner WHERE id=:partner AND tenant_id=:tenant" +
      d.Upsert({"tenant_id", "partner_id"}, {"token", "expires_at", "created_at"});
  auto r = db_->Exec(sql, {{"tenant", tenant_id},
                           {"partner", partner_id},
                           {"token", HashToken(t.token)},
                           {"expires", t.expires_at}});
  if (!r.ok()) return errcode::ErrInternal.Wrap(r.error());
  // No affected row means the SELECT found no such partner.
  if (r->rows_affected == 0) {
    return errcode::ErrNotFound.Wrap("partner " + std::to_string(partner_id) + " not found in tenant " +
                                     std::to_string(tenant_id));
  }
  log::Info("supplier token generated", {{"tenant_id", tenant_id}, {"partner_id", partner_id}});
  // Carries the plain token, which can't be recovered from the table later. The id and created_at
  // keep their initial values, as the row isn't read back.
  return t;
}

core::Result<SupplierToken> Service::ValidateToken(std::string_view token) {
  if (token.empty()) return kErrInvalidToken;
  const std::string now = core::FormatLocal(clock_.Now());
  // The join checks the partner at each use, so deleting it or changing its type shuts the token
  // out without touching the token row. The expiry is strict: a token expiring at 12:00:00 is
  // refused at 12:00:00.
  auto row = db_->Get<SupplierToken>(
      "SELECT t.id, t.tenant_id, t.partner_id, t.token, t.expires_at, t.created_at FROM supplier_token t"
      " JOIN md_partner p ON p.id=t.partner_id AND p.tenant_id=t.tenant_id"
      " WHERE t.token=:token AND t.expires_at > :now AND p.deleted_at IS NULL"
      " AND p.partner_type IN ('supplier','both')",
      {{"token", HashToken(token)}, {"now", now}});
  // Any failed read, not just a missing row, is answered as a refusal.
  if (!row.ok()) return kErrInvalidToken;
  return row;
}

core::Status Service::RevokeToken(int64_t tenant_id, int64_t partner_id) {
  return RevokePartnerTokens(*db_, tenant_id, partner_id);
}

core::Result<OrderPage> Service::ListOrders(int64_t tenant_id, int64_t partner_id, int page, int page_size) {
  if (page_size <= 0) page_size = 20;
  if (page < 1) page = 1;
  // Shared by the count and the page query, so the total covers the same documents that the pages
  // list.
  const std::string where =
      " FROM biz_doc_header WHERE tenant_id=:tenant AND partner_id=:partner" + std::string(kSupplierDocs);
  OrderPage out;
  auto total = db_->Get<int64_t>("SELECT COUNT(*)" + where, {{"tenant", tenant_id}, {"partner", partner_id}});
  if (!total.ok()) return total.error();
  out.total = *total;
  // Page 3 with 20 rows skips 40. The cast comes before the product, so a large page number does
  // not overflow int.
  const int64_t offset = static_cast<int64_t>(page - 1) * page_size;
  // ship_status is a constant 0 here; a confirmed shipment shows only in the remark. Ordering by
  // id as well gives documents of the same date a fixed order, so they don't move between pages.
  auto rows = db_->Select<SupplierOrder>(
      "SELECT doc_no, doc_date, status, total_amount, COALESCE(remark,'') AS remark, 0 AS ship_status" +
          where + " ORDER BY doc_date DESC, id DESC" + std::string(db_->dialect().LimitOffset()),
      {{"tenant", tenant_id}, {"partner", partner_id}, {"limit", page_size}, {"offset", offset}});
  if (!rows.ok()) return rows.error();
  out.items = std::move(rows).value();
  return out;
}

core::Result<std::vector<SupplierOrderLine>> Service::GetOrderDetail(int64_t tenant_id, int64_t partner_id,
                                                                     std::string_view doc_no) {
  // The line query below filters by tenant and number only, so this count is what ties the
  // document to the supplier. Without it, a supplier could read another partner's lines by number.
  auto n = db_->Get<int64_t>(
      "SELECT COUNT(*) FROM biz_doc_header WHERE tenant_id=:tenant AND partner_id=:partner"
      " AND doc_no=:doc_no" +
          std::string(kSupplierDocs),
      {{"tenant", tenant_id}, {"partner", partner_id}, {"doc_no", doc_no}});
  if (!n.ok()) return n.error();
  if (*n == 0) return errcode::ErrNotFound.Wrap("order not found");
  return db_->Select<SupplierOrderLine>(
      "SELECT COALESCE(product_code,'') AS product_code, COALESCE(product_name,'') AS product_name, qty, "
      "price,"
      " amount FROM biz_doc_line WHERE tenant_id=:tenant AND doc_no=:doc_no ORDER BY id",
      {{"tenant", tenant_id}, {"doc_no", doc_no}});
}

core::Status Service::ConfirmShipment(int64_t tenant_id, int64_t partner_id, std::string_view doc_no) {
  // One conditional write: a second confirmation, or one racing the first, matches no row. The mark
  // goes after the remark, which gives way at its end where both would not fit its column.
  auto was = db_->Get<std::string>(
      "SELECT COALESCE(remark,'') FROM biz_doc_header WHERE tenant_id=:tenant AND partner_id=:partner"
      " AND doc_no=:doc_no" +
          std::string(kSupplierDocs),
      {{"tenant", tenant_id}, {"partner", partner_id}, {"doc_no", doc_no}});
  // A missing document is not reported here: it goes on with an empty remark, the update matches
  // no row, and the common refusal below answers.
  if (!was.ok() && !was.error().IsNoRows()) return was.error();
  const std::string remark = was.ok() ? *was : std::string();
  // The pattern drops the mark's leading space, so a remark that starts with the mark also counts
  // as confirmed.
  const std::string marked = "%" + std::string(kShippedMark.substr(1)) + "%";
  // The remark just read is passed as :was, so if someone edits it in between, the update matches
  // nothing and their text is not overwritten.
  auto r = db_->Exec(kShip, {{"remark", db::AppendToColumn(remark, kShippedMark, "biz_doc_header", "remark")},
                             {"was", remark},
                             {"tenant", tenant_id},
                             {"partner", partner_id},
                             {"doc_no", doc_no},
                             {"status", kShippableStatus},
                             {"marked", marked}});
  if (!r.ok()) return r.error();
  if (r->rows_affected == 0)
    return errcode::ErrBadRequest.Wrap("order not found, not audited or already shipped");

  // Read again after the update, so the tracker receives the row with its new remark. The mark is
  // already written by then, so a failed read skips the report and the confirmation still
  // succeeds.
  auto header =
      db_->Get<model::DocHeader>("SELECT * FROM biz_doc_header WHERE tenant_id=:tenant AND doc_no=:doc_no",
                                 {{"tenant", tenant_id}, {"doc_no", doc_no}});
  if (header.ok()) repo::TrackRow(*sync_, tenant_id, "biz_doc_header", header->id, "UPDATE", *header);
  return {};
}

}  // namespace norla::service::supplier
