#include "db/mysql_backend.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "core/config.h"
#include "core/logger.h"
#include "core/numbers.h"
#include "db/binding.h"
#include "db/db.h"

namespace norla::db::mysql {
namespace {

using core::Error;

// Statements kept per connection. Smaller than SQLite's: the server bounds prepared statements across
// all its sessions (max_prepared_stmt_count, 16382 by default), and several server programs with a
// full pool each share that bound.
constexpr size_t kStmtCacheCapacity = 128;
constexpr int kLeaseWaitMs = 10000;
// A pooled connection idle longer than this is pinged before it is handed out.
constexpr std::chrono::seconds kIdleCheckAfter{2};

const std::vector<std::string>& SessionSetup() {
  static const std::vector<std::string> kSetup = {
      "SET time_zone='+00:00'",
      "SET SESSION sql_mode='STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION,"
      "PIPES_AS_CONCAT'",
      "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED",
      fmt::format("SET SESSION innodb_lock_wait_timeout={}", kLockWaitSeconds),
  };
  return kSetup;
}

bool IsLost(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONNECTION_ERROR ||
         code == CR_SERVER_LOST_EXTENDED;
}

Error Classify(unsigned code, const char* message) {
  std::string msg = fmt::format("Error {}: {}", code, message ? message : "");
  switch (code) {
    case ER_DUP_ENTRY:
    case ER_DUP_KEY:
    case ER_DUP_ENTRY_WITH_KEY_NAME:
      return Error::Conflict(msg);
    case ER_LOCK_DEADLOCK:
    case ER_LOCK_WAIT_TIMEOUT:
      return Error::Busy(msg);
    default:
      return Error::Internal(msg);
  }
}

bool IsLockConflict(unsigned code) { return code == ER_LOCK_DEADLOCK || code == ER_LOCK_WAIT_TIMEOUT; }

Error StmtError(Conn* c, MYSQL_STMT* st) {
  unsigned code = mysql_stmt_errno(st);
  if (IsLost(code)) c->broken = true;
  if (IsLockConflict(code)) c->lock_conflict = true;
  return Classify(code, mysql_stmt_error(st));
}

Error ConnError(Conn* c) {
  unsigned code = mysql_errno(c->handle());
  if (IsLost(code)) c->broken = true;
  if (IsLockConflict(code)) c->lock_conflict = true;
  return Classify(code, mysql_error(c->handle()));
}

// The table a writing statement names: INSERT [IGNORE] INTO t, REPLACE INTO t, UPDATE t.
std::string_view WrittenTable(std::string_view sql) {
  auto word = [&sql]() {
    while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front()))) sql.remove_prefix(1);
    size_t n = 0;
    while (n < sql.size() && (IsIdent(sql[n]) || sql[n] == '`')) ++n;
    std::string_view w = sql.substr(0, n);
    sql.remove_prefix(n);
    return w;
  };
  auto is = [](std::string_view w, std::string_view kw) {
    return w.size() == kw.size() && std::equal(w.begin(), w.end(), kw.begin(), [](char a, char b) {
             return std::toupper(static_cast<unsigned char>(a)) == b;
           });
  };
  std::string_view w = word();
  if (is(w, "INSERT") || is(w, "REPLACE")) {
    w = word();
    if (is(w, "IGNORE")) w = word();
    if (!is(w, "INTO")) return {};
  } else if (!is(w, "UPDATE")) {
    return {};
  }
  w = word();
  while (!w.empty() && w.front() == '`') w.remove_prefix(1);
  while (!w.empty() && w.back() == '`') w.remove_suffix(1);
  return w;
}

bool IsPlainName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return IsIdent(ch); });
}

