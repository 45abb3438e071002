#pragma once

// How long a text may be in each column, as the MySQL schema (migrations/mysql) declares it: VARCHAR(n)
// holds n characters, TEXT 65535 bytes. SQLite stores a text of any length, so the same limits are held
// on both engines before a write: a text is taken or refused alike wherever it is stored.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/bounds.h"
#include "core/embedded.h"
#include "core/fields.h"
#include "core/types.h"
#include "core/json.h"

namespace norla::db {

// Text limits by table, then column.
using TextColumns = std::map<std::string, std::map<std::string, core::TextLimit, std::less<>>, std::less<>>;

// The values an integer column holds (TINYINT -128..127, INT UNSIGNED 0..4294967295, ...).
struct IntegerRange {
  int64_t min = 0;
  int64_t max = 0;
};
using IntegerColumns = std::map<std::string, std::map<std::string, IntegerRange, std::less<>>, std::less<>>;

// What a column holds, by its MySQL type: a text, an integer (BIGINT, INT, TINYINT...), a number of
// another kind (DOUBLE, DECIMAL...), a date or time stamp (DATETIME, DATE, TIMESTAMP), or another type.
enum class ColumnKind { kText, kInteger, kNumber, kStamp, kOther };
using ColumnKinds = std::map<std::string, std::map<std::string, ColumnKind, std::less<>>, std::less<>>;

// The text columns that the CREATE TABLE and ALTER TABLE ... ADD/MODIFY [COLUMN] statements of `files`
// leave, in name order of the files. Other column types are left out.
TextColumns ParseTextColumns(const std::vector<core::EmbeddedFile>& files);
// The same for the integer columns.
IntegerColumns ParseIntegerColumns(const std::vector<core::EmbeddedFile>& files);

// The most bytes a text holds in any column, whatever larger type the schema gives it (MEDIUMTEXT):
// every stored text travels in backups and migration documents, whose reader takes one value of at most
// 32 MiB as it is written there, and JSON writes a byte as up to six ("<" as \u003c in a backup).
inline constexpr size_t kMaxTextBytes = size_t{4} << 20;

// The limit of `column` of `table` from the embedded MySQL migrations (parsed once), held to
// kMaxTextBytes; nullopt for a column that is not a text column of the schema.
std::optional<core::TextLimit> TextColumnLimit(std::string_view table, std::string_view column);
// The range of `column` of `table`; nullopt for a column that is not an integer column of the schema.
std::optional<IntegerRange> IntegerColumnRange(std::string_view table, std::string_view column);
// The kind of `column` of `table`; nullopt for a column the schema does not have.
std::optional<ColumnKind> ColumnKindOf(std::string_view table, std::string_view column);

// The record bounds (core/bounds.h) for values that come in as rows of a table rather than as request
// records (a migration document's rows, a device's snapshots, a file's cells): what keeps the value from
// being stored, naming `field` ("products[2].cost_price 超出允许范围"), or nullopt when it may be stored.
// A number is finite and below core::kMaxMagnitude; an integer fits its column, and a count (not an
// identifier) is also below core::kMaxMagnitude; a text fits its column.
std::optional<std::string> NumberProblem(double v, std::string_view field);
std::optional<std::string> IntegerProblem(int64_t v, std::string_view table, std::string_view column,
                                          std::string_view field, bool count);
std::optional<std::string> TextProblem(std::string_view text, std::string_view table, std::string_view column,
                                       std::string_view field);

// A text taken from a request (an address, a header, a path, a device's name) as `column` of `table`
// stores it on both engines: valid UTF-8 (other bytes become U+FFFD), cut at a character boundary to the
// column's limit. Such values are recorded as far as they fit rather than refused.
std::string ClipToColumn(std::string_view text, std::string_view table, std::string_view column);

// `text` with `suffix` (a mark the program adds, short and valid UTF-8) after it, the text cut at a
// character boundary as far as the column needs for both to fit.
std::string AppendToColumn(std::string_view text, std::string_view suffix, std::string_view table,
                           std::string_view column);

// Every text field of a record, clipped to its column of `table` (ClipToColumn).
template <class T>
void ClipToColumns(T& rec, std::string_view table) {
  NorlaVisit(rec, [&](const char* name, auto& member) {
    using M = std::decay_t<decltype(member)>;
    if constexpr (std::is_same_v<M, std::string>) {
      member = ClipToColumn(member, table, name);
    } else if constexpr (std::is_same_v<M, core::NullString>) {
      if (member.valid) member.value = ClipToColumn(member.value, table, name);
    }
  });
}

// Texts the program builds from other rows (a member sale's product summary, a JSON list of its lines)
// grow with what they are built from, so they are made to fit their column instead of being refused:
// `list` as JSON text with the leading elements that fit `column` of `table` whole ("[]" at the least).
std::string DumpListToFit(const core::Json& list, std::string_view table, std::string_view column);
// Such a text read back from a file (a backup or a migration written by an earlier version, or by hand)
// and longer than its column: a JSON list keeps the leading elements that fit, as DumpListToFit; any
// other text is cut at a character boundary. A text that fits is returned as it is.
std::string FitBuiltText(std::string_view text, std::string_view table, std::string_view column);

}  // namespace norla::db
