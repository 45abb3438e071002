/*
 * Decides by string comparison which addresses leave the window, and turns a suggested download
 * name into a path to save under. UniqueDownloadPath joins its name to the folder as given, so it
 * relies on one already reduced by SafeDownloadName.
 */
#include "desktop/web_policy.h"

#include <filesystem>

namespace norla::desktop {

namespace fs = std::filesystem;

bool OpensOutside(const std::string& uri, const std::string& local_origin) {
  if (uri.empty()) return false;
  for (const char* inside : {"about:", "data:", "blob:", "javascript:"})
    if (uri.rfind(inside, 0) == 0) return false;
  if (local_origin.empty()) return true;
  if (uri == local_origin) return false;
  // The origin must end where the address's path, query or fragment begins: port 5000 is not 50001.
  if (uri.rfind(local_origin, 0) == 0) {
    // The index is in range: the address starts with the origin but does not equal it, so it is
    // longer.
    const char next = uri[local_origin.size()];
    return !(next == '/' || next == '?' || next == '#');
  }
  return true;
}

std::string SafeDownloadName(const std::string& suggested) {
  std::string name = suggested;
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  std::string clean;
  for (char ch : name)
    if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f) clean += ch;
  while (!clean.empty() && (clean.front() == '.' || clean.front() == ' ')) clean.erase(0, 1);
  while (!clean.empty() && clean.back() == ' ') clean.pop_back();
  // "../../.bashrc" comes out as "bashrc"; ".." loses both dots and becomes "download".
  return clean.empty() ? "download" : clean;
}

std::string UniqueDownloadPath(const std::string& dir, const std::string& name) {
  fs::path candidate = fs::path(dir) / name;
  std::error_code ec;
  const fs::path p(name);
  const std::string stem = p.stem().string(), ext = p.extension().string();
  // The number goes before the last extension only: "a.tar.gz" becomes "a.tar (1).gz".
  for (int n = 1; fs::exists(candidate, ec) && n < 10000; ++n)
    candidate = fs::path(dir) / (stem + " (" + std::to_string(n) + ")" + ext);
  return candidate.string();
}

}  // namespace norla::desktop