// The server names the clashing key ("for key 'tenant_id_2'"), and a key declared without a name is
// called after its first column, which says nothing about which value clashed. The key's columns are
// looked up once per table and key and stated the way SQLite states them, so that callers read one
// form on both stores.
Error NameKeyColumns(MYSQL* h, std::string_view sql, Error err) {
  if (!err.IsConflict()) return err;
  const std::string text = err.Text();
  size_t at = text.find("for key '");
  if (at == std::string::npos) return err;
  std::string_view key = std::string_view(text).substr(at + 9);
  key = key.substr(0, key.find('\''));
  if (size_t dot = key.rfind('.'); dot != std::string_view::npos) key = key.substr(dot + 1);
  std::string_view table = WrittenTable(sql);
  if (!IsPlainName(table) || !IsPlainName(key)) return err;

  static std::mutex mu;
  static std::unordered_map<std::string, std::string> known;  // "table.key" -> "table.a, table.b"
  const std::string id = fmt::format("{}.{}", table, key);
  std::string columns;
  {
    std::lock_guard lock(mu);
    if (auto it = known.find(id); it != known.end()) columns = it->second;
  }
  if (columns.empty()) {
    const std::string ask = fmt::format(
        "SELECT COLUMN_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = '{}' AND INDEX_NAME = '{}' ORDER BY SEQ_IN_INDEX",
        table, key);
    if (mysql_real_query(h, ask.data(), ask.size()) != 0) return err;
    MYSQL_RES* r = mysql_store_result(h);
    if (!r) return err;
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      if (!row[0]) continue;
      if (!columns.empty()) columns += ", ";
      columns += fmt::format("{}.{}", table, row[0]);
    }
    mysql_free_result(r);
    if (columns.empty()) return err;
    std::lock_guard lock(mu);
    known.emplace(id, columns);
  }
  return Error::Conflict(fmt::format("{}; UNIQUE constraint failed: {}", text, columns));
}

// `:name` -> `?` (names kept in order); a bare `?` (an expanded In() element) keeps an empty name.
// Quoted texts, quoted identifiers and comments are copied untouched.
std::string Rewrite(std::string_view sql, std::vector<std::string>& names) {
  std::string out;
  out.reserve(sql.size());
  size_t i = 0, n = sql.size();
  auto copy_quoted = [&](char q) {
    size_t j = i + 1;
    while (j < n) {
      if (sql[j] == '\\' && q != '`') {
        j += 2;
        continue;
      }
      if (sql[j] == q) break;
      ++j;
    }
    j = std::min(n, j + 1);
    out.append(sql.substr(i, j - i));
    i = j;
  };
  auto copy_until = [&](size_t from, std::string_view end) {
    size_t j = sql.find(end, from);
    j = (j == std::string_view::npos) ? n : j + end.size();
    out.append(sql.substr(i, j - i));
    i = j;
  };
  while (i < n) {
    char ch = sql[i];
    if (ch == '\'' || ch == '"' || ch == '`') {
      copy_quoted(ch);
    } else if (ch == '-' && i + 1 < n && sql[i + 1] == '-') {
      copy_until(i + 2, "\n");
    } else if (ch == '/' && i + 1 < n && sql[i + 1] == '*') {
      copy_until(i + 2, "*/");
    } else if (ch == ':' && i + 1 < n && IsIdentStart(sql[i + 1]) && (i == 0 || sql[i - 1] != ':')) {
      size_t j = i + 1;
      while (j < n && IsIdent(sql[j])) ++j;
      names.emplace_back(sql.substr(i + 1, j - i - 1));
      out += '?';
      i = j;
    } else if (ch == '?') {
      names.emplace_back();
      out += '?';
      ++i;
    } else {
      out += ch;
      ++i;
    }
  }
  return out;
}

bool IsIntegerType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

// A text read as an integer the way SQLite reads one: its leading number, 0 when there is none.
int64_t ParseInt(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc()) {
    if (!t.empty() && t.front() == '+') return ParseInt(t.substr(1));
    return 0;
  }
  if (p < t.data() + t.size() && (*p == '.' || *p == 'e' || *p == 'E')) {
    std::string s(t);
    return core::SaturatingInt64(std::strtod(s.c_str(), nullptr));
  }
  return v;
}

