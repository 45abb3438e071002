#pragma once

// Products and partners in and out as CSV records, and the bulk back-fill of the names' pinyin
// initials. Exports are written page by page; imports take the parsed records of a whole file and
// write them row by row (a refused row is counted and reported, the others are kept). Every row written
// here is reported to the sync tracker.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/csv.h"
#include "core/json.h"
#include "core/result.h"

namespace norla::repo {
struct Repos;
}

namespace norla::service::masterdata {

// The outcome of an import: rows created, rows skipped (the name is already there) and rows refused,
// each refusal with its record's line.
struct ImportResult {
  int64_t success = 0;
  int64_t skipped = 0;
  int64_t failed = 0;
  core::Json errors = core::Json::array();

  void Fail(int line, std::string msg);
  core::Json ToJson() const;
};

struct PinyinBackfillResult {
  int64_t products_updated = 0;
  int64_t partners_updated = 0;
};

class TransferService {
 public:
  explicit TransferService(const repo::Repos& repos, const core::Clock& clock = core::SystemClock());

  const core::Clock& clock() const { return clock_; }

  // The column heads of the exports (and of the files the imports read).
  static std::vector<std::string> ProductColumns();
  static std::vector<std::string> PartnerColumns();

  // Page `n` (from 1) of an export as CSV records appended to `out`; false when no page follows (or
  // the list could not be read, which is logged).
  bool ExportProductsPage(int64_t tenant, const std::string& keyword, int n, std::string& out) const;
  bool ExportPartnersPage(int64_t tenant, const std::string& keyword, const std::string& type, int n,
                          std::string& out) const;

  // `rows` holds the header record first. A product whose name the tenant already has is skipped; so
  // is a partner whose name and type it already has.
  ImportResult ImportProducts(int64_t tenant, int64_t user, const std::vector<core::CsvRow>& rows);
  ImportResult ImportPartners(int64_t tenant, int64_t user, const std::vector<core::CsvRow>& rows);

  // Sets the pinyin initials of every product and partner whose stored initials differ from their
  // name's (at most 10,000 of each).
  core::Result<PinyinBackfillResult> BackfillPinyin(int64_t tenant);

 private:
  std::shared_ptr<const repo::Repos> repos_;
  const core::Clock& clock_;
};

}  // namespace norla::service::masterdata
