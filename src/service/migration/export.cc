/*
 * Turns one tenant's rows into a JSON document and builds the schema describing it. Write walks
 * the table catalogue in order, reads a table page by page and passes its cells to WriteValue,
 * which picks the JSON form from the column's kind, while Writer gathers the text and hands it to
 * the sink in pieces. DocumentSchema walks the same catalogue and KindSchema mirrors WriteValue,
 * so a new written form for a kind has to be made in both. When Write fails the sink may already
 * hold part of a document; only a successful return means a whole one.
 */
#include "service/migration/export.h"

#include <cmath>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/numbers.h"
#include "db/db.h"
#include "repo/repos.h"
#include "service/migration/tables.h"

namespace norla::service::migration {

ExportService::ExportService(const repo::Repos& repos) : ExportService(repos.db) {}

namespace {

// Rows per page. Small enough that a MySQL page (which the client buffers whole) stays a few MiB.
constexpr int64_t kPage = 2000;

std::string QueryPrefix(std::string_view sql) {
  // The first 40 characters of the failing statement name it in the error.
  return std::string(sql.substr(0, 40));
}

// Writes the document, buffering a little before each hand-over to the sink.
class Writer {
 public:
  Writer(const Sink& sink, const WriteOptions& o) : sink_(sink), o_(o) {}

  // Clears the buffer even when the sink fails, so a piece is never offered twice; the caller has
  // to stop on the error.
  core::Status Flush() {
    if (buf_.empty()) return core::Ok();
    auto st = sink_(buf_);
    buf_.clear();
    return st;
  }
  // The threshold is 262144 bytes. It is tested after a row has been added, so the buffer can pass
  // it by that row's length.
  core::Status MaybeFlush() { return buf_.size() >= (size_t{256} << 10) ? Flush() : core::Ok(); }

  void Raw(std::string_view s) { buf_.append(s); }
  // Does nothing in compact form, so callers place line breaks without asking. Level 3 gives a
  // break and 6 spaces.
  void Newline(int level) {
    if (!o_.indent) return;
    buf_.push_back('\n');
    buf_.append(static_cast<size_t>(level) * 2, ' ');
  }
  // `"key": ` at the given level, after a comma when not the first member.
  void Key(std::string_view key, int level, bool first) {
    if (!first) buf_.push_back(',');
    Newline(level);
    buf_.append(QuoteJson(key, o_.escape_html));
    buf_.append(o_.indent ? ": " : ":");
  }
  void Text(std::string_view s) { buf_.append(QuoteJson(s, o_.escape_html)); }

  const WriteOptions& options() const { return o_; }

