#include "service/migration/reader.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/text.h"
#include "db/columns.h"
#include "service/migration/tables.h"

namespace norla::service::migration {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Every text this version stored, however its characters are escaped, is read back from its files.
static_assert(6 * db::kMaxTextBytes + (uint64_t{4} << 20) <= kMaxValueBytes);

const int kBadInputCode = errcode::ErrBadRequest.code();

core::Error BadInput(std::string text) { return core::Error::New(kBadInputCode, std::move(text)); }

std::string Where(const Table& t, const Column& c) { return std::string(t.key) + "." + std::string(c.key); }

// A decoded value held to the record bounds of the column it is written to (db/columns.h), so that a
// document is taken or refused alike on both engines, and as a request body carrying it would be.
core::Status CheckValue(const Table& t, const Column& c, const Json& v, int64_t row) {
  if (v.is_null()) return core::Ok();
  const std::string field = std::string(t.key) + "[" + std::to_string(row) + "]." + std::string(c.key);
  std::optional<std::string> problem;
  switch (c.kind) {
    case Kind::kText:
    case Kind::kTextNull:
      problem = db::TextProblem(v.get_ref<const std::string&>(), t.table, c.Name(), field);
      break;
    case Kind::kInt:
      problem = db::IntegerProblem(v.get<int64_t>(), t.table, c.Name(), field, true);
      break;
    case Kind::kReal:
    case Kind::kRealNull:
      problem = db::NumberProblem(v.get<double>(), field);
      break;
    default:
      break;
  }
  if (problem) return BadInput(*problem).Wrap(kBadRecord);
  return core::Ok();
}

// One value of a row by its kind. Absent keys read as the zero value (null for nullable kinds).
core::Result<Json> DecodeValue(const Table& t, const Column& c, const Json* v) {
  const bool absent = v == nullptr || v->is_null();
  auto wrong = [&](const char* want) {
    return BadInput("json: cannot unmarshal " + std::string(v->type_name()) + " into " + Where(t, c) +
                    " (want " + want + ")");
  };
  switch (c.kind) {
    case Kind::kId:
    case Kind::kIdNull: {
      if (absent) return c.kind == Kind::kId ? Json(0) : Json(nullptr);
      if (v->is_string()) {
        int64_t id = 0;
        if (!core::ParseInt64(v->get_ref<const std::string&>(), id)) return wrong("a decimal integer string");
        return Json(id);
      }
      if (c.kind == Kind::kIdNull && v->is_number_integer()) return Json(v->get<int64_t>());
      return wrong("a string holding an integer");
    }
    case Kind::kText:
    case Kind::kTextNull:
      if (absent) return c.kind == Kind::kText ? Json("") : Json(nullptr);
      if (!v->is_string()) return wrong("a string");
      return *v;
    case Kind::kInt:
      if (absent) return Json(0);
      // Above the int64 range a plain get would wrap: kept at the top, where the bounds refuse it.
      if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return Json(INT64_MAX);
      if (v->is_number_integer()) return Json(v->get<int64_t>());
      if (v->is_boolean()) return Json(v->get<bool>() ? 1 : 0);
      return wrong("an integer");
    case Kind::kReal:
    case Kind::kRealNull:
      if (absent) return c.kind == Kind::kReal ? Json(0.0) : Json(nullptr);
      if (!v->is_number()) return wrong("a number");
      return Json(v->get<double>());
    case Kind::kNullIdObject: {
      if (absent) return Json(nullptr);
      if (v->is_object()) {
        auto i = v->find("Int64");
        auto ok = v->find("Valid");
        const bool valid = ok != v->end() && ok->is_boolean() && ok->get<bool>();
        if (!valid) return Json(nullptr);
        if (i == v->end() || !i->is_number_integer()) return wrong("{\"Int64\": integer, \"Valid\": bool}");
        return Json(i->get<int64_t>());
      }
      if (v->is_number_integer()) return Json(v->get<int64_t>());
      return wrong("{\"Int64\": integer, \"Valid\": bool}");
    }
  }
  return Json(nullptr);
}

const Table& UserRolesTable() {
  static const Table t{
      .key = kUserRolesKey,
      .table = "sys_user_role",
      .columns = {Column{"user_id", Kind::kId, {}, true}, Column{"role_id", Kind::kId, {}, true}},
      .phase = kUserRolesPhase};
  return t;
}

const Table* ArrayTable(std::string_view key) {
  if (key == kUserRolesKey) return &UserRolesTable();
  return FindTable(key);
}

// Thrown through the parser by ValueGuardBuf.
struct ValueTooLarge {};
struct EndInsideValue {};
// An input that ends unfinished after a value (or white space) longer than this stops the parse the
// same way.
constexpr uint64_t kQuotedSpan = 64 << 10;

// Sits between the source and the JSON parser and stops the parse once one value has grown past
// kMaxValueBytes. The parser keeps every byte from the start of the current text or number (with the
// white space, punctuation and literals after it: only a text or a number starts its record anew) in
// memory, and the text decoded once more, so bounding that span bounds the parser whatever the
// document holds. The stop is an exception through the parser rather than an early end of input: at an
// end the parser would quote the whole unfinished value in its error message, several copies of it,
// and so it would when the input ends (an inflater at its limit, a cut file) inside a long value.
class ValueGuardBuf : public std::streambuf {
 public:
  ValueGuardBuf(std::istream& src, uint64_t limit) : src_(src), limit_(limit), buf_(64 << 10) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    src_.read(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    const auto got = src_.gcount();
    if (got <= 0) {
      // Unfinished (inside a text, an object or an array), the parse fails here anyway.
      if (span_ > kQuotedSpan && (in_string_ || depth_ > 0)) throw EndInsideValue{};
      return traits_type::eof();
    }
    size_t n = static_cast<size_t>(got);
    for (size_t i = 0; i < n; ++i) {
      const char ch = buf_[i];
      if (in_string_) {
        if (escape_) {
          escape_ = false;
        } else if (ch == '\\') {
          escape_ = true;
        } else if (ch == '"') {
          in_string_ = false;
        }
      } else if (ch == '"') {
        in_string_ = true;
        in_number_ = false;
        span_ = 0;
      } else if (in_number_ && ((ch >= '0' && ch <= '9') || ch == '-' || ch == '+' || ch == '.' ||
                                ch == 'e' || ch == 'E')) {
        // the number goes on
      } else if ((ch >= '0' && ch <= '9') || ch == '-') {
        in_number_ = true;
        span_ = 0;
      } else {
        in_number_ = false;
        if (ch == '{' || ch == '[') ++depth_;
        if ((ch == '}' || ch == ']') && depth_ > 0) --depth_;
      }
      if (++span_ > limit_) throw ValueTooLarge{};
    }
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::istream& src_;
  uint64_t limit_;
  std::vector<char> buf_;
  uint64_t span_ = 0;
  uint64_t depth_ = 0;  // objects and arrays open, outside texts
  bool in_string_ = false;
  bool escape_ = false;
  bool in_number_ = false;
};

std::string TooLargeText(std::string_view what) {
  return std::string(what) + " 超过 " + std::to_string(kMaxValueBytes >> 20) + "MB";
}

// The parser's message with the input it quotes ("last read: '...'") cut to an excerpt; bytes that are
// not UTF-8 get a message of their own naming the line, as the file must be saved as UTF-8.
std::string ParserMessage(const std::string& what) {
  if (what.find("ill-formed UTF-8") != std::string::npos) {
    const size_t at = what.find("at line ");
    const size_t line = at == std::string::npos ? 0 : std::strtoull(what.c_str() + at + 8, nullptr, 10);
    return "文件不是 UTF-8 编码" + (line > 0 ? "（第 " + std::to_string(line) + " 行）" : std::string()) +
           "，请保存为 UTF-8 后重试";
  }
  constexpr std::string_view kLastRead = "; last read: '";
  const size_t at = what.find(kLastRead);
  if (at == std::string::npos) return core::Excerpt(what, 256);
  std::string_view quoted = std::string_view(what).substr(at + kLastRead.size());
  if (quoted.ends_with('\'')) quoted.remove_suffix(1);
  return core::Excerpt(std::string_view(what).substr(0, at), 256) + std::string(kLastRead) +
         core::Excerpt(quoted) + "'";
}

}  // namespace

bool IsBadInput(const core::Error& e) { return e.IsBusiness() && e.code() == kBadInputCode; }

bool IsBadRecord(const core::Error& e) { return IsBadInput(e) && e.Text().ends_with(kBadRecord); }

core::Result<Json> DecodeRow(const Table& table, const Json& row, int64_t index) {
  Json out = Json::array();
  for (const auto& c : table.columns) {
    auto it = row.find(std::string(c.key));
    auto v = DecodeValue(table, c, it == row.end() ? nullptr : &*it);
    if (!v.ok()) return v.error();
    if (c.built && v->is_string())
      *v = db::FitBuiltText(v->get_ref<const std::string&>(), table.table, c.Name());
    NORLA_TRY(CheckValue(table, c, *v, index));
    out.push_back(std::move(v).value());
  }
  return out;
}

// The SAX side of SpooledDocument: follows the nesting, builds one row at a time, and spools it.
class DocSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  DocSax(SpooledDocument& doc, SpooledDocument::Shape shape) : doc_(doc), shape_(shape) {}