double ParseReal(std::string_view t) {
  std::string s(t);
  return std::strtod(s.c_str(), nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// DSN

namespace {

// The time-out params of the query part ("a=1&readTimeout=5s").
core::Status ReadParams(std::string_view query, Options& o) {
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = pair.substr(0, eq);
    unsigned* target = name == "timeout"        ? &o.connect_timeout_seconds
                       : name == "readTimeout"  ? &o.read_timeout_seconds
                       : name == "writeTimeout" ? &o.write_timeout_seconds
                                                : nullptr;
    if (target == nullptr) continue;
    auto d = core::ParseDuration(pair.substr(eq + 1));
    if (!d.ok() || d->count() < 0) {
      return Error::Internal(fmt::format("invalid DSN: {} must be a duration such as 10s", name));
    }
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(*d).count();
    *target = static_cast<unsigned>(std::min<int64_t>(seconds, 365LL * 24 * 3600));
  }
  return core::Ok();
}

}  // namespace

// The address part: user, password, host and port or socket, database.
static core::Result<Options> ParseDsnAddress(std::string_view dsn) {
  Options o;
  std::string_view s = dsn;
  if (s.substr(0, 8) == "mysql://") {
    s.remove_prefix(8);
    size_t at = s.rfind('@', s.find('/'));
    if (at != std::string_view::npos) {
      std::string_view cred = s.substr(0, at);
      size_t colon = cred.find(':');
      o.user = std::string(cred.substr(0, colon));
      if (colon != std::string_view::npos) o.password = std::string(cred.substr(colon + 1));
      s.remove_prefix(at + 1);
    }
    size_t slash = s.find('/');
    std::string_view hostport = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash + 1);
    size_t colon = hostport.rfind(':');
    o.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos)
      o.port = static_cast<unsigned>(std::atoi(std::string(hostport.substr(colon + 1)).c_str()));
    o.database = std::string(s.substr(0, s.find('?')));
    if (o.host.empty()) o.host = "127.0.0.1";
    return o;
  }
  // user:password@proto(address)/dbname?params
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos)
    return Error::Internal("invalid DSN: missing the slash before the database name");
  std::string_view head = s.substr(0, slash);
  std::string_view tail = s.substr(slash + 1);
  o.database = std::string(tail.substr(0, tail.find('?')));
  size_t at = head.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    size_t colon = cred.find(':');
    o.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) o.password = std::string(cred.substr(colon + 1));
    head.remove_prefix(at + 1);
  }
  if (head.empty()) return o;
  size_t open = head.find('(');
  std::string_view proto = head.substr(0, open);
  std::string_view addr;
  if (open != std::string_view::npos) {
    if (head.back() != ')') return Error::Internal("invalid DSN: unclosed address");
    addr = head.substr(open + 1, head.size() - open - 2);
  }
  if (proto == "unix") {
    o.socket = std::string(addr);
    o.host = "localhost";
  } else if (proto == "tcp" || proto.empty()) {
    if (!addr.empty()) {
      size_t colon = addr.rfind(':');
      o.host = std::string(addr.substr(0, colon));
      if (colon != std::string_view::npos) {
        o.port = static_cast<unsigned>(std::atoi(std::string(addr.substr(colon + 1)).c_str()));
      }
    }
  } else {
    return Error::Internal(fmt::format("invalid DSN: unknown network {}", proto));
  }
  return o;
}

core::Result<Options> ParseDsn(std::string_view dsn) {
  auto parsed = ParseDsnAddress(dsn);
  if (!parsed.ok()) return parsed;
  // The params follow the database name, which follows the last slash (a password may hold a '?').
  const size_t slash = dsn.rfind('/');
  const size_t q = dsn.find('?', slash == std::string_view::npos ? 0 : slash);
  if (q != std::string_view::npos) NORLA_TRY(ReadParams(dsn.substr(q + 1), *parsed));
  return parsed;
}

// ---------------------------------------------------------------------------------------------------
// Conn

Conn::Conn(MYSQL* h, std::atomic<int64_t>* prepares) : h_(h), prepares_(prepares) {
  opened = released = std::chrono::steady_clock::now();
}

Conn::~Conn() {
  for (auto* list : {&lru_, &one_offs_}) {
    for (auto& e : *list) {
      FreeResult(&e);
      mysql_stmt_close(e.st);
    }
  }
  mysql_close(h_);
}

core::Status Conn::Query(std::string_view sql) {
  if (mysql_real_query(h_, sql.data(), sql.size()) != 0) return ConnError(this);
  // Drain any result so the connection is ready for the next statement.
  do {
    MYSQL_RES* r = mysql_store_result(h_);
    if (r) mysql_free_result(r);
  } while (mysql_next_result(h_) == 0);
  return core::Ok();
}

