/*
 * Keeps the desktop preferences and the signing secret in files under UserDataDir. Get serves the
 * preferences from memory; LoadFrom and SaveTo replace that copy as a whole, SaveTo only after its
 * file is written. The secret is not cached here: each call reads the file, and creates a new
 * secret when the file holds no usable one.
 */
#include "core/desktop_prefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/json.h"
#include "core/text.h"

namespace norla::core::desktop {

namespace fs = std::filesystem;

namespace {

// Readers take a snapshot and writers swap in a new object, so Get needs no lock. A published
// Prefs must not be modified.
std::atomic<std::shared_ptr<const Prefs>>& Current() {
  static std::atomic<std::shared_ptr<const Prefs>> current{std::make_shared<const Prefs>()};
  return current;
}

// Held across both the file write and the swap, so two saves at once cannot leave one value on
// disk and the other in memory.
std::mutex& SaveMutex() {
  static std::mutex m;
  return m;
}

Status WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::Internal("open " + path + ": " + std::strerror(errno));
  size_t off = 0;
  // write() may take only part of the data, so the loop goes on from `off`; a call interrupted by
  // a signal is repeated.
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept aside because close() may overwrite errno.
      int e = errno;
      ::close(fd);
      return Error::Internal("write " + path + ": " + std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Error::Internal("close " + path + ": " + std::strerror(errno));
  return {};
}

// True for an empty text as well; the caller's length test rules that out.
bool IsHex(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string UserDataDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    // If the path no longer resolves, for example because the running file was deleted, the folder
    // of the unresolved link target is used.
    fs::path resolved = fs::canonical(exe, ec);
    if (!ec) return resolved.parent_path().string();
    return exe.parent_path().string();
  }
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0')
    return (fs::path(xdg) / "morvel").string();
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return (fs::path(home) / ".config" / "morvel").string();
  return ".";
}

std::string PrefsFilePath() { return (fs::path(UserDataDir()) / "desktop-prefs.json").string(); }
std::string JWTSecretPath() { return (fs::path(UserDataDir()) / "jwt.secret").string(); }

Prefs Get() { return *Current().load(); }

void Load() { LoadFrom(PrefsFilePath()); }

void LoadFrom(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  Json j = Json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) return;
  auto p = std::make_shared<Prefs>();
  // A readable file without the key, or with null for it, means false, unlike the true that holds
  // when there is no file. A value of another type returns before the swap.
  p->minimize_on_close = false;
  if (j.is_object()) {
    auto it = j.find("minimize_on_close");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_boolean()) return;
      p->minimize_on_close = it->get<bool>();
    }
  } else if (!j.is_null()) {
    return;
  }
  Current().store(std::move(p));
}

Status Save(bool minimize_on_close) { return SaveTo(PrefsFilePath(), minimize_on_close); }

Status SaveTo(const std::string& path, bool minimize_on_close) {
  std::lock_guard lock(SaveMutex());
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return Error::Internal("mkdir: " + ec.message());
  Json j = Json::object();
  j["minimize_on_close"] = minimize_on_close;
  NORLA_TRY(WriteFile(path, j.dump(2), 0644));
  auto p = std::make_shared<Prefs>();
  p->minimize_on_close = minimize_on_close;
  Current().store(std::move(p));
  return {};
}

Result<std::string> LoadOrCreateJWTSecret() { return LoadOrCreateJWTSecretAt(JWTSecretPath()); }

Result<std::string> LoadOrCreateJWTSecretAt(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text(TrimSpace(ss.str()));
    if (text.size() >= 64 && IsHex(text)) return text;
  } else if (errno != ENOENT && fs::exists(path)) {
    return Error::Internal("read " + path + ": " + std::strerror(errno));
  }
  std::string secret;
  try {
    secret = RandomHex(32);
  } catch (const std::exception& e) {
    return Error::Internal(e.what());
  }
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return Error::Internal("mkdir: " + ec.message());
  // The rename swaps the file in one step, so `path` never holds half a secret; the temporary name
  // is in the same folder because a rename cannot cross file systems. open() applies its mode only
  // to a file it creates, so the chmod covers a leftover ".tmp" with wider rights.
  const std::string tmp = path + ".tmp";
  NORLA_TRY(WriteFile(tmp, secret, 0600));
  ::chmod(tmp.c_str(), 0600);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    // The text is taken before remove(), which may change errno.
    std::string err = std::strerror(errno);
    std::remove(tmp.c_str());
    return Error::Internal("rename " + tmp + ": " + err);
  }
  return secret;
}

}  // namespace norla::core::desktop
