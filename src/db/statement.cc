// Statements: binding values to placeholders, In() lists, rows and cursors, and the Executor calls.

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/binding.h"
#include "db/db.h"
#include "db/mysql_backend.h"
#include "db/sqlite_backend.h"

namespace norla::db {

using core::Error;

// Turns SQL text plus named values into bound statements on either engine and reads the results
// back. Executor::Run expands In() lists, leases a statement through Acquire and binds it; on
// MySQL that also executes it, while on SQLite nothing runs until the statement is stepped. Exec
// finishes the statement at once, whereas Query hands it to a Rows cursor that steps on demand and
// gives the lease back at the end. A non-null me_ selects the MySQL path.
std::string_view Unprefixed(std::string_view name) {
  if (!name.empty() && (name[0] == ':' || name[0] == '$' || name[0] == '@')) name.remove_prefix(1);
  return name;
}

// Nameless placeholders take the slots in the order ExpandLists recorded them; named ones are
// looked up in the parameter list.
core::Result<const Value*> ParamMatcher::Next(char prefix, std::string_view name) {
  if (name.empty()) {
    if (next_slot_ >= slots_.size())
      return Error::Internal("db: positional '?' parameters are not supported; use :name");
    return slots_[next_slot_++];
  }
  const Param* ps = params_.begin();
  const size_t n = params_.size();
  const Value* v = nullptr;
  // Parameters listed in placeholder order match on the first comparison. With {a, b} and the text
  // ":a :b :a", guess_ goes 0, 1, 2; the third lookup is past the end, so the scan finds a at 0
  // and sets guess_ to 1.
  if (guess_ < n && Unprefixed(ps[guess_].name) == name) {
    v = &ps[guess_].value;
    ++guess_;
  } else {
    for (size_t k = 0; k < n; ++k) {
      if (Unprefixed(ps[k].name) == name) {
        v = &ps[k].value;
        guess_ = k + 1;
        break;
      }
    }
  }
  if (v == nullptr) return Error::Internal(fmt::format("db: no value for parameter {}{}", prefix, name));
  // ExpandLists replaces only the ':' form, and Stmt::Exec never calls it, so a list can still
  // turn up here.
  if (v->kind() == Value::Kind::kList)
    return Error::Internal(fmt::format("db: In() list {}{} must stand inside IN (...)", prefix, name));
  return v;
}

namespace {

// Null means either an unknown name or an ordinary value; in both cases the placeholder stays in
// the text for binding by name.
const Value* FindList(ParamView params, std::string_view name) {
  for (const Param& p : params)
    if (p.value.kind() == Value::Kind::kList && Unprefixed(p.name) == name) return &p.value;
  return nullptr;
}

// Rewrites each `:name` whose value is an In() list into one `?` per element, recording the values of
// the `?`s in text order. Quoted texts, quoted identifiers and comments are copied untouched.
std::string ExpandLists(std::string_view sql, ParamView params, std::vector<const Value*>& slots) {
  std::string out;
  out.reserve(sql.size() + 64);
  size_t i = 0, n = sql.size();
  // Copies from i through the terminator and moves i past it; an unterminated quote or comment
  // runs to the end of the text.
  auto copy_until = [&](size_t from, std::string_view end) {
    size_t j = sql.find(end, from);
    j = (j == std::string_view::npos) ? n : j + end.size();
    out.append(sql.substr(i, j - i));
    i = j;
  };
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A doubled quote needs no special case: 'it''s' is copied as two adjacent literals.
      copy_until(i + 1, std::string_view(&sql[i], 1));
    } else if (c == '[') {
      copy_until(i + 1, "]");
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      copy_until(i + 2, "\n");
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      copy_until(i + 2, "*/");
    } else if (c == ':' && i + 1 < n && IsIdentStart(sql[i + 1])) {
      size_t j = i + 1;
      while (j < n && IsIdent(sql[j])) ++j;
      std::string_view name = sql.substr(i + 1, j - i - 1);
      // With ids = {7, 8}, "id IN (:ids) AND t = :t" becomes "id IN (?,?) AND t = :t" and slots
      // points at 7 and 8. An empty list leaves "IN ()".
      if (const Value* list = FindList(params, name)) {
        const auto& values = list->list();
        for (size_t k = 0; k < values.size(); ++k) {
          if (k) out += ',';
          out += '?';
          // The slots point into the caller's list, so params must stay alive until binding is
          // done.
          slots.push_back(&values[k]);
        }
      } else {
        out.append(sql.substr(i, j - i));
      }
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Row, Rows, Stmt

int Row::size() const {
  if (me_) return static_cast<int>(mysql::ColumnCount(me_));
  return sqlite3_column_count(s_);
}
std::string_view Row::name(int i) const {
  if (me_) return mysql::ColumnName(me_, i);
  const char* n = sqlite3_column_name(s_, i);
  return n ? std::string_view(n) : std::string_view();
}
int Row::Index(std::string_view name, int hint) const {
  if (me_) {
    int n = static_cast<int>(mysql::ColumnCount(me_));
    // A hint of 0 is skipped because the loop starts there anyway. With duplicate column names the
    // leftmost wins, unless the hint already sits on a later one.
    if (hint > 0 && hint < n && mysql::ColumnName(me_, hint) == name) return hint;
    for (int i = 0; i < n; ++i)
      if (mysql::ColumnName(me_, i) == name) return i;
    return -1;
  }
  int n = sqlite3_column_count(s_);
  if (hint > 0 && hint < n) {
    const char* c = sqlite3_column_name(s_, hint);
    if (c && name == c) return hint;
  }
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(s_, i);
    if (c && name == c) return i;
  }
  return -1;
}
bool Row::IsNull(int i) const {
  if (me_) return mysql::IsNull(me_, i);
  return sqlite3_column_type(s_, i) == SQLITE_NULL;
}
Value::Kind Row::Type(int i) const {
  // Checked first because a MySQL column's type does not tell whether this row's value is NULL.
  if (IsNull(i)) return Value::Kind::kNull;
  if (me_) {
    switch (me_->cols[static_cast<size_t>(i)].type) {
      case mysql::Column::Type::kInt:
      case mysql::Column::Type::kUInt:
        return Value::Kind::kInt;
      case mysql::Column::Type::kReal:
        return Value::Kind::kReal;
      case mysql::Column::Type::kText:
        return Value::Kind::kText;
    }
    return Value::Kind::kText;
  }
  switch (sqlite3_column_type(s_, i)) {
    case SQLITE_INTEGER:
      return Value::Kind::kInt;
    case SQLITE_FLOAT:
      return Value::Kind::kReal;
    // Blobs are reported as text too.
    default:
      return Value::Kind::kText;
  }
}
int64_t Row::Int64(int i) const {
  if (me_) return mysql::Int64(me_, i);
  return sqlite3_column_int64(s_, i);
}
double Row::Float64(int i) const {
  if (me_) return mysql::Float64(me_, i);
  return sqlite3_column_double(s_, i);
}
std::string_view Row::Text(int i) const {
  if (me_) return mysql::Text(me_, i);
  // The text call must come before sqlite3_column_bytes: it may convert the value, and the byte
  // count has to be that of the converted text.
  const unsigned char* p = sqlite3_column_text(s_, i);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, i)));
}
std::string Row::String(int i) const { return std::string(Text(i)); }