  bool null() { return Scalar(Json(nullptr)); }
  bool boolean(bool v) { return Scalar(Json(v)); }
  bool number_integer(number_integer_t v) { return Scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return Scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return Scalar(Json(v)); }
  bool string(string_t& v) { return Scalar(Json(std::move(v))); }
  bool binary(binary_t&) { return Fail("unexpected binary value"); }

  bool start_object(std::size_t) {
    if (frames_.size() + build_.size() >= kMaxDepth)
      return Fail("嵌套超过 " + std::to_string(kMaxDepth) + " 层");
    if (!build_.empty()) return BuildOpen(Json::object());
    if (frames_.empty()) {
      frames_.push_back(shape_ == SpooledDocument::Shape::kPhase ? Frame::kWrapper : Frame::kDoc);
      return true;
    }
    const Frame top = frames_.back();
    if (top == Frame::kWrapper && key_ == "data") {
      frames_.push_back(Frame::kDoc);
      return true;
    }
    if (top == Frame::kRows) {
      row_ = Json::object();
      row_bytes_ = 0;
      build_.push_back(&row_);
      return true;
    }
    if (top == Frame::kDoc && key_ == "version") return Fail("json: cannot unmarshal object into version");
    if (top == Frame::kWrapper && key_ == "phase") return Fail("json: cannot unmarshal object into phase");
    frames_.push_back(Frame::kSkip);
    return true;
  }
  bool end_object() {
    if (!build_.empty()) return BuildClose();
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (frames_.size() + build_.size() >= kMaxDepth)
      return Fail("嵌套超过 " + std::to_string(kMaxDepth) + " 层");
    if (!build_.empty()) return BuildOpen(Json::array());
    if (frames_.empty()) return Fail("json: cannot unmarshal array into the document");
    const Frame top = frames_.back();
    if (top == Frame::kDoc) {
      if (const Table* t = ArrayTable(key_)) return OpenArray(*t);
      if (key_ == "version") return Fail("json: cannot unmarshal array into version");
    }
    if (top == Frame::kRows)
      return Fail("json: cannot unmarshal array into a row of " + std::string(table_->key));
    if (top == Frame::kWrapper && key_ == "phase") return Fail("json: cannot unmarshal array into phase");
    frames_.push_back(Frame::kSkip);
    return true;
  }
  bool end_array() {
    if (!build_.empty()) return BuildClose();
    if (frames_.back() == Frame::kRows) {
      out_.close();
      if (!out_) return Internal("spool write failed");
      table_ = nullptr;
    }
    frames_.pop_back();
    return true;
  }
  bool key(string_t& k) {
    if (!build_.empty()) {
      pending_key_ = std::move(k);
      return true;
    }
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // A number past the double range (1e400) is well-formed JSON that no column can hold: inside a
    // row it is refused as the row's value, as a finite number out of bounds is.
    constexpr int kNumberOverflow = 406;
    if (ex.id == kNumberOverflow && table_ != nullptr && build_.size() == 1 && !error_) {
      const std::string field = std::string(table_->key) + "[" +
                                std::to_string(doc_.counts_[std::string(table_->key)]) + "]." + pending_key_;
      error_ = BadInput(core::OutOfRangeText(field)).Wrap(kBadRecord);
      return false;
    }
    return Fail(ParserMessage(ex.what()));
  }

