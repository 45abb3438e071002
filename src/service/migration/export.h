#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace norla::db {
class Database;
}

namespace norla::repo {
struct Repos;
}
namespace norla::service::migration {

// Where a document is written, piece by piece: a file, a gzip stream, a string in tests.
using Sink = std::function<core::Status(std::string_view)>;

struct WriteOptions {
  bool indent = false;       // two spaces per level (the backup file)
  bool escape_html = false;  // <, > and & as \u003c, \u003e, \u0026 (the backup file)
};

// The document's array sizes that callers log and report.
struct ExportCounts {
  int64_t products = 0;
  int64_t partners = 0;
  int64_t documents = 0;
};

// Reads a whole tenant's business data as the version-1 migration document. The rows are read in
// pages by identifier and written to the sink as they come, so memory stays flat however large the
// tenant is. Nothing is written to the database.
class ExportService {
 public:
  explicit ExportService(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}
  // Over the set's database.
  explicit ExportService(const repo::Repos& repos);

  core::Result<ExportCounts> Write(int64_t tenant_id, const Sink& sink,
                                   const WriteOptions& options = {}) const;

 private:
  std::shared_ptr<db::Database> db_;
};

// The JSON schema (Swagger 2.0 dialect: x-nullable) of the document Write produces, from the same table
// catalogue the writer follows: every table's key, a list of rows (null when it has none) whose columns
// are all written, each as its kind says.
core::Json DocumentSchema();

// A JSON string literal of the text (UTF-8 kept), optionally with <, > and & escaped.
std::string QuoteJson(std::string_view text, bool escape_html = false);

}  // namespace norla::service::migration
