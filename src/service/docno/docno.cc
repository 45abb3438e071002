#include "service/docno/docno.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/error.h"
#include "db/db.h"

namespace norla::service::docno {

namespace {

// Moves past held numbers within one draw before it gives up: each move passes every held number as wide
// as the one met, so a few cover a day that outgrew four digits, and more would only meet numbers
// another writer puts there while this one draws.
constexpr int kMoves = 8;
// Texts of another form that one look for the greatest held number reads below before it counts none.
constexpr int kLooks = 4;

// The greatest text of `width` digits below `tail`, a text of that width that is not all digits (another
// form of number that happened to fall between the bounds); "" when there is none.
std::string DigitsBelow(std::string_view tail, size_t width) {
  size_t odd = 0;
  while (odd < tail.size() && tail[odd] >= '0' && tail[odd] <= '9') ++odd;
  std::string below(tail.substr(0, odd));
  if (odd < tail.size() && tail[odd] < '0') {
    // Below the digits before the odd character: they less one, then nines.
    size_t i = below.size();
    while (i > 0 && below[i - 1] == '0') below[--i] = '9';
    if (i == 0) return {};
    --below[i - 1];
  }
  return below.append(width - below.size(), '9');
}

// The greatest sequence of the day that the tenant holds as wide as `seq`, or 0. Numbers as wide sort as
// text in the order of their sequences, and the unique key of the column is read down from the top,
// below any text of another form met on the way.
core::Result<int64_t> HighestAsWide(db::Executor& ex, repo::DocSequenceRepo& seq_repo, const Day& day,
                                    int64_t seq) {
  const std::string head = std::string(day.series.prefix) + day.date_key + day.middle;
  const size_t width = std::max<size_t>(4, std::to_string(seq).size());
  if (width > 18) return 0;  // past what a sequence can count to
  // From four digits on every width starts with 1..9; four digits start with anything.
  const std::string from = head + (width == 4 ? std::string(4, '0') : "1" + std::string(width - 1, '0'));
  std::string to = head + std::string(width, '9');
  for (int look = 0; look < kLooks && to >= from; ++look) {
    NORLA_ASSIGN_OR_RETURN(std::string top,
                           seq_repo.HighestHeld(ex, day.tenant_id, day.series.holder, from, to));
    if (top.empty()) return 0;
    std::string_view tail = std::string_view(top).substr(head.size());
    int64_t held = 0;
    auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), held);
    if (ec == std::errc() && end == tail.data() + tail.size()) return held;
    const std::string below = DigitsBelow(tail, width);
    if (below.empty()) return 0;
    to = head + below;
  }
  return 0;
}

// From sequence `seq` on, the first number of the day the tenant does not hold: `next(past)` gives the
// next sequence past `past`.
template <class Next>
core::Result<std::string> PastHeld(db::Executor& ex, repo::DocSequenceRepo& seq_repo, const Day& day,
                                   int64_t seq, Next next) {
  for (int move = 0; move < kMoves; ++move) {
    std::string number = Format(day.series.prefix, day.date_key, day.middle, seq);
    NORLA_ASSIGN_OR_RETURN(bool held, seq_repo.Holds(ex, day.tenant_id, day.series.holder, number));
    if (!held) return number;
    NORLA_ASSIGN_OR_RETURN(int64_t top, HighestAsWide(ex, seq_repo, day, seq));
    NORLA_ASSIGN_OR_RETURN(seq, next(std::max(top, seq)));
  }
  return ErrNumberTaken();
}

// The till's four digits between the date and the sequence.
std::string TenantDigits(int64_t tenant_id) { return fmt::format("{:04d}", tenant_id % 10000); }

}  // namespace

std::string Format(std::string_view prefix, std::string_view date_key, std::string_view middle, int64_t seq) {
  return fmt::format("{}{}{}{:04d}", prefix, date_key, middle, seq);
}

core::Result<std::string> Draw(db::Executor& ex, repo::DocSequenceRepo& seq_repo, const Day& day) {
  NORLA_ASSIGN_OR_RETURN(
      int64_t seq, seq_repo.NextSeq(ex, day.tenant_id, day.series.prefix, day.date_key, day.counter_device));
  return PastHeld(ex, seq_repo, day, seq, [&](int64_t past) {
    return seq_repo.NextSeqPast(ex, day.tenant_id, day.series.prefix, day.date_key, day.counter_device, past);
  });
}

core::Result<std::string> Peek(db::Executor& ex, repo::DocSequenceRepo& seq_repo, const Day& day) {
  NORLA_ASSIGN_OR_RETURN(int64_t current, seq_repo.CurrentSeq(day.tenant_id, day.series.prefix, day.date_key,
                                                              day.counter_device));
  return PastHeld(ex, seq_repo, day, current + 1,
                  [](int64_t past) -> core::Result<int64_t> { return past + 1; });
}

const core::Error& ErrNumberTaken() {
  static const core::Error e = core::Error::New(errcode::kBadRequest, "编号已被占用，请重试");
  return e;
}

std::string FormatTillNo(std::string_view prefix, std::string_view date, int64_t tenant_id, int64_t seq) {
  return Format(prefix, date, TenantDigits(tenant_id), seq);
}

core::Result<std::string> NextTillNo(db::Executor& ex, repo::DocSequenceRepo& seq, int64_t tenant_id,
                                     const Series& series, std::string_view date) {
  return Draw(ex, seq, Day{tenant_id, series, std::string(date), TenantDigits(tenant_id), std::string()});
}

Service::Service(std::shared_ptr<db::Database> db, std::shared_ptr<repo::DocSequenceRepo> seq_repo,
                 std::string device_id, const core::Clock& clock)
    : db_(std::move(db)), seq_repo_(std::move(seq_repo)), device_id_(std::move(device_id)), clock_(clock) {}

Day Service::Today(int64_t tenant_id, const Series& series) const {
  return Day{tenant_id, series, core::FormatLocal(clock_.Now(), "%Y%m%d"), device_id_, device_id_};
}

core::Result<std::string> Service::Preview(int64_t tenant_id, std::string_view doc_type) const {
  return Peek(*db_, *seq_repo_, Today(tenant_id, DocumentSeries(doc_type)));
}

core::Result<std::string> Service::Confirm(int64_t tenant_id, std::string_view doc_type) const {
  return Confirm(tenant_id, DocumentSeries(doc_type));
}

core::Result<std::string> Service::Confirm(int64_t tenant_id, const Series& series) const {
  const Day day = Today(tenant_id, series);
  auto next = db::InTx(*db_, [&](db::Tx& tx) { return Draw(tx, *seq_repo_, day); });
  if (!next.ok()) return next.error().IsBusiness() ? next.error() : next.error().Context("next seq");
  return next;
}

}  // namespace norla::service::docno