  const std::optional<core::Error>& error() const { return error_; }

 private:
  enum class Frame { kWrapper, kDoc, kRows, kSkip };

  bool Fail(std::string text) {
    if (!error_) error_ = BadInput(std::move(text));
    return false;
  }
  bool Internal(std::string text) {
    if (!error_) error_ = core::Error::Internal(std::move(text));
    return false;
  }

  bool Scalar(Json v) {
    if (!build_.empty()) return BuildValue(std::move(v));
    if (frames_.empty()) {
      if (v.is_null()) return true;  // a null document is an empty one
      return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into the document");
    }
    const Frame top = frames_.back();
    if (top == Frame::kDoc && key_ == "version") {
      if (v.is_null()) {
        doc_.version_ = 0;
        return true;
      }
      if (!v.is_number_integer())
        return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into version");
      doc_.version_ = v.get<int64_t>();
      return true;
    }
    if (top == Frame::kDoc && ArrayTable(key_) != nullptr) {
      if (v.is_null()) {
        doc_.counts_.erase(key_);
        std::error_code ec;
        fs::remove(doc_.dir_ / key_, ec);
        return true;
      }
      return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into " + key_);
    }
    if (top == Frame::kWrapper && key_ == "phase") {
      if (v.is_null()) return true;
      if (!v.is_string()) return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into phase");
      doc_.phase_ = v.get<std::string>();
      return true;
    }
    if (top == Frame::kRows) {
      if (v.is_null()) return true;  // a null row decodes to nothing
      return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into a row of " +
                  std::string(table_->key));
    }
    return true;
  }

  bool OpenArray(const Table& t) {
    table_ = &t;
    const std::string key(t.key);
    doc_.counts_[key] = 0;  // a repeated key replaces the earlier array, as a decoder would
    out_.open(doc_.dir_ / key, std::ios::binary | std::ios::trunc);
    if (!out_) return Internal("spool open failed");
    frames_.push_back(Frame::kRows);
    return true;
  }

  // A row is held whole until it closes: its keys and values count against kMaxValueBytes, each with
  // what a node costs besides its text.
  bool Charge(size_t bytes) {
    row_bytes_ += bytes + pending_key_.size() + 32;
    if (row_bytes_ <= kMaxValueBytes) return true;
    return Fail(TooLargeText(std::string(table_->key) + "[" +
                             std::to_string(doc_.counts_[std::string(table_->key)]) + "]"));
  }

  bool BuildOpen(Json v) {
    if (!Charge(0)) return false;
    Json* parent = build_.back();
    Json* child = nullptr;
    if (parent->is_object()) {
      child = &((*parent)[pending_key_] = std::move(v));
    } else {
      parent->push_back(std::move(v));
      child = &parent->back();
    }
    build_.push_back(child);
    return true;
  }
  bool BuildValue(Json v) {
    if (!Charge(v.is_string() ? v.get_ref<const std::string&>().size() : 0)) return false;
    Json* parent = build_.back();
    if (parent->is_object()) {
      (*parent)[pending_key_] = std::move(v);
    } else {
      parent->push_back(std::move(v));
    }
    return true;
  }
  bool BuildClose() {
    build_.pop_back();
    if (!build_.empty()) return true;
    auto decoded = DecodeRow(*table_, row_, doc_.counts_[std::string(table_->key)]);
    if (!decoded.ok()) {
      if (!error_) error_ = decoded.error();
      return false;
    }
    out_ << decoded->dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    ++doc_.counts_[std::string(table_->key)];
    return true;
  }

  SpooledDocument& doc_;
  SpooledDocument::Shape shape_;
  std::vector<Frame> frames_;
  std::string key_;
  const Table* table_ = nullptr;
  std::ofstream out_;
  Json row_;
  uint64_t row_bytes_ = 0;
  std::vector<Json*> build_;
  std::string pending_key_;
  std::optional<core::Error> error_;
};