core::Result<Entry*> Conn::Acquire(std::string_view sql, bool* cached) {
  auto it = index_.find(sql);
  if (it != index_.end() && !it->second->in_use) {
    lru_.splice(lru_.begin(), lru_, it->second);
    it->second->in_use = true;
    *cached = true;
    return &*it->second;
  }
  bool cache = it == index_.end();
  Entry fresh;
  fresh.sql = std::string(sql);
  std::string text = Rewrite(sql, fresh.params);
  MYSQL_STMT* st = mysql_stmt_init(h_);
  if (!st) return ConnError(this);
  my_bool update_max = 1;
  mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  prepares_->fetch_add(1, std::memory_order_relaxed);
  if (mysql_stmt_prepare(st, text.data(), text.size()) != 0) {
    Error e = StmtError(this, st);
    mysql_stmt_close(st);
    return e;
  }
  fresh.st = st;
  fresh.in_use = true;
  if (!cache) {
    *cached = false;
    one_offs_.push_front(std::move(fresh));
    return &one_offs_.front();
  }
  lru_.push_front(std::move(fresh));
  index_.emplace(lru_.front().sql, lru_.begin());
  *cached = true;
  Entry* out = &lru_.front();
  Evict();
  return out;
}

void Conn::Release(Entry* e, bool cached) {
  FreeResult(e);
  if (cached) {
    e->in_use = false;
  } else {
    mysql_stmt_close(e->st);
    one_offs_.remove_if([e](const Entry& x) { return &x == e; });
  }
}

void Conn::Evict() {
  auto it = lru_.end();
  while (index_.size() > kStmtCacheCapacity && it != lru_.begin()) {
    --it;
    if (it->in_use) continue;
    index_.erase(it->sql);
    mysql_stmt_close(it->st);
    it = lru_.erase(it);
  }
}

// ---------------------------------------------------------------------------------------------------
// Statements

void FreeResult(Entry* e) {
  if (e->has_result) {
    mysql_stmt_free_result(e->st);
    e->has_result = false;
  }
}

core::Status Execute(Conn* c, Entry* e, ParamView params, const std::vector<const Value*>& slots) {
  FreeResult(e);
  size_t n = e->params.size();
  std::vector<MYSQL_BIND> binds(n);
  std::vector<int64_t> ints(n);
  std::vector<double> reals(n);
  ParamMatcher match(params, slots);
  for (size_t k = 0; k < n; ++k) {
    auto found = match.Next(':', e->params[k]);
    if (!found.ok()) return found.error();
    const Value* v = *found;
    MYSQL_BIND& b = binds[k];
    switch (v->kind()) {
      case Value::Kind::kNull:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Value::Kind::kInt:
        ints[k] = v->int64();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[k];
        break;
      case Value::Kind::kReal:
        reals[k] = v->real();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &reals[k];
        break;
      case Value::Kind::kText: {
        std::string_view t = v->text();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(t.data() ? t.data() : "");
        b.buffer_length = t.size();
        break;
      }
      case Value::Kind::kList:
        return Error::Internal("db: In() list outside IN (...)");
    }
  }
  if (n > 0 && mysql_stmt_bind_param(e->st, binds.data()) != 0) return StmtError(c, e->st);
  if (mysql_stmt_execute(e->st) != 0) return NameKeyColumns(c->handle(), e->sql, StmtError(c, e->st));

  unsigned fields = mysql_stmt_field_count(e->st);
  if (fields == 0) {
    e->cols.clear();
    return core::Ok();
  }
  if (mysql_stmt_store_result(e->st) != 0) return StmtError(c, e->st);
  e->has_result = true;
  MYSQL_RES* meta = mysql_stmt_result_metadata(e->st);
  if (!meta) return StmtError(c, e->st);
  MYSQL_FIELD* f = mysql_fetch_fields(meta);
  e->cols.resize(fields);
  std::vector<MYSQL_BIND> out(fields);
  for (unsigned i = 0; i < fields; ++i) {
    Column& col = e->cols[i];
    col.name.assign(f[i].name, f[i].name_length);
    MYSQL_BIND& b = out[i];
    b.is_null = reinterpret_cast<my_bool*>(&col.is_null);
    b.error = reinterpret_cast<my_bool*>(&col.error);
    b.length = &col.length;
    if (IsIntegerType(f[i].type)) {
      col.type = (f[i].flags & UNSIGNED_FLAG) ? Column::Type::kUInt : Column::Type::kInt;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &col.i;
      b.is_unsigned = col.type == Column::Type::kUInt;
    } else if (f[i].type == MYSQL_TYPE_DOUBLE || f[i].type == MYSQL_TYPE_FLOAT) {
      col.type = Column::Type::kReal;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &col.d;
    } else {
      col.type = Column::Type::kText;
      size_t want = std::max<size_t>({f[i].max_length, 64});
      if (col.buf.size() < want + 1) col.buf.resize(want + 1);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = col.buf.data();
      b.buffer_length = col.buf.size();
    }
  }
  mysql_free_result(meta);
  if (mysql_stmt_bind_result(e->st, out.data()) != 0) return StmtError(c, e->st);
  return core::Ok();
}