 private:
  // Both are references: the sink and the options must outlive the writer.
  const Sink& sink_;
  const WriteOptions& o_;
  std::string buf_;
};

// The index i must be the column's place in the select list. Level is that of the row's own
// members; a nested object puts its members one deeper.
void WriteValue(Writer& w, const db::Row& row, int i, Kind kind, int level) {
  const bool null = row.IsNull(i);
  switch (kind) {
    // Identifiers go out as strings, because a reader that keeps numbers as doubles rounds above
    // 2^53: 9007199254740993 would come back as 9007199254740992.
    case Kind::kId:
      w.Text(core::IdToString(null ? 0 : row.Int64(i)));
      return;
    case Kind::kIdNull:
      if (null) {
        w.Raw("null");
      } else {
        w.Text(core::IdToString(row.Int64(i)));
      }
      return;
    case Kind::kText:
      w.Text(null ? std::string_view() : row.Text(i));
      return;
    case Kind::kTextNull:
      if (null) {
        w.Raw("null");
      } else {
        w.Text(row.Text(i));
      }
      return;
    case Kind::kInt:
      w.Raw(std::to_string(null ? 0 : row.Int64(i)));
      return;
    // The two kinds differ only on a database null: kReal turns it into 0, kRealNull into NAN,
    // which then fails the isfinite test and comes out as null.
    case Kind::kReal:
    case Kind::kRealNull: {
      // JSON has no infinity: a number that is not finite (SQLite keeps one written by hand or by an
      // earlier version) is written as null, which an import reads back as the column's default.
      const double v = null ? (kind == Kind::kReal ? 0.0 : NAN) : row.Float64(i);
      w.Raw(std::isfinite(v) ? core::FormatShortest(v) : std::string("null"));
      return;
    }
    // Both members are written even for a null, which gives {"Int64":0,"Valid":false}. The number
    // is bare here, unlike the quoted kIdNull.
    case Kind::kNullIdObject:
      w.Raw("{");
      w.Key("Int64", level + 1, true);
      w.Raw(std::to_string(null ? 0 : row.Int64(i)));
      w.Key("Valid", level + 1, false);
      w.Raw(null ? "false" : "true");
      w.Newline(level);
      w.Raw("}");
      return;
  }
}

// Keeps the catalogue's column order, which lets Write use one index for both the column
// description and the cell.
std::string SelectList(const Table& t) {
  std::string cols;
  for (const auto& c : t.columns) {
    if (!cols.empty()) cols += ", ";
    cols += c.Name();
  }
  return cols;
}

}  // namespace

std::string QuoteJson(std::string_view text, bool escape_html) {
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw and break off the export.
  std::string out = core::Json(std::string(text)).dump(-1, ' ', false, core::Json::error_handler_t::replace);
  if (!escape_html || out.find_first_of("<>&") == std::string::npos) return out;
  std::string esc;
  esc.reserve(out.size() + 16);
  for (char ch : out) {
    switch (ch) {
      case '<':
        esc += "\\u003c";
        break;
      case '>':
        esc += "\\u003e";
        break;
      case '&':
        esc += "\\u0026";
        break;
      default:
        esc.push_back(ch);
    }
  }
  return esc;
}

namespace {

core::Json KindSchema(Kind kind) {
  using core::Json;
  switch (kind) {
    case Kind::kId:
      return {{"type", "string"}};
    case Kind::kIdNull:
    case Kind::kTextNull:
      return {{"type", "string"}, {"x-nullable", true}};
    case Kind::kText:
      return {{"type", "string"}};
    case Kind::kInt:
      return {{"type", "integer"}};
    case Kind::kReal:
    case Kind::kRealNull:  // a number that is not finite is written as null
      return {{"type", "number"}, {"x-nullable", true}};
    case Kind::kNullIdObject:
      return {{"type", "object"},
              {"required", {"Int64", "Valid"}},
              {"properties", {{"Int64", {{"type", "integer"}}}, {"Valid", {{"type", "boolean"}}}}},
              {"additionalProperties", false}};
  }
  // Reached only by a value outside the cases above; an empty schema accepts anything.
  return Json::object();
}

// The required list is taken from the column keys before the columns are moved into the result.
// Together with additionalProperties false, a row must have exactly these keys.
core::Json RowsSchema(core::Json columns) {
  core::Json required = core::Json::array();
  for (const auto& [key, _] : columns.items()) required.push_back(key);
  return {{"type", "array"},
          {"x-nullable", true},
          {"items",
           {{"type", "object"},
            {"required", std::move(required)},
            {"properties", std::move(columns)},
            {"additionalProperties", false}}}};
}

}  // namespace

core::Json DocumentSchema() {
  using core::Json;
  Json props = {{"version", {{"type", "integer"}}}, {"source", {{"type", "string"}}}};
  Json required = Json::array({"version", "source"});
  for (const auto& t : DocumentTables()) {
    Json columns = Json::object();
    for (const auto& c : t.columns) columns[std::string(c.key)] = KindSchema(c.kind);
    props[std::string(t.key)] = RowsSchema(std::move(columns));
    required.push_back(std::string(t.key));
    // Follows Write, which adds the user links by hand after the roles. A key written there but
    // left out here would make the schema refuse the document, since extra properties are not
    // allowed.
    if (t.key == "roles") {
      props[std::string(kUserRolesKey)] = RowsSchema({{"user_id", {{"type", "string"}}}, {"role_id", {{"type", "string"}}}});
      required.push_back(std::string(kUserRolesKey));
    }
  }
  return {{"type", "object"},
          {"required", std::move(required)},
          {"properties", std::move(props)},
          {"additionalProperties", false}};
}

core::Result<ExportCounts> ExportService::Write(int64_t tenant_id, const Sink& sink,
                                                const WriteOptions& options) const {
  Writer w(sink, options);
  ExportCounts counts;
  w.Raw("{");
  w.Key("version", 1, true);
  w.Raw("1");
  w.Key("source", 1, false);
  w.Text("standalone");

  auto write_table = [&](const Table& t) -> core::Status {
    // Paged by identifier: the statement's first 40 characters name it in errors, as the plain
    // "SELECT ... FROM table WHERE tenant_id=?" form would.
    const std::string sql = "SELECT " + SelectList(t) + " FROM " + std::string(t.table) +
                            " WHERE tenant_id=:t AND id>:after" + std::string(t.export_filter) +
                            " ORDER BY id LIMIT :n";
    // The key goes out before the first query, so every way to finish the table must still write a
    // value, be it an array or null.
    w.Key(t.key, 1, false);
    // Starts at the lowest value, so that identifiers of zero or below are not skipped by
    // id>:after.
    int64_t after = std::numeric_limits<int64_t>::min();
    int64_t n = 0;
    for (;;) {
      auto rows = db_->Query(sql, {{"t", tenant_id}, {"after", after}, {"n", kPage}});
      if (!rows.ok()) {
        return core::Error::Internal("export query " + QuoteJson(QueryPrefix(sql)) + ": " +
                                     rows.error().Text());
      }
      int64_t got = 0;
      while (rows->Next()) {
        const db::Row& row = rows->row();
        // The first row opens the array, which leaves a table without rows free to be written as
        // null.
        w.Raw(n == 0 ? "[" : ",");
        w.Newline(2);
        w.Raw("{");
        for (size_t i = 0; i < t.columns.size(); ++i) {
          w.Key(t.columns[i].key, 3, i == 0);
          WriteValue(w, row, static_cast<int>(i), t.columns[i].kind, 3);
        }
        w.Newline(2);
        w.Raw("}");
        // The next page starts after this identifier, so the first column of every catalogue table
        // has to be id. With another column there, rows would be skipped or repeated.
        after = row.Int64(0);
        ++n;
        ++got;
        NORLA_TRY(w.MaybeFlush());
      }
      // The loop also ends when reading breaks off. Without this check a broken page would pass
      // for a short last one and the table would be silently cut.
      if (!rows->status().ok()) {
        return core::Error::Internal("export query " + QuoteJson(QueryPrefix(sql)) + ": " +
                                     rows->status().error().Text());
      }
      // A page that is not full is the last: 4500 rows take pages of 2000, 2000 and 500, while
      // 4000 rows take a third, empty one.
      if (got < kPage) break;
    }
    if (n == 0) {
      w.Raw("null");
    } else {
      w.Newline(1);
      w.Raw("]");
    }
    if (t.key == "products") counts.products = n;
    if (t.key == "partners") counts.partners = n;
    if (t.key == "doc_headers") counts.documents = n;
    return core::Ok();
  };

  for (const auto& t : DocumentTables()) {
    NORLA_TRY(write_table(t));
    if (t.key == "roles") {
      // The user links come right after the roles. A link counts when its user is the tenant's.
      w.Key(kUserRolesKey, 1, false);
      // The join supplies the tenant condition, and sorting by both identifiers gives the same
      // links the same order each time.
      auto rows = db_->Query(
          "SELECT ur.user_id, ur.role_id FROM sys_user_role ur JOIN sys_user u ON u.id=ur.user_id "
          "WHERE u.tenant_id=:t ORDER BY ur.user_id, ur.role_id",
          {{"t", tenant_id}});
      if (!rows.ok()) return core::Error::Internal("export user_roles: " + rows.error().Text());
      int64_t n = 0;
      while (rows->Next()) {
        w.Raw(n == 0 ? "[" : ",");
        w.Newline(2);
        w.Raw("{");
        w.Key("user_id", 3, true);
        w.Text(core::IdToString(rows->row().Int64(0)));
        w.Key("role_id", 3, false);
        w.Text(core::IdToString(rows->row().Int64(1)));
        w.Newline(2);
        w.Raw("}");
        ++n;
      }
      if (!rows->status().ok())
        return core::Error::Internal("export user_roles: " + rows->status().error().Text());
      if (n == 0) {
        w.Raw("null");
      } else {
        w.Newline(1);
        w.Raw("]");
      }
    }
  }
  w.Newline(0);
  w.Raw("}");
  if (options.indent) w.Raw("\n");
  // Hands over what is still below the threshold; without it the document would lose its end.
  NORLA_TRY(w.Flush());
  return counts;
}

}  // namespace norla::service::migration