core::Result<std::unique_ptr<SpooledDocument>> SpooledDocument::Read(std::istream& in, Shape shape,
                                                                     const fs::path& temp_dir) {
  std::unique_ptr<SpooledDocument> doc(new SpooledDocument());
  std::error_code ec;
  // A name no other process can hold at the same time (mkdtemp creates it, 0700, or fails): ids are
  // unique within one process only, and a shared folder would be removed under another's import.
  fs::create_directories(temp_dir, ec);
  std::string name = (temp_dir / "norla-migrate-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) {
    return core::Error::Internal("create spool folder: " + std::string(std::strerror(errno)));
  }
  doc->dir_ = name;
  DocSax sax(*doc, shape);
  ValueGuardBuf guard(in, kMaxValueBytes);
  std::istream guarded(&guard);
  bool ok = false;
  try {
    ok = Json::sax_parse(guarded, &sax);
  } catch (const ValueTooLarge&) {
    return BadInput(TooLargeText("单个值"));
  } catch (const EndInsideValue&) {
    return BadInput("syntax error: unexpected end of input");
  } catch (const std::exception& e) {
    return BadInput(ParserMessage(e.what()));
  }
  if (!ok) return sax.error() ? *sax.error() : BadInput("malformed JSON");
  return doc;
}

core::Result<std::unique_ptr<SpooledDocument>> SpooledDocument::ReadText(std::string_view text, Shape shape,
                                                                         const fs::path& temp_dir) {
  std::istringstream in{std::string(text)};
  return Read(in, shape, temp_dir);
}

SpooledDocument::~SpooledDocument() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

int64_t SpooledDocument::Count(std::string_view key) const {
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

core::Status SpooledDocument::ForEach(std::string_view key,
                                      const std::function<core::Status(const Json&)>& fn) const {
  if (Count(key) == 0) return core::Ok();
  std::ifstream in(dir_ / std::string(key), std::ios::binary);
  if (!in) return core::Error::Internal("spool read failed: " + std::string(key));
  std::string line;
  while (std::getline(in, line)) {
    Json row = Json::parse(line, nullptr, false);
    if (row.is_discarded()) return core::Error::Internal("spool damaged: " + std::string(key));
    NORLA_TRY(fn(row));
  }
  return core::Ok();
}

}  // namespace norla::service::migration