bool Fetch(Conn* c, Entry* e, core::Status* status) {
  if (!e->has_result) return false;
  int rc = mysql_stmt_fetch(e->st);
  if (rc == MYSQL_NO_DATA) return false;
  if (rc == 1) {
    *status = StmtError(c, e->st);
    return false;
  }
  for (size_t i = 0; i < e->cols.size(); ++i) {
    Column& col = e->cols[i];
    col.formatted = false;
    if (rc == MYSQL_DATA_TRUNCATED && col.type == Column::Type::kText && col.error && !col.is_null) {
      // A value longer than the stored maximum told us (should not happen): fetch it whole.
      col.buf.resize(col.length + 1);
      MYSQL_BIND b{};
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = col.buf.data();
      b.buffer_length = col.buf.size();
      b.length = &col.length;
      if (mysql_stmt_fetch_column(e->st, &b, static_cast<unsigned>(i), 0) != 0) {
        *status = StmtError(c, e->st);
        return false;
      }
    }
  }
  return true;
}

int64_t AffectedRows(Entry* e) { return static_cast<int64_t>(mysql_stmt_affected_rows(e->st)); }
int64_t InsertId(Entry* e) { return static_cast<int64_t>(mysql_stmt_insert_id(e->st)); }

bool IsNull(const Entry* e, int i) { return e->cols[static_cast<size_t>(i)].is_null != 0; }

int64_t Int64(const Entry* e, int i) {
  const Column& c = e->cols[static_cast<size_t>(i)];
  if (c.is_null) return 0;
  switch (c.type) {
    case Column::Type::kInt:
    case Column::Type::kUInt:
      return c.i;
    case Column::Type::kReal:
      return core::SaturatingInt64(c.d);
    case Column::Type::kText:
      return ParseInt(std::string_view(c.buf.data(), c.length));
  }
  return 0;
}

double Float64(const Entry* e, int i) {
  const Column& c = e->cols[static_cast<size_t>(i)];
  if (c.is_null) return 0;
  switch (c.type) {
    case Column::Type::kInt:
      return static_cast<double>(c.i);
    case Column::Type::kUInt:
      return static_cast<double>(static_cast<uint64_t>(c.i));
    case Column::Type::kReal:
      return c.d;
    case Column::Type::kText:
      return ParseReal(std::string_view(c.buf.data(), c.length));
  }
  return 0;
}

std::string_view Text(const Entry* e, int i) {
  auto& c = const_cast<Column&>(e->cols[static_cast<size_t>(i)]);
  if (c.is_null) return {};
  if (c.type == Column::Type::kText) return std::string_view(c.buf.data(), c.length);
  if (!c.formatted) {
    if (c.type == Column::Type::kInt) {
      c.buf = std::to_string(c.i);
    } else if (c.type == Column::Type::kUInt) {
      c.buf = std::to_string(static_cast<uint64_t>(c.i));
    } else {
      // As SQLite prints a REAL: up to 15 significant digits, always with a decimal point.
      std::string s = fmt::format("{:.15g}", c.d);
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      c.buf = std::move(s);
    }
    c.formatted = true;
  }
  return c.buf;
}

// ---------------------------------------------------------------------------------------------------
// Pool

core::Result<std::unique_ptr<Pool>> Pool::Open(const Options& opt, const Limits& limits,
                                               std::atomic<int64_t>* prepares) {
  std::unique_ptr<Pool> p(new Pool());
  p->opt_ = opt;
  p->limits_ = limits;
  if (p->limits_.max_open <= 0) p->limits_.max_open = 50;
  if (p->limits_.max_idle < 0) p->limits_.max_idle = 0;
  p->prepares_ = prepares;
  auto first = p->Connect();
  if (!first.ok()) return first.error();
  p->open_ = 1;
  p->idle_.push_back(std::move(first).value());
  return p;
}

Pool::~Pool() { Close(); }