bool Rows::Next() {
  if (done_) return false;
  if (stmt_.me_) {
    if (mysql::Fetch(stmt_.mc_, stmt_.me_, &status_)) return true;
    done_ = true;
    stmt_.Release();
    row_.me_ = nullptr;
    return false;
  }
  if (stmt_.s_ == nullptr) return false;
  int rc = sqlite3_step(stmt_.s_);
  if (rc == SQLITE_ROW) return true;
  // The error is read while the statement is still held, since Release clears stmt_.s_.
  if (rc != SQLITE_DONE) status_ = ToError(sqlite3_db_handle(stmt_.s_), rc);
  done_ = true;
  // Give the statement and the connection back now rather than when the cursor goes out of scope.
  stmt_.Release();
  // The row keeps its own copy of the pointer, which would otherwise refer to a statement already
  // given back.
  row_.s_ = nullptr;
  return false;
}

// Emptying the source's pointers makes its later Release a no-op, so the lease is given back once.
Stmt::Stmt(Stmt&& o) noexcept
    : s_(std::exchange(o.s_, nullptr)),
      conn_(std::exchange(o.conn_, nullptr)),
      entry_(std::exchange(o.entry_, nullptr)),
      lease_(std::exchange(o.lease_, nullptr)),
      me_(std::exchange(o.me_, nullptr)),
      mc_(std::exchange(o.mc_, nullptr)),
      mown_(std::move(o.mown_)),
      mcached_(o.mcached_) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // Whatever this Stmt already holds goes back before its fields are overwritten.
    Release();
    s_ = std::exchange(o.s_, nullptr);
    conn_ = std::exchange(o.conn_, nullptr);
    entry_ = std::exchange(o.entry_, nullptr);
    lease_ = std::exchange(o.lease_, nullptr);
    me_ = std::exchange(o.me_, nullptr);
    mc_ = std::exchange(o.mc_, nullptr);
    mown_ = std::move(o.mown_);
    mcached_ = o.mcached_;
  }
  return *this;
}

