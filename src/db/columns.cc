/*
 * Derives each column's type from the embedded MySQL migrations and uses it to check or shorten
 * values before they are stored. ParseSchema replays the CREATE TABLE and ALTER TABLE statements
 * in file-name order through ApplyStatement, which calls Define and Drop to keep three maps in
 * step: text limits, integer ranges and kinds. EmbeddedSchema holds the result for the whole
 * process, and the public lookups read it through Find. The problem functions report a value that
 * does not fit, while the clipping functions at the end make a text fit.
 */
#include "db/columns.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/text.h"
#include "db/migrate.h"

namespace norla::db {

namespace {

// Words of a column definition or statement head: names (backticks removed), and a type with its
// bracket ("VARCHAR(191)") as one word.
std::vector<std::string> Words(std::string_view s) {
  // "`name` VARCHAR(191) NOT NULL" gives name, VARCHAR(191), NOT and NULL.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size()) break;
    std::string w;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) {
      if (s[i] == '(') {
        // Keep the bracket with the word before it.
        const size_t close = s.find(')', i);
        // An unclosed bracket takes the rest of the text, so the loop still moves forward. Spaces
        // inside brackets are kept, which makes "DECIMAL(18, 4)" one word.
        const size_t end = close == std::string_view::npos ? s.size() : close + 1;
        w.append(s.substr(i, end - i));
        i = end;
        continue;
      }
      if (s[i] != '`') w.push_back(s[i]);
      ++i;
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, so a char has to pass through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The limit a column type gives a text, or nullopt for a type that is not a text.
std::optional<core::TextLimit> LimitOfType(std::string_view type) {
  const std::string t = Upper(type);
  const size_t open = t.find('(');
  const std::string base = t.substr(0, open);
  if (base == "VARCHAR" || base == "CHAR") {
    size_t n = 0;
    if (open == std::string::npos) return std::nullopt;
    const char* b = t.data() + open + 1;
    // Parsing stops at the closing bracket, so "VARCHAR(191)" gives 191. The false below marks a
    // limit counted in characters; the TEXT types use true, for bytes.
    auto [p, ec] = std::from_chars(b, t.data() + t.size(), n);
    if (ec != std::errc() || p == b) return std::nullopt;
    return core::TextLimit{n, false};
  }
  if (base == "TINYTEXT") return core::TextLimit{255, true};
  if (base == "TEXT") return core::TextLimit{65535, true};
  if (base == "MEDIUMTEXT") return core::TextLimit{16777215, true};
  if (base == "LONGTEXT") return core::TextLimit{4294967295u, true};
  return std::nullopt;
}

// The range of an integer type; `unsigned_` when the word after it is UNSIGNED.
std::optional<IntegerRange> RangeOfType(std::string_view type, bool unsigned_) {
  const std::string t = Upper(type);
  const std::string base = t.substr(0, t.find('('));
  int bits = 0;
  if (base == "TINYINT" || base == "BOOL" || base == "BOOLEAN") bits = 8;
  if (base == "SMALLINT") bits = 16;
  if (base == "MEDIUMINT") bits = 24;
  if (base == "INT" || base == "INTEGER") bits = 32;
  if (base == "BIGINT") bits = 64;
  if (bits == 0) return std::nullopt;
  // Values are held as int64_t, so an unsigned BIGINT is capped at INT64_MAX. 64 bits also needs
  // its own case because the shifts below would overflow.
  if (bits == 64) return unsigned_ ? IntegerRange{0, INT64_MAX} : IntegerRange{INT64_MIN, INT64_MAX};
  if (unsigned_) return IntegerRange{0, (int64_t{1} << bits) - 1};
  // For TINYINT, bits is 8: -128 to 127 here, and 0 to 255 in the unsigned case above.
  return IntegerRange{-(int64_t{1} << (bits - 1)), (int64_t{1} << (bits - 1)) - 1};
}

ColumnKind KindOfType(std::string_view type) {
  const std::string t = Upper(type);
  const std::string base = t.substr(0, t.find('('));
  // A text type is recognised by having a limit and an integer type by having a range, so a type
  // added to either function gets its kind here without another list.
  if (LimitOfType(type)) return ColumnKind::kText;
  if (RangeOfType(type, false)) return ColumnKind::kInteger;
  for (const char* n : {"DOUBLE", "FLOAT", "REAL", "DECIMAL", "NUMERIC", "DEC"})
    if (base == n) return ColumnKind::kNumber;
  for (const char* n : {"DATETIME", "DATE", "TIMESTAMP"})
    if (base == n) return ColumnKind::kStamp;
  return ColumnKind::kOther;
}

// Three views of the same columns. Each defined column has an entry in `kinds`, and at most one in
// `text` or `integer`.
struct Schema {
  TextColumns text;
  IntegerColumns integer;
  ColumnKinds kinds;
};

bool IsConstraintWord(const std::string& w) {
  static const char* kWords[] = {"PRIMARY", "UNIQUE", "KEY", "INDEX", "CONSTRAINT", "FOREIGN", "CHECK", "FULLTEXT"};
  const std::string u = Upper(w);
  for (const char* k : kWords)
    if (u == k) return true;
  return false;
}

template <class Columns>
void Drop(Columns& out, const std::string& table, const std::string& column) {
  // An unknown table or column is ignored, so callers need not check that it was defined.
  if (auto t = out.find(table); t != out.end()) t->second.erase(column);
}

// Sets or removes `column` by its type (`next`: the word after the type, UNSIGNED or another).
void Define(Schema& out, const std::string& table, const std::string& column, std::string_view type,
            std::string_view next) {
  // A redefinition must also clear what the old type left: when a VARCHAR(50) column is modified
  // to BIGINT, its text limit goes and an integer range takes its place.
  if (auto limit = LimitOfType(type)) {
    out.text[table][column] = *limit;
  } else {
    Drop(out.text, table, column);
  }
  if (auto range = RangeOfType(type, Upper(next) == "UNSIGNED")) {
    out.integer[table][column] = *range;
  } else {
    Drop(out.integer, table, column);
  }
  out.kinds[table][column] = KindOfType(type);
}

void Drop(Schema& out, const std::string& table, const std::string& column) {
  Drop(out.text, table, column);
  Drop(out.integer, table, column);
  Drop(out.kinds, table, column);
}

std::string_view WordAt(const std::vector<std::string>& w, size_t i) {
  return i < w.size() ? std::string_view(w[i]) : std::string_view();
}

// The definitions between the outer brackets of a CREATE TABLE, split at the commas of that level.
std::vector<std::string_view> Definitions(std::string_view stmt) {
  std::vector<std::string_view> out;
  const size_t open = stmt.find('(');
  if (open == std::string_view::npos) return out;
  // Depth 1 is the table's own bracket. In "(a DECIMAL(18,4), b INT)" the comma between 18 and 4
  // is at depth 2, so it does not split the definition.
  int depth = 0;
  size_t start = open + 1;
  for (size_t i = open; i < stmt.size(); ++i) {
    if (stmt[i] == '(') {
      ++depth;
    } else if (stmt[i] == ')') {
      if (--depth == 0) {
        // The last definition has no comma after it and is added here; table options after the
        // closing bracket are not read.
        out.push_back(stmt.substr(start, i - start));
        break;
      }
    } else if (stmt[i] == ',' && depth == 1) {
      out.push_back(stmt.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

void ApplyStatement(Schema& out, std::string_view stmt) {
  // Stopping at the first bracket separates the table name from the definitions even when no space
  // stands between them, as in "t(id INT)".
  const std::vector<std::string> head = Words(stmt.substr(0, stmt.find('(')));
  if (head.size() < 3) return;
  const std::string verb = Upper(head[0]) + " " + Upper(head[1]);
  if (verb == "CREATE TABLE") {
    size_t at = 2;
    if (head.size() > 5 && Upper(head[2]) == "IF" && Upper(head[3]) == "NOT" && Upper(head[4]) == "EXISTS") at = 5;
    if (at >= head.size()) return;
    const std::string table = head[at];
    for (std::string_view def : Definitions(stmt)) {
      const std::vector<std::string> w = Words(def);
      // Key and constraint entries share the list with the columns and must not be recorded as
      // columns.
      if (w.size() < 2 || IsConstraintWord(w[0])) continue;
      Define(out, table, w[0], w[1], WordAt(w, 2));
    }
    return;
  }
  if (verb != "ALTER TABLE") return;
  // The head had at least three words, so the whole statement has too and w[2] exists.
  const std::vector<std::string> w = Words(stmt);
  const std::string table = w[2];
  size_t i = 3;
  if (i >= w.size()) return;
  const std::string action = Upper(w[i++]);
  if (i < w.size() && Upper(w[i]) == "COLUMN") ++i;
  // Moves to the column name: "ADD COLUMN IF NOT EXISTS x INT" skips three words and "DROP COLUMN
  // IF EXISTS x" two.
  if (i + 1 < w.size() && Upper(w[i]) == "IF") {
    i += Upper(w[i + 1]) == "NOT" ? 3 : 2;  // IF [NOT] EXISTS
  }
  if (i >= w.size()) return;
  if (action == "ADD" || action == "MODIFY") {
    // ADD INDEX and the like stop at the constraint test and leave the columns as they are.
    if (i + 1 < w.size() && !IsConstraintWord(w[i])) Define(out, table, w[i], w[i + 1], WordAt(w, i + 2));
  } else if (action == "CHANGE") {
    if (i + 2 < w.size()) {
      // The old name goes first. CHANGE may repeat the same name to alter just the type, and
      // dropping afterwards would erase the new definition.
      Drop(out, table, w[i]);
      Define(out, table, w[i + 1], w[i + 2], WordAt(w, i + 3));
    }
  } else if (action == "DROP") {
    Drop(out, table, w[i]);
  }
}

}  // namespace

namespace {

Schema ParseSchema(const std::vector<core::EmbeddedFile>& files) {
  std::vector<const core::EmbeddedFile*> ordered;
  for (const auto& f : files) ordered.push_back(&f);
  // Later migrations alter what earlier ones created, so the order decides the final types. Names
  // compare as text: "0010" follows "0009", but "10" would come before "9".
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->name < b->name; });
  Schema out;
  for (const auto* f : ordered) {
    for (const std::string& stmt : SplitStatements(f->data)) ApplyStatement(out, core::TrimSpace(stmt));
  }
  return out;
}

const Schema& EmbeddedSchema() {
  // Parsed at the first lookup and never changed afterwards; C++ makes this initialisation happen
  // once even when threads race to it.
  static const Schema kSchema = ParseSchema(EmbeddedMysqlMigrations());
  return kSchema;
}

template <class Columns>
auto Find(const Columns& all, std::string_view table, std::string_view column)
    -> std::optional<typename Columns::mapped_type::mapped_type> {
  // Returns a copy of the entry. An unknown table, an unknown column and a column of another type
  // all give nullopt: asking for the text limit of a BIGINT column finds nothing.
  auto t = all.find(table);
  if (t == all.end()) return std::nullopt;
  auto c = t->second.find(column);
  if (c == t->second.end()) return std::nullopt;
  return c->second;
}

}  // namespace

TextColumns ParseTextColumns(const std::vector<core::EmbeddedFile>& files) { return ParseSchema(files).text; }

IntegerColumns ParseIntegerColumns(const std::vector<core::EmbeddedFile>& files) {
  return ParseSchema(files).integer;
}

std::optional<core::TextLimit> TextColumnLimit(std::string_view table, std::string_view column) {
  std::optional<core::TextLimit> limit = Find(EmbeddedSchema().text, table, column);
  // Byte-counted columns are also held to kMaxTextBytes, however large their type is; character
  // limits stay as declared. ParseTextColumns does not apply this cap.
  if (limit && limit->bytes) limit->max = std::min(limit->max, kMaxTextBytes);
  return limit;
}

std::optional<IntegerRange> IntegerColumnRange(std::string_view table, std::string_view column) {
  return Find(EmbeddedSchema().integer, table, column);
}

std::optional<ColumnKind> ColumnKindOf(std::string_view table, std::string_view column) {
  return Find(EmbeddedSchema().kinds, table, column);
}

std::optional<std::string> NumberProblem(double v, std::string_view field) {
  if (core::NumberInBounds(v)) return std::nullopt;
  return core::OutOfRangeText(field);
}

std::optional<std::string> IntegerProblem(int64_t v, std::string_view table, std::string_view column,
                                          std::string_view field, bool count) {
  const auto max = static_cast<int64_t>(core::kMaxMagnitude);
  // With `count`, the value must lie strictly between -max and max, whatever the column allows.
  // The column's own range is tested next, with both ends included; a column without a range
  // passes that test.
  if (count && !(v > -max && v < max)) return core::OutOfRangeText(field);
  if (auto range = IntegerColumnRange(table, column); range && (v < range->min || v > range->max))
    return core::OutOfRangeText(field);
  return std::nullopt;
}

std::optional<std::string> TextProblem(std::string_view text, std::string_view table, std::string_view column,
                                       std::string_view field) {
  if (auto limit = core::TextOverLimit(text, table, column, &TextColumnLimit))
    return core::TooLongText(field, *limit);
  return std::nullopt;
}

namespace {

size_t Measure(std::string_view text, core::TextLimit limit) {
  return limit.bytes ? text.size() : core::CountChars(text);
}

// A valid UTF-8 text cut at a character boundary to `max` of the limit's units.
std::string CutTo(std::string valid, core::TextLimit limit, size_t max) {
  if (limit.bytes) return core::TruncateUTF8(valid, max);
  // VARCHAR(n) counts characters: cut before the first character past n.
  size_t chars = 0;
  // Only bytes that start a character are counted. For "añb" and a max of 2, the "b" at byte 3 is
  // the third character, so the text is cut to its first 3 bytes, "añ".
  for (size_t i = 0; i < valid.size(); ++i) {
    if ((static_cast<unsigned char>(valid[i]) & 0xC0) == 0x80) continue;
    if (chars++ == max) return core::TruncateUTF8(valid, i);
  }
  return valid;
}

}  // namespace

std::string ClipToColumn(std::string_view text, std::string_view table, std::string_view column) {
  // Repair comes before measuring, because U+FFFD takes more bytes than the byte it replaces and
  // CutTo needs valid text.
  std::string valid = core::ValidUTF8(text);
  const auto limit = TextColumnLimit(table, column);
  if (!limit) return valid;
  return CutTo(std::move(valid), *limit, limit->max);
}

std::string AppendToColumn(std::string_view text, std::string_view suffix, std::string_view table,
                           std::string_view column) {
  std::string valid = core::ValidUTF8(text);
  const auto limit = TextColumnLimit(table, column);
  if (!limit) return valid.append(suffix);
  // The suffix is kept whole and the text gives way: a limit of 255 and a suffix of 5 leave 250
  // for the text. The inner min keeps the unsigned subtraction from wrapping; a suffix at or past
  // the limit leaves no room, and the suffix alone is returned.
  const size_t room = limit->max - std::min(limit->max, Measure(suffix, *limit));
  return CutTo(std::move(valid), *limit, room).append(suffix);
}

std::string DumpListToFit(const core::Json& list, std::string_view table, std::string_view column) {
  std::string whole = list.dump();
  const std::optional<core::TextLimit> limit = core::TextOverLimit(whole, table, column, &TextColumnLimit);
  if (!limit) return whole;
  std::string out = "[";
  size_t used = 2;  // the brackets
  for (const auto& element : list) {
    const std::string item = element.dump();
    // Every element after the first also costs a comma. With a limit of 8 characters, [10,20,30]
    // grows from 2 to 4 to 7; the third element would make 10, so the result is [10,20].
    const size_t grows = Measure(item, *limit) + (out.size() > 1 ? 1 : 0);
    // Stops at the first element that does not fit, even if a later one would, so the result is an
    // unbroken start of the list and still valid JSON.
    if (used + grows > limit->max) break;
    if (out.size() > 1) out.push_back(',');
    out += item;
    used += grows;
  }
  out.push_back(']');
  return out;
}

std::string FitBuiltText(std::string_view text, std::string_view table, std::string_view column) {
  const std::optional<core::TextLimit> limit = core::TextOverLimit(text, table, column, &TextColumnLimit);
  if (!limit) return std::string(text);
  // The false turns off parse exceptions: text that is not JSON gives a discarded value, which is
  // not an array and so is clipped as plain text below.
  const core::Json parsed = core::Json::parse(text, nullptr, false);
  // Cutting an array's text at a character would break its JSON, so whole elements are dropped
  // instead. An array written with spaces may fit complete once it is dumped compactly.
  if (parsed.is_array()) return DumpListToFit(parsed, table, column);
  return ClipToColumn(text, table, column);
}

}  // namespace norla::db