void Pool::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  open_ -= static_cast<int>(idle_.size());
  idle_.clear();
  cv_.notify_all();
}

core::Result<std::unique_ptr<Conn>> Pool::Connect() {
  MYSQL* h = mysql_init(nullptr);
  if (!h) return Error::Internal("mysql_init failed");
  mysql_options(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &opt_.connect_timeout_seconds);
  if (opt_.read_timeout_seconds > 0) mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &opt_.read_timeout_seconds);
  if (opt_.write_timeout_seconds > 0) mysql_options(h, MYSQL_OPT_WRITE_TIMEOUT, &opt_.write_timeout_seconds);
  my_bool reconnect = 0;
  mysql_options(h, MYSQL_OPT_RECONNECT, &reconnect);
  const char* socket = opt_.socket.empty() ? nullptr : opt_.socket.c_str();
  if (!mysql_real_connect(h, opt_.host.c_str(), opt_.user.c_str(), opt_.password.c_str(),
                          opt_.database.empty() ? nullptr : opt_.database.c_str(), opt_.port, socket,
                          CLIENT_FOUND_ROWS)) {
    Error e = Classify(mysql_errno(h), mysql_error(h));
    mysql_close(h);
    return e;
  }
  auto conn = std::make_unique<Conn>(h, prepares_);
  for (const std::string& q : SessionSetup()) NORLA_TRY(conn->Query(q));
  return conn;
}

void GiveBack::operator()(Conn* c) const {
  if (pool != nullptr) return pool->Release(c);
  std::unique_ptr<Conn> closing(c);
}

core::Result<PooledConn> Pool::Apart() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error::Internal("db: database is closed");
  }
  NORLA_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, Connect());
  return PooledConn(c.release(), GiveBack{nullptr});
}

core::Result<PooledConn> Pool::Lease() {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLeaseWaitMs);
  while (true) {
    if (closed_) return Error::Internal("db: database is closed");
    while (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      const auto now = std::chrono::steady_clock::now();
      if (limits_.max_lifetime_seconds > 0 &&
          now - c->opened > std::chrono::seconds(limits_.max_lifetime_seconds)) {
        --open_;
        lock.unlock();
        c.reset();  // closing talks to the server: not under the lock
        lock.lock();
        continue;
      }
      if (now - c->released > kIdleCheckAfter || c->breaks_seen != breaks_) {
        // Idle a while, or out while another connection found its server gone: the server may have
        // closed it (wait_timeout, KILL) or restarted meanwhile. A ping costs one round trip; a dead
        // connection would cost the caller its request.
        const uint64_t breaks = breaks_;
        lock.unlock();
        const bool alive = mysql_ping(c->handle()) == 0;
        if (!alive) c.reset();
        lock.lock();
        if (!alive) {
          --open_;
          continue;
        }
        c->breaks_seen = breaks;
      }
      return PooledConn(c.release(), GiveBack{this});
    }
    if (open_ < limits_.max_open) {
      ++open_;
      const uint64_t breaks = breaks_;
      lock.unlock();
      auto c = Connect();
      lock.lock();
      if (!c.ok()) {
        --open_;
        cv_.notify_one();
        return c.error();
      }
      (*c)->breaks_seen = breaks;
      return PooledConn(c->release(), GiveBack{this});
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return Error::Busy("db: every pooled connection stayed in use");
    }
  }
}

void Pool::Release(Conn* raw) {
  std::unique_ptr<Conn> c(raw);
  std::unique_lock lock(mu_);
  bool expired = limits_.max_lifetime_seconds > 0 && std::chrono::steady_clock::now() - c->opened >
                                                         std::chrono::seconds(limits_.max_lifetime_seconds);
  if (!closed_ && !c->broken && !expired && static_cast<int>(idle_.size()) < limits_.max_idle) {
    c->released = std::chrono::steady_clock::now();
    idle_.push_back(std::move(c));
    lock.unlock();
    cv_.notify_one();
    return;
  }
  --open_;
  // A connection that lost its server says the idle ones lost it too (a restart, a network cut):
  // they go now, instead of failing one request each.
  std::vector<std::unique_ptr<Conn>> stale;
  if (c->broken) {
    ++breaks_;
    stale.swap(idle_);
    open_ -= static_cast<int>(stale.size());
  }
  lock.unlock();
  cv_.notify_all();
  c.reset();
  stale.clear();
}

}  // namespace norla::db::mysql
