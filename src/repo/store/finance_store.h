/*
 * Declares two class templates, one for ledgers of open items and one for money documents, plus
 * two plain classes for the lines. A template takes the model type, the repository interface it
 * implements and a small struct of names that fills the gaps in its SQL. Receipt and payment lines
 * are also what a ledger reads to tell which documents settled an item. The bodies are
 * instantiated in one source file, and the extern declarations at the end make other files use
 * those.
 */
#pragma once

// SQLite implementations of the receivable and payable ledgers, receipts, payments and their lines.
// Each holds the shared database handle and nothing else; the forms without an executor run on the
// handle itself. The two sides are twins: one template serves both, told apart by their table.

#include <memory>

#include "repo/finance_repo.h"

namespace norla::db {
class Database;
}

namespace norla::repo::store {

// Table and number column of each ledger and money document.
struct ReceivableTable {
  static constexpr const char* kTable = "fin_receivable";
  // Stored in the item_type column of fin_event_reduction and compared on each read there. Rows
  // written under an old value would no longer be found if this changed.
  static constexpr const char* kItemType = "receivable";
  // What settles an item: the lines of receipts.
  static constexpr const char* kSettleLines = "fin_receipt_line";
  static constexpr const char* kSettleNo = "receipt_no";
  // The column of the line table that holds the item's id; kSettleNo above names the column
  // SettledBy returns.
  static constexpr const char* kSettleItem = "receivable_id";
};
// Has to offer the same member names as ReceivableTable, because the ledger template refers to
// them by name for both sides.
struct PayableTable {
  static constexpr const char* kTable = "fin_payable";
  static constexpr const char* kItemType = "payable";
  static constexpr const char* kSettleLines = "fin_payment_line";
  static constexpr const char* kSettleNo = "payment_no";
  static constexpr const char* kSettleItem = "payable_id";
};
// A money document needs just its table name: nothing is settled against it, so the settlement
// names are absent.
struct ReceiptTable {
  static constexpr const char* kTable = "fin_receipt";
};
struct PaymentTable {
  static constexpr const char* kTable = "fin_payment";
};

// Repo is the base class, so one body overrides the virtual methods of two separate interfaces.
// Their signatures must stay alike but for the item type, or override stops compiling for one
// side.
template <class Item, class Repo, class Table>
class FinLedgerStore : public Repo {
 public:
  explicit FinLedgerStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const Item& item) override;
  core::Status Create(db::Executor& ex, const Item& item) override;
  core::Result<Item> GetByDocNo(int64_t tenant_id, std::string_view doc_no) override;
  core::Result<Item> GetByDocNo(db::Executor& ex, int64_t tenant_id, std::string_view doc_no) override;
  core::Result<Item> GetByDocNoForUpdate(db::Executor& ex, int64_t tenant_id,
                                         std::string_view doc_no) override;
  core::Result<Item> GetByID(int64_t tenant_id, int64_t id) override;
  core::Result<Item> GetByID(db::Executor& ex, int64_t tenant_id, int64_t id) override;
  core::Result<Paged<Item>> List(int64_t tenant_id, core::PageQuery& q, int64_t partner_id,
                                 int8_t status) override;
  core::Result<bool> Settle(int64_t tenant_id, int64_t id, double amount) override;
  // Returns false, not an error, when the item cannot take the amount, so callers have to look at
  // the bool as well as the Result.
  core::Result<bool> Settle(db::Executor& ex, int64_t tenant_id, int64_t id, double amount) override;
  core::Result<double> SumByDateRange(int64_t tenant_id, std::string_view from, std::string_view to) override;
  core::Result<std::vector<model::PartnerBalance>> SumByPartner(int64_t tenant_id) override;
  core::Result<std::vector<Item>> ListOpen(db::Executor& ex, int64_t tenant_id, int64_t partner_id) override;
  // Asks for a db::Tx where most methods take any executor, because it makes two writes that must
  // stand or fall together.
  core::Result<bool> SettleForEvent(db::Tx& tx, int64_t tenant_id, const Item& item, double amount,
                                    int64_t source_event_id, std::string_view doc_no) override;
  core::Result<bool> HasReductions(db::Executor& ex, int64_t tenant_id, std::string_view doc_no) override;
  // Takes a transaction for the same reason: an error partway through leaves earlier changes for
  // the caller to roll back.
  core::Result<int> RestoreReductions(db::Tx& tx, int64_t tenant_id, std::string_view doc_no) override;
  core::Result<bool> DeleteUnsettled(db::Executor& ex, int64_t tenant_id, int64_t id) override;
  core::Result<std::vector<std::string>> SettledBy(db::Executor& ex, int64_t tenant_id, int64_t id) override;
  core::Status Update(const Item& item) override;
  core::Status Update(db::Executor& ex, const Item& item) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

using FinReceivableStore = FinLedgerStore<model::FinReceivable, FinReceivableRepo, ReceivableTable>;
using FinPayableStore = FinLedgerStore<model::FinPayable, FinPayableRepo, PayableTable>;

// Offers creation and listing only; there is no method here to change or delete a receipt or
// payment once written.
template <class Doc, class Repo, class Table>
class FinMoneyDocStore : public Repo {
 public:
  explicit FinMoneyDocStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const Doc& d) override;
  core::Status Create(db::Executor& ex, const Doc& d) override;
  core::Result<Paged<Doc>> List(int64_t tenant_id, core::PageQuery& q) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

using FinReceiptStore = FinMoneyDocStore<model::FinReceipt, FinReceiptRepo, ReceiptTable>;
using FinPaymentStore = FinMoneyDocStore<model::FinPayment, FinPaymentRepo, PaymentTable>;

// Kept apart from FinPaymentLineStore rather than made from a template, since the two list methods
// have different names.
class FinReceiptLineStore : public FinReceiptLineRepo {
 public:
  explicit FinReceiptLineStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::FinReceiptLine& l) override;
  core::Status Create(db::Executor& ex, const model::FinReceiptLine& l) override;
  core::Result<std::vector<model::FinReceiptLine>> ListByReceiptNo(int64_t tenant_id,
                                                                   std::string_view receipt_no) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

class FinPaymentLineStore : public FinPaymentLineRepo {
 public:
  explicit FinPaymentLineStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::FinPaymentLine& l) override;
  core::Status Create(db::Executor& ex, const model::FinPaymentLine& l) override;
  core::Result<std::vector<model::FinPaymentLine>> ListByPaymentNo(int64_t tenant_id,
                                                                   std::string_view payment_no) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

// Stops each including file from instantiating the ledger itself, which it could not do fully
// without the bodies. Each line here needs its counterpart in the source file, or linking fails.
extern template class FinLedgerStore<model::FinReceivable, FinReceivableRepo, ReceivableTable>;
extern template class FinLedgerStore<model::FinPayable, FinPayableRepo, PayableTable>;
extern template class FinMoneyDocStore<model::FinReceipt, FinReceiptRepo, ReceiptTable>;
extern template class FinMoneyDocStore<model::FinPayment, FinPaymentRepo, PaymentTable>;

}  // namespace norla::repo::store
