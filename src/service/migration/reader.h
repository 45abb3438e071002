#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace norla::service::migration {

struct Table;

// What one read of a document may hold in memory at once: one value (a text, a number, or one row of an
// array as a whole) of up to this many bytes. The longest text the program stores (db::kMaxTextBytes)
// takes at most six times its size written with JSON escapes, and the rest of its row fits beside it;
// a document with a larger value is refused before the parser has taken it in.
inline constexpr uint64_t kMaxValueBytes = uint64_t{32} << 20;
// Objects and arrays nest at most this deep (a document needs four levels, a row a few more).
inline constexpr size_t kMaxDepth = 64;

// A migration document read from a stream without holding it in memory: each row is checked
// against its column kinds as it is parsed and spooled, decoded, to a file of its array in a private
// temporary folder, which goes away with the object. The importers then read the arrays in the
// order they write them, whatever order the document's keys came in.
class SpooledDocument {
 public:
  enum class Shape {
    kDocument,  // the stream is the document
    kPhase,     // the stream is {"phase": ..., "data": document}
  };

  // Decoding errors (malformed JSON, a value of the wrong kind, a value past kMaxValueBytes, nesting
  // past kMaxDepth) are kBadInput with a short message that quotes at most an excerpt of the input;
  // failures of the temporary files are internal errors.
  static core::Result<std::unique_ptr<SpooledDocument>> Read(std::istream& in, Shape shape,
                                                             const std::filesystem::path& temp_dir);
  static core::Result<std::unique_ptr<SpooledDocument>> ReadText(std::string_view text, Shape shape,
                                                                 const std::filesystem::path& temp_dir);
  ~SpooledDocument();
  SpooledDocument(const SpooledDocument&) = delete;
  SpooledDocument& operator=(const SpooledDocument&) = delete;

  // The version member; 0 when absent.
  int64_t version() const { return version_; }
  // The phase member of a phase request ("" when absent).
  const std::string& phase() const { return phase_; }
  // Rows in an array (0 for an absent or null one).
  int64_t Count(std::string_view key) const;

  // Calls fn with each row of the array in document order: a JSON array of the row's decoded values
  // in the table's column order (user_roles: [user_id, role_id]).
  core::Status ForEach(std::string_view key, const std::function<core::Status(const core::Json&)>& fn) const;

 private:
  SpooledDocument() = default;
  friend class DocSax;
  std::filesystem::path dir_;
  int64_t version_ = 0;
  std::string phase_;
  std::map<std::string, int64_t, std::less<>> counts_;
};

// Marks errors that come from the input rather than from the server.
bool IsBadInput(const core::Error& e);
// Of those, a row with a value its column may not hold (a number that is not finite or reaches
// core::kMaxMagnitude, an integer outside its column, a text longer than its column): the message names
// the array, the row (from 0) and the key, "products[2].cost_price 超出允许范围".
inline constexpr std::string_view kBadRecord = "value out of its column's bounds";
bool IsBadRecord(const core::Error& e);

// The values of row `index` of the table's array in column order, checked against the kinds and held to
// the record bounds of their columns (exposed for tests).
core::Result<core::Json> DecodeRow(const Table& table, const core::Json& row, int64_t index = 0);

}  // namespace norla::service::migration
