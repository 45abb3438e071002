/*
 * Builds the program's configuration from environment variables, a YAML file and built-in
 * defaults. Load reads the file, flattens it to dotted keys and walks the table from Slots, where
 * a row ties a key to its default text and to a field of the Config being filled. For a row it
 * picks one source, wraps the value in a Raw and lets Assign convert it to the field's type.
 * Validate runs last, on the filled record, since some of its rules compare several fields.
 * Failures travel back as errors with context added on the way, and the first one stops the load.
 */
#include "core/config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <variant>

#include "core/logger.h"

namespace norla::core {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEnvPrefix = "NORLA";
// Shared by the table of defaults and by Validate, which compares against it; one constant keeps
// the two in step. The view covers a whole literal, so its data() is a terminated C string.
constexpr std::string_view kDefaultAdminPassword = "admin123";
constexpr std::string_view kDefaultPlatformAdminPassword = "ruvo907815";

// A value before it is converted to its field's type: from the environment, the file or a default.
struct Raw {
  // kNull stands for no value: Assign then leaves the field as the Config constructor set it.
  enum Kind { kNull, kScalar, kSequence, kMap };
  Kind kind = kNull;
  std::string text;                // kScalar
  std::vector<std::string> items;  // kSequence (scalars only)
  bool nested = false;             // kSequence holding maps or lists
};

using Target = std::variant<std::string*, int*, bool*, std::chrono::nanoseconds*, std::vector<std::string>*>;

struct Slot {
  const char* key;
  const char* def;  // nullptr: no default, so the environment alone cannot set it
  // Points into the Config given to Slots, so that object must stay in place while the slots are
  // in use.
  Target target;
};

// A setting is loaded only if it has a row here. Keys must be in lower case, because the file's
// keys are lowered before the exact lookup. Defaults are text and pass through the same conversion
// as values from the environment, so a malformed default fails the load.
std::vector<Slot> Slots(Config& c) {
  return {
      {"app.name", "墨维店面管理系统", &c.app.name},
      {"app.mode", "standalone", &c.app.mode},
      {"app.port", "9527", &c.app.port},
      {"app.auto_open_browser", "true", &c.app.auto_open_browser},
      {"app.allowed_origins", nullptr, &c.app.allowed_origins},
      {"app.upload_dir", "./data/uploads", &c.app.upload_dir},
      {"app.audit_outbox_dir", "./data/audit-outbox", &c.app.audit_outbox_dir},
      {"app.public_base_url", "", &c.app.public_base_url},
      {"app.secret_key_file", "", &c.app.secret_key_file},
      {"app.body_spool_mb", "0", &c.app.body_spool_mb},
      {"database.driver", "sqlite", &c.database.driver},
      {"database.mysql.dsn", nullptr, &c.database.mysql.dsn},
      {"database.mysql.max_open", "50", &c.database.mysql.max_open},
      {"database.mysql.max_idle", "10", &c.database.mysql.max_idle},
      {"database.mysql.max_lifetime", "300", &c.database.mysql.max_lifetime},
      {"database.sqlite.path", "./data", &c.database.sqlite.path},
      {"database.sqlite.wal_mode", "true", &c.database.sqlite.wal_mode},
      {"jwt.secret", nullptr, &c.jwt.secret},
      {"jwt.access_expire", "15m", &c.jwt.access_expire},
      {"jwt.refresh_expire", "168h", &c.jwt.refresh_expire},
      {"log.level", "info", &c.log.level},
      {"log.file", "./logs/norla.log", &c.log.file},
      {"log.max_size", "100", &c.log.max_size},
      {"log.max_backups", "10", &c.log.max_backups},
      {"log.max_age", "30", &c.log.max_age},
      {"log.console", "true", &c.log.console},
      {"log.daily", "true", &c.log.daily},
      {"redis.addr", nullptr, &c.redis.addr},
      {"redis.password", nullptr, &c.redis.password},
      {"redis.db", nullptr, &c.redis.db},
      {"offline.enabled", "false", &c.offline.enabled},
      {"offline.data_dir", "./data/offline", &c.offline.data_dir},
      {"offline.check_interval", "5", &c.offline.check_interval},
      {"seed.admin_password", kDefaultAdminPassword.data(), &c.seed.admin_password},
      {"seed.desktop_pin", "1234", &c.seed.desktop_pin},
      {"seed.platform_admin_username", "ruvo", &c.seed.platform_admin_username},
      {"seed.platform_admin_password", kDefaultPlatformAdminPassword.data(), &c.seed.platform_admin_password},
      {"trial.username", "demo", &c.trial.username},
      {"trial.password", "vusk482", &c.trial.password},
  };
}

// Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes pass
// through untouched.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// "database.mysql.max_open" becomes "NORLA_DATABASE_MYSQL_MAX_OPEN". Dots and underscores both end
// up as underscores, so two keys that differ only in that would share a variable.
std::string EnvName(std::string_view key) {
  std::string name(kEnvPrefix);
  name += '_';
  for (char ch : key) {
    if (ch == '.')
      ch = '_';
    else if (ch >= 'a' && ch <= 'z')
      ch = static_cast<char>(ch - 'a' + 'A');
    name += ch;
  }
  return name;
}

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

const char* KindName(Raw::Kind k) {
  switch (k) {
    case Raw::kSequence:
      return "slice";
    case Raw::kMap:
      return "map";
    default:
      return "scalar";
  }
}

// Reduces a YAML node to what Assign can convert. A map keeps only its kind, which is enough for
// the error message.
Raw FromNode(const YAML::Node& n) {
  Raw r;
  if (!n.IsDefined() || n.IsNull()) return r;
  if (n.IsScalar()) {
    r.kind = Raw::kScalar;
    r.text = n.Scalar();
  } else if (n.IsSequence()) {
    r.kind = Raw::kSequence;
    for (const auto& e : n) {
      if (e.IsScalar())
        r.items.push_back(e.Scalar());
      else if (e.IsNull())
        r.items.emplace_back();
      else
        r.nested = true;
    }
  } else {
    r.kind = Raw::kMap;
  }
  return r;
}

// The file's leaves under their dotted, lower-cased keys. Keys are matched regardless of case.
void Flatten(const YAML::Node& node, const std::string& prefix, std::map<std::string, YAML::Node>& out) {
  // An empty map adds no leaf, so a section written as "{}" acts as if it were absent and its
  // settings fall back to their defaults.
  for (const auto& kv : node) {
    std::string key = prefix.empty() ? Lower(kv.first.Scalar()) : prefix + "." + Lower(kv.first.Scalar());
    if (kv.second.IsMap() && kv.second.size() > 0)
      Flatten(kv.second, key, out);
    else if (!kv.second.IsMap())
      out[key] = kv.second;
  }
}

// Tries the readings in a fixed order: empty text is 0, the words for true and false are 1 and 0,
// then an integer, then a float.
Result<int64_t> ParseGoInt(std::string_view key, const std::string& text) {
  if (text.empty()) return int64_t{0};
  if (text == "true" || text == "True" || text == "TRUE") return int64_t{1};
  if (text == "false" || text == "False" || text == "FALSE") return int64_t{0};
  std::string digits;
  for (char ch : text)
    if (ch != '_') digits += ch;
  errno = 0;
  char* end = nullptr;
  // Base 0 reads the prefix: "0x10" is 16 and "010" is octal 8. "1_000" arrives here as "1000".
  // "08" stops at the 8, which is no octal digit, and is then read as 8 by the float step.
  long long v = std::strtoll(digits.c_str(), &end, 0);
  if (errno == 0 && end && *end == '\0' && !digits.empty()) return static_cast<int64_t>(v);
  // A float is truncated toward zero, as a weakly typed decode does.
  errno = 0;
  double d = std::strtod(digits.c_str(), &end);
  // The bound lies just under 2^63, about 9.22e18, because casting a larger double to int64_t is
  // undefined. "3.9" gives 3; an integer too big for strtoll arrives here as well and is refused.
  if (errno == 0 && end && *end == '\0' && std::isfinite(d) && std::fabs(d) < 9.2e18)
    return static_cast<int64_t>(d);
  return Error::Internal("cannot parse '" + std::string(key) + "' as int: strconv.ParseInt: parsing " +
                         Quote(text) + ": invalid syntax");
}

Result<bool> ParseGoBool(std::string_view key, const std::string& t) {
  if (t.empty()) return false;
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") return false;
  return Error::Internal("cannot parse '" + std::string(key) + "' as bool: strconv.ParseBool: parsing " +
                         Quote(t) + ": invalid syntax");
}

// Pieces are kept exactly as written, without trimming: "a,,b" gives "a", "" and "b", and a
// trailing comma adds an empty last item. Empty text gives an empty list, not a list with one
// empty item.
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The pointer type held by the target selects the conversion. A value of the wrong shape, such as
// a list for an int field, is an error that names the key.
Status Assign(std::string_view key, const Raw& raw, const Target& target) {
  auto mismatch = [&](const char* want) {
    return Error::Internal("'" + std::string(key) + "' expected type '" + want +
                           "', got unconvertible type '" + KindName(raw.kind) + "'");
  };
  if (raw.kind == Raw::kNull) return Ok();
  // get_if returns a pointer to the pointer stored in the variant, so the field itself is two
  // dereferences away.
  if (auto* s = std::get_if<std::string*>(&target)) {
    if (raw.kind != Raw::kScalar) return mismatch("string");
    **s = raw.text;
  } else if (auto* i = std::get_if<int*>(&target)) {
    if (raw.kind != Raw::kScalar) return mismatch("int");
    NORLA_ASSIGN_OR_RETURN(int64_t v, ParseGoInt(key, raw.text));
    // The parser works in 64 bits; the range is checked before narrowing so that 3000000000 is
    // reported instead of wrapping to a negative number.
    if (v < INT32_MIN || v > INT32_MAX)
      return Error::Internal("cannot parse '" + std::string(key) + "', " + raw.text + " overflows int");
    **i = static_cast<int>(v);
  } else if (auto* b = std::get_if<bool*>(&target)) {
    if (raw.kind != Raw::kScalar) return mismatch("bool");
    NORLA_ASSIGN_OR_RETURN(**b, ParseGoBool(key, raw.text));
  } else if (auto* d = std::get_if<std::chrono::nanoseconds*>(&target)) {
    if (raw.kind != Raw::kScalar) return mismatch("time.Duration");
    auto parsed = ParseDuration(raw.text);
    if (!parsed.ok()) return parsed.error().Context("cannot parse '" + std::string(key) + "' as duration");
    **d = *parsed;
  } else if (auto* l = std::get_if<std::vector<std::string>*>(&target)) {
    // The environment can only supply text, so a scalar is split at its commas: "a,b" sets the
    // same two items as a YAML list of a and b.
    if (raw.kind == Raw::kScalar) {
      **l = SplitCommas(raw.text);
    } else if (raw.kind == Raw::kSequence && !raw.nested) {
      **l = raw.items;
    } else {
      return mismatch("[]string");
    }
  }
  return Ok();
}

// The overload with an error code returns false for a missing or unreadable path instead of
// throwing.
bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The first file named config in the working folder, then in ./config; empty when there is none.
std::string FindConfigFile() {
  // The order is the precedence: config.json wins over config.yaml in the same folder. The
  // extension only helps to find the file; ReadFile parses the content as YAML in each case.
  static const char* kExts[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};
  for (const char* dir : {".", "./config"}) {
    for (const char* ext : kExts) {
      fs::path p = fs::path(dir) / (std::string("config.") + ext);
      if (IsRegularFile(p)) return p.string();
    }
    // In the working folder this name may be the ./config directory itself, which the regular-file
    // test passes over so that the search goes on inside it.
    fs::path bare = fs::path(dir) / "config";
    if (IsRegularFile(bare)) return bare.string();
  }
  return "";
}

// Lowers the first letter so that the system's message reads on after the colon in "open path:
// ...".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Result<YAML::Node> ReadFile(const std::string& path) {
  std::error_code ec;
  // Checked first because opening a directory as a stream can succeed on some platforms and fail
  // only at the read.
  if (fs::is_directory(path, ec)) return Error::Internal("read " + path + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::Internal("open " + path + ": " + ErrnoText(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Error::Internal("read " + path + ": " + ErrnoText(errno));
  YAML::Node root;
  // yaml-cpp reports syntax errors by throwing; they are turned into an Error here so that callers
  // handle one kind of failure.
  try {
    root = YAML::Load(buf.str());
  } catch (const YAML::Exception& e) {
    return Error::Internal(std::string("while parsing config: ") + e.what());
  }
  // An empty file loads as null and is accepted, which leaves the defaults in force. A top-level
  // list or plain value has no keys to match and is refused.
  if (root.IsDefined() && !root.IsNull() && !root.IsMap())
    return Error::Internal("while parsing config: the top level of " + path + " is not a mapping");
  return root;
}

// A variable set to nothing counts as unset, so the environment cannot blank out a value that
// comes from the file or a default.
const char* Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

// Two placeholder texts count as no secret, just like an empty one. The comparison is exact,
// including case.
bool IsJWTSecretUnset(std::string_view secret) {
  return secret.empty() || secret == "fill-this" ||
         secret == "substitute-your-own-secret-phrases-of-64-bytes";
}

// Sums number and unit pairs, so "1h30m" is 5400 seconds. The sign may stand only at the front and
// applies to the whole sum.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  using U = uint64_t;
  const std::string orig(text);
  auto invalid = [&] { return Error::Internal("time: invalid duration " + Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that may go without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid();
  // One more than the largest int64_t. Magnitudes up to this are kept unsigned because the most
  // negative duration needs exactly 2^63; the positive case is narrowed at the end.
  constexpr U kLimit = U{1} << 63;
  U total = 0;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    U v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Tested before multiplying, so v * 10 plus a digit stays inside 64 bits and the comparison
      // after it can be relied on.
      if (v > (kLimit - 1) / 10) return invalid();
      v = v * 10 + static_cast<U>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    U frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        // Digits past the precision limit must still be consumed, or they would be taken for the
        // start of the unit.
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;  // further digits add no precision
          continue;
        }
        U y = frac * 10 + static_cast<U>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        frac = y;
        // Grows only with the digits kept in frac, so frac / scale remains the fraction: ".25"
        // gives 25 and 100.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: ".5s" and "5.s" pass, while ".s" does not.
    if (!pre && !post) return invalid();
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !is_digit(s[k])) ++k;
    if (k == 0) return Error::Internal("time: missing unit in duration " + Quote(orig));
    // The unit runs up to the next digit or point, spaces included, so "1h 30m" fails with the
    // unknown unit "h ".
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    U unit = 0;
    if (unit_text == "ns")
      unit = 1;
    else if (unit_text == "us" || unit_text == "\u00b5s" || unit_text == "\u03bcs")
      unit = 1000;
    else if (unit_text == "ms")
      unit = 1000000;
    else if (unit_text == "s")
      unit = 1000000000;
    else if (unit_text == "m")
      unit = U{60} * 1000000000;
    else if (unit_text == "h")
      unit = U{3600} * 1000000000;
    else
      return Error::Internal("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    // Dividing the limit avoids the overflow that comparing the product would suffer.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (frac > 0) {
      // For "1.5h", v is 3.6e12 ns, and 5 * (3.6e12 / 10) adds 1.8e12, giving 5.4e12 ns. What
      // remains below a nanosecond is cut off.
      v += static_cast<U>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Negated while still unsigned, where wrapping is defined; a total of 2^63 thus becomes the
  // smallest int64_t.
  if (neg) return std::chrono::nanoseconds{static_cast<int64_t>(0 - total)};
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds{static_cast<int64_t>(total)};
}

// Stops at the first broken rule. own_secret only silences the warning about an unset secret in
// standalone mode; in saas mode an unset secret is an error whatever the flag says.
Status Validate(const Config& cfg, bool own_secret) {
  if (cfg.app.mode != "standalone" && cfg.app.mode != "saas")
    return Error::Internal("app.mode must be 'standalone' or 'saas', got '" + cfg.app.mode + "'");
  if (cfg.database.driver != "mysql" && cfg.database.driver != "sqlite")
    return Error::Internal("database.driver must be 'mysql' or 'sqlite', got '" + cfg.database.driver + "'");
  if (cfg.database.driver == "mysql" && cfg.database.mysql.dsn.empty())
    return Error::Internal("database.mysql.dsn is required when driver is mysql");
  if (IsJWTSecretUnset(cfg.jwt.secret)) {
    if (cfg.IsSaaS()) return Error::Internal("jwt.secret must be set to a strong random string in saas mode");
    if (!own_secret)
      log::Warn(
          "jwt.secret is using default value \u2014 please set a strong random string (at least 32 chars) in "
          "config "
          "for security");
  }
  // In saas mode the built-in default is as good as no password: anyone who reads the docs knows it.
  if (cfg.IsSaaS() && (cfg.seed.admin_password.empty() || cfg.seed.admin_password == kDefaultAdminPassword))
    return Error::Internal("seed.admin_password must be set in saas mode");
  if (cfg.IsSaaS() && (cfg.seed.platform_admin_password.empty() ||
                       cfg.seed.platform_admin_password == kDefaultPlatformAdminPassword))
    return Error::Internal("seed.platform_admin_password must be set in saas mode");
  if (cfg.seed.platform_admin_username.empty())
    return Error::Internal("seed.platform_admin_username must not be empty");
  if (cfg.app.body_spool_mb < 0) return Error::Internal("app.body_spool_mb must not be negative");
  // Checked as text, not as a number, so leading zeros count: "0042" is valid and "42" is not.
  const std::string& pin = cfg.seed.desktop_pin;
  bool four_digits = pin.size() == 4;
  for (char ch : pin) four_digits = four_digits && ch >= '0' && ch <= '9';
  if (!four_digits) return Error::Internal("seed.desktop_pin must be four digits");
  return Ok();
}

// A value comes from the environment first, then the file, then the default. An empty path starts
// the search for a file; finding none is fine, but a file that is named or found and cannot be
// read is an error.
Result<Config> Load(std::string_view path, bool own_secret) {
  std::string file(path);
  if (file.empty()) file = FindConfigFile();

  YAML::Node root;
  if (!file.empty()) {
    auto read = ReadFile(file);
    if (!read.ok()) return read.error().Context("read config");
    root = *read;
  }
  std::map<std::string, YAML::Node> leaves;
  if (root.IsMap()) Flatten(root, "", leaves);

  Config cfg;
  // The slots point into cfg, so cfg must not be replaced or moved before the last Assign.
  std::vector<Slot> slots = Slots(cfg);

  // A section that the file gives as a plain value cannot be decoded into its record.
  std::set<std::string> sections;
  for (const Slot& slot : slots) {
    std::string_view key = slot.key;
    // Collects each prefix that ends at a dot: "database.mysql.dsn" adds "database" and
    // "database.mysql".
    for (size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1))
      sections.emplace(key.substr(0, dot));
  }
  for (const auto& [key, node] : leaves) {
    // A section left blank in the file is null and passes, so its settings take their defaults.
    // Leaves that match neither a section nor a slot are ignored.
    if (sections.count(key) && !node.IsNull()) {
      return Error::Internal("'" + key + "' expected a map, got '" + KindName(FromNode(node).kind) + "'")
          .Context("unmarshal config");
    }
  }

  for (const Slot& slot : slots) {
    auto in_file = leaves.find(slot.key);
    bool present = in_file != leaves.end();
    Raw raw;
    // A slot without a default listens to the environment only if its key is in the file, even
    // with no value there: NORLA_REDIS_ADDR counts once the file names redis.addr.
    const char* env = (slot.def != nullptr || present) ? Getenv(EnvName(slot.key)) : nullptr;
    if (env != nullptr) {
      raw.kind = Raw::kScalar;
      raw.text = env;
    } else if (present && !in_file->second.IsNull()) {
      raw = FromNode(in_file->second);
    } else if (slot.def != nullptr) {
      raw.kind = Raw::kScalar;
      raw.text = slot.def;
    }
    Status st = Assign(slot.key, raw, slot.target);
    if (!st.ok()) return st.error().Context("unmarshal config");
  }

  Status valid = Validate(cfg, own_secret);
  if (!valid.ok()) return valid.error().Context("validate config");
  return cfg;
}

}  // namespace norla::core
