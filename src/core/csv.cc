/*
 * Turns cells into comma-separated text and back. On the way out CsvRecord sends each cell through
 * CsvField, which adds the formula guard first and then decides on quoting. On the way in ParseCsv
 * walks the text once and returns the cells as they stood, so the guard and outer blanks stay
 * until a caller passes a cell to CsvValue.
 */
#include "core/csv.h"

#include <cctype>

#include "core/error.h"
#include "core/text.h"

namespace norla::core {

namespace {

bool IsFormulaStart(char c) { return c == '=' || c == '+' || c == '-' || c == '@'; }

// [+-]digits[.digits]: a number a spreadsheet reads as a number, not a formula.
bool IsPlainNumber(std::string_view s) {
  // "-12.5" passes and stays a number; "-12." has no digit after the point and "-1+2" does not end
  // after the digits, so both fail and get the guard.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (digits == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac;
    if (frac == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::string CsvField(std::string_view value) {
  std::string v;
  // The guard goes in before the quoting test so that it lands inside the quotes: =A1,B1 is
  // written as "'=A1,B1".
  if (!value.empty() && IsFormulaStart(value[0]) && !IsPlainNumber(value)) v = "'";
  v.append(value);
  const bool quote =
      v.find_first_of(",\"\r\n") != std::string::npos || (!v.empty() && (v[0] == ' ' || v[0] == '\t'));
  if (!quote) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string CsvRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(',');
    out += CsvField(fields[i]);
  }
  out.push_back('\n');
  return out;
}

Result<std::vector<CsvRow>> ParseCsv(std::string_view text) {
  std::vector<CsvRow> rows;
  std::vector<std::string> fields;
  std::string field;
  int file_line = 1;  // physical line, for error messages
  int records = 0;
  bool in_quotes = false;
  bool was_quoted = false;   // the current field was quoted (and its closing quote seen)
  bool record_empty = true;  // nothing seen in this record yet
  auto end_field = [&] {
    // A moved-from string has no specified content; the clear() is what makes the next field start
    // empty.
    fields.push_back(std::move(field));
    field.clear();
    was_quoted = false;
  };
  auto end_record = [&] {
    end_field();
    // A blank line arrives here as one empty field with record_empty still true and is dropped
    // without using up a number. A line holding only "" or a comma has cleared the flag and is
    // kept.
    if (!(record_empty && fields.size() == 1 && fields[0].empty())) {
      rows.push_back(CsvRow{++records, std::move(fields)});
    }
    fields.clear();
    record_empty = true;
  };
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        // Inside quotes a doubled quote stands for one, so "a""b" reads as a"b; the second is
        // skipped here or it would close the field.
        if (i + 1 < n && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          in_quotes = false;
          was_quoted = true;
        }
      } else {
        if (c == '\n') ++file_line;
        field.push_back(c);
      }
      continue;
    }
    if (c == ',') {
      record_empty = false;
      end_field();
    } else if (c == '\n' || c == '\r') {
      // CRLF is taken as one break, otherwise its LF would count a second line. A CR alone ends a
      // record too.
      if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      end_record();
      ++file_line;
    } else if (c == '"') {
      if (field.empty() && !was_quoted) {
        in_quotes = true;
        record_empty = false;
      } else {
        return Error::New(errcode::kBadRequest, "line " + std::to_string(file_line) + ": bare \" in field");
      }
    } else {
      if (was_quoted) {
        return Error::New(errcode::kBadRequest,
                          "line " + std::to_string(file_line) + ": extraneous \" in field");
      }
      record_empty = false;
      field.push_back(c);
    }
  }
  if (in_quotes)
    return Error::New(errcode::kBadRequest,
                      "line " + std::to_string(file_line) + ": unterminated quoted field");
  // Stores a last record that has no line break; after a final break nothing is pending and no row
  // is added.
  if (!record_empty || !field.empty() || !fields.empty()) end_record();
  return rows;
}

std::string CsvValue(std::string_view raw) {
  std::string_view v = TrimSpace(raw);
  // The apostrophe goes only when a formula character follows, so 'abc keeps its own.
  if (v.size() >= 2 && v[0] == '\'' && IsFormulaStart(v[1])) v.remove_prefix(1);
  return std::string(v);
}

}  // namespace norla::core
