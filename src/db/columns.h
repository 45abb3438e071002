#pragma once

// How long a text may be in each column, as the MySQL schema (migrations/mysql) declares it: VARCHAR(n)
// holds n characters, TEXT 65535 bytes. SQLite stores a text of any length, so the same limits are held
// on both engines before a write: a text is taken or refused alike wherever it is stored.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bounds.h"
#include "core/embedded.h"

namespace norla::db {

// Text limits by table, then column.
using TextColumns = std::map<std::string, std::map<std::string, core::TextLimit, std::less<>>, std::less<>>;

// The text columns that the CREATE TABLE and ALTER TABLE ... ADD/MODIFY [COLUMN] statements of `files`
// leave, in name order of the files. Other column types are left out.
TextColumns ParseTextColumns(const std::vector<core::EmbeddedFile>& files);

// The limit of `column` of `table` from the embedded MySQL migrations (parsed once); nullopt for a
// column that is not a text column of the schema.
std::optional<core::TextLimit> TextColumnLimit(std::string_view table, std::string_view column);

}  // namespace norla::db
