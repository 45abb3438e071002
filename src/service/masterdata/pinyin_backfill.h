#pragma once

// Writes the pinyin initials of one product or partner name, touching only that column (and the
// change stamp), so a concurrent edit of the row's other fields is never written back over.

#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace norla::db {
class Executor;
}

namespace norla::service::masterdata {

// True when the live row's pinyin_name differed and was written.
core::Result<bool> SetProductPinyin(db::Executor& ex, int64_t tenant_id, int64_t id, std::string_view pinyin);
core::Result<bool> SetPartnerPinyin(db::Executor& ex, int64_t tenant_id, int64_t id, std::string_view pinyin);

}  // namespace norla::service::masterdata