Stmt::~Stmt() { Release(); }

// Gives the statement back before the connection, because once the connection is returned another
// thread may lease it. Clearing the pointers makes repeated calls harmless, as when a cursor
// reaches its end and is then destroyed. Without lease_ or mown_ the connection itself is not
// given back.
void Stmt::Release() {
  if (mc_) {
    if (me_) mc_->Release(me_, mcached_);
    me_ = nullptr;
    mown_.reset();
    mc_ = nullptr;
    return;
  }
  if (s_) conn_->Release(s_, entry_);
  s_ = nullptr;
  entry_ = nullptr;
  if (lease_) lease_->Release(conn_);
  lease_ = nullptr;
  conn_ = nullptr;
}

Result<ExecResult> Stmt::Exec(ParamView params) {
  if (me_) {
    static const std::vector<const Value*> kNone;
    NORLA_TRY(mysql::Execute(mc_, me_, params, kNone));
    ExecResult r{mysql::AffectedRows(me_), mysql::InsertId(me_)};
    // Freed only after the affected rows and insert id have been read.
    mysql::FreeResult(me_);
    return r;
  }
  if (!s_) return Error::Internal("db: statement is not prepared");
  static const std::vector<const Value*> kNoSlots;
  // SQLite refuses to bind to a statement that has been stepped and not reset.
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  NORLA_TRY(BindAll(s_, params, kNoSlots, false));
  auto r = StepToEnd(s_);
  // The texts were bound without copying, so clearing the bindings keeps the statement from
  // pointing at the caller's values after return.
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  return r;
}

// ---------------------------------------------------------------------------------------------------
// Executor

Result<Stmt> Executor::Run(std::string_view sql, ParamView params, Access access, bool copy_text) {
  bool has_list = false;
  for (const Param& p : params) has_list |= p.value.kind() == Value::Kind::kList;
  std::vector<const Value*> slots;
  std::string expanded;
  if (has_list) {
    expanded = ExpandLists(sql, params, slots);
    // Acquire sees the expanded text, so lists of different lengths are different statements to
    // the cache.
    sql = expanded;
  }
  NORLA_ASSIGN_OR_RETURN(Stmt st, Acquire(sql, access));
  if (st.me_) {
    // MySQL runs the statement here; a result is stored on the client for the cursor.
    NORLA_TRY(mysql::Execute(st.mc_, st.me_, params, slots));
    return st;
  }
  // If binding fails, the destructor of st gives the lease back.
  NORLA_TRY(BindAll(st.s_, params, slots, copy_text));
  return st;
}

Result<ExecResult> Executor::Exec(std::string_view sql, ParamView params) {
  NORLA_ASSIGN_OR_RETURN(Stmt st, Run(sql, params, Access::kWrite, false));
  if (st.me_) return ExecResult{mysql::AffectedRows(st.me_), mysql::InsertId(st.me_)};
  // The result is complete before st is destroyed and its lease released.
  return StepToEnd(st.s_);
}

Result<Rows> Executor::Query(std::string_view sql, ParamView params) {
  // Texts are copied because SQLite steps only in Rows::Next, when the caller's inline parameters
  // may be gone. For the same reason SQLite's step errors appear in Rows::status(), while MySQL's
  // execution errors are returned here.
  NORLA_ASSIGN_OR_RETURN(Stmt st, Run(sql, params, Access::kRead, true));
  return Rows(std::move(st));
}

// Nothing is bound yet; Stmt::Exec supplies the values for each run.
Result<Stmt> Executor::Prepare(std::string_view sql) { return Acquire(sql, Access::kWrite); }

}  // namespace norla::db
