#pragma once

// The CSV form of the product and partner files: UTF-8, comma-separated, records ending in a line
// feed, standard double-quote quoting. Cells that a spreadsheet would run as a formula are written
// with a leading apostrophe, and the reader of an import takes that apostrophe off again, so a file
// survives export and re-import unchanged.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace norla::core {

inline constexpr std::string_view kUTF8BOM = "\xEF\xBB\xBF";

// One field as written: neutralised (a text starting with =, +, - or @, other than a plain number,
// gets a leading ') and quoted when it holds a comma, a double quote, CR or LF, or starts with white
// space.
std::string CsvField(std::string_view value);
// The fields joined by commas, ending in "\n".
std::string CsvRecord(const std::vector<std::string>& fields);

struct CsvRow {
  int line = 0;  // the record's position among the non-blank records, from 1
  std::vector<std::string> fields;
};

// Parses the whole text: quoted fields may hold commas and line breaks (CRLF and LF both end a
// record), blank lines are skipped, records may have any number of fields. A stray double quote is an
// error whose message names the line of the file.
Result<std::vector<CsvRow>> ParseCsv(std::string_view text);

// A field of an import: white space around it removed and the export's formula guard taken off.
std::string CsvValue(std::string_view raw);

}  // namespace norla::core
