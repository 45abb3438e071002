#pragma once

// Every number the server hands out: a prefix, the local date (yyyymmdd), four digits (the device code
// "0001" of documents and finance records, the tenant's last four digits on the till), then a daily
// sequence of at least four digits, e.g. CR2026011300010001. One counter per tenant, prefix, local day
// and device lives in the store.
//
// Other writers put numbers of the same form into the tenant's tables without the server's counters: a
// device's upload, an import, a restore, a move to the cloud. A number is therefore drawn here only, by
// one step of its counter and one look-up of the number in the column that keeps it; when the tenant
// holds it already, the counter moves past the greatest number of that prefix and day held there, and
// the number is drawn again in the same call.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "repo/document_repo.h"

namespace norla::db {
class Database;
class Executor;
}  // namespace norla::db

namespace norla::service::docno {

// A kind of number: its prefix and the column that keeps its numbers once written.
struct Series {
  std::string_view prefix;
  repo::NumberHolder holder;
};

inline constexpr Series kTillSale{"POS", repo::NumberHolder::kTillTransaction};
inline constexpr Series kTillRefund{"RTN", repo::NumberHolder::kTillTransaction};
inline constexpr Series kHeldOrder{"PND", repo::NumberHolder::kHeldOrder};
inline constexpr Series kShift{"SFT", repo::NumberHolder::kShift};
inline constexpr Series kReceivable{"AR", repo::NumberHolder::kReceivable};
inline constexpr Series kPayable{"AP", repo::NumberHolder::kPayable};
inline constexpr Series kCashflow{"CF", repo::NumberHolder::kCashflow};
inline constexpr Series kReceipt{"RC", repo::NumberHolder::kReceipt};
inline constexpr Series kPayment{"PM", repo::NumberHolder::kPayment};
inline constexpr Series kExpense{"EX", repo::NumberHolder::kExpense};
// Documents number by their type, whatever it is.
inline Series DocumentSeries(std::string_view doc_type) { return {doc_type, repo::NumberHolder::kDocument}; }

// One day's numbers of a series for one tenant.
struct Day {
  int64_t tenant_id = 0;
  Series series;
  std::string date_key;        // yyyymmdd, local
  std::string middle;          // the four digits between the date and the sequence
  std::string counter_device;  // the device part of the counter's key
};

// "%s%s%s%04d" of the four parts.
std::string Format(std::string_view prefix, std::string_view date_key, std::string_view middle, int64_t seq);

// Draws the next number of the day in the caller's transaction (or on its own): a number that no
// earlier draw returned and that the tenant did not hold when it was drawn. A number once drawn is
// never drawn again, even when the caller then fails to write its record. A clash that stays after
// several moves past the numbers held is ErrNumberTaken().
core::Result<std::string> Draw(db::Executor& ex, repo::DocSequenceRepo& seq, const Day& day);

// The number Draw would give now, without using it up.
core::Result<std::string> Peek(db::Executor& ex, repo::DocSequenceRepo& seq, const Day& day);

// The refusal of a write whose number another writer took after it was drawn (10001): the caller may
// send it again, and it then gets a new number.
const core::Error& ErrNumberTaken();

// Till numbers (sales, refunds, held orders, shifts): the tenant's last four digits between the date and
// the sequence. Several tills share one counter per tenant, prefix and day: the number does not carry
// the device, so tills numbering with counters of their own would collide.
std::string FormatTillNo(std::string_view prefix, std::string_view date, int64_t tenant_id, int64_t seq);
core::Result<std::string> NextTillNo(db::Executor& ex, repo::DocSequenceRepo& seq, int64_t tenant_id,
                                     const Series& series, std::string_view date);

// Documents and finance records, with the device code of this program.
class Service {
 public:
  // The clock gives the local date of the numbers; it must outlive the service.
  Service(std::shared_ptr<db::Database> db, std::shared_ptr<repo::DocSequenceRepo> seq_repo,
          std::string device_id, const core::Clock& clock = core::SystemClock());

  // The number the next document of the type would get today, without using it up. Failures of the
  // counter's read pass up unchanged.
  core::Result<std::string> Preview(int64_t tenant_id, std::string_view doc_type) const;
  // Uses the next number of the document type up and returns it, in a transaction of its own.
  // Failures read "next seq: ...".
  core::Result<std::string> Confirm(int64_t tenant_id, std::string_view doc_type) const;
  // The same for the finance records' series.
  core::Result<std::string> Confirm(int64_t tenant_id, const Series& series) const;

  const std::string& device_id() const { return device_id_; }

  // "%s%s%s%04d" of the four parts.
  static std::string Format(std::string_view doc_type, std::string_view date_key, std::string_view device_id,
                            int64_t seq) {
    return docno::Format(doc_type, date_key, device_id, seq);
  }

 private:
  Day Today(int64_t tenant_id, const Series& series) const;

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<repo::DocSequenceRepo> seq_repo_;
  std::string device_id_;
  const core::Clock& clock_;
};

}  // namespace norla::service::docno
