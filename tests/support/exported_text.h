#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/migration/export.h"

namespace norla::testing {

// A tenant's migration document (or backup) as the export writes it, in one text.
inline std::string ExportedText(std::shared_ptr<db::Database> db, int64_t tenant,
                                const service::migration::WriteOptions& options = {}) {
  std::string out;
  auto counts = service::migration::ExportService(std::move(db))
                    .Write(
                        tenant,
                        [&](std::string_view s) {
                          out.append(s);
                          return core::Ok();
                        },
                        options);
  EXPECT_TRUE(counts.ok()) << (counts.ok() ? "" : counts.error().Text());
  return out;
}

}  // namespace norla::testing
