#pragma once

// Products and partners in and out as CSV files, and the bulk back-fill of the names' pinyin initials.
// Exports stream page by page; imports read the whole file (at most 10 MiB) and write row by row.

#include <cstddef>

#include "core/clock.h"
#include "http/body.h"
#include "http/context.h"
#include "repo/repos.h"

namespace norla::http::handler {

// The most an import file may hold, and the route's own body limit that carries it with its form.
inline constexpr size_t kImportFileLimit = size_t{10} << 20;
BodyLimit ImportBodyLimit();

class TransferHandler {
 public:
  explicit TransferHandler(repo::Repos repos, const core::Clock& clock = core::SystemClock())
      : repos_(std::move(repos)), clock_(clock) {}

  void ExportProducts(Context& c);
  void ImportProducts(Context& c);
  void BackfillPinyin(Context& c);
  void ExportPartners(Context& c);
  void ImportPartners(Context& c);

 private:
  repo::Repos repos_;
  const core::Clock& clock_;
};

}  // namespace norla::http::handler
