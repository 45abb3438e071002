/*
 * Derives the identifiers used in telemetry by hashing with SHA-256. The machine id comes from the
 * first usable network hardware address, else the host name, else a fixed word. The crash
 * fingerprint comes from the type and one stack line or the message.
 */
#include "telemetry/machine_id.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>

#include "core/text.h"

namespace norla::telemetry {
namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// `bytes` is how much of the digest is kept, at most 32; each byte becomes two hex digits.
std::string Sha256(const std::string& s, size_t bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return Hex(digest, bytes);
}

// The hardware address of the first qualifying interface in the order the system lists them.
std::string FirstHardwareAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string out;
  for (ifaddrs* it = list; it != nullptr && out.empty(); it = it->ifa_next) {
    // An entry may carry no address at all, and only AF_PACKET entries can be read as sockaddr_ll
    // below.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    if ((it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_halen == 0) continue;
    for (int i = 0; i < ll->sll_halen; ++i) {
      // Room for the longest piece, a colon and two digits, plus the terminator.
      char b[4];
      std::snprintf(b, sizeof(b), i == 0 ? "%02x" : ":%02x", ll->sll_addr[i]);
      out += b;
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

std::string MachineIDFromSource(std::string source) {
  // Lowercased first, so the same source in another letter case gives the same id.
  return Sha256(core::ToLowerASCII(source), SHA256_DIGEST_LENGTH);
}

std::string ComputeMachineID() {
  std::string source = FirstHardwareAddress();
  if (source.empty()) {
    char host[256] = {};
    // The buffer is zeroed and its last byte withheld, so the name is terminated even when cut
    // short.
    if (gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0')
      source = host;
    else
      source = "unknown";
  }
  return MachineIDFromSource(std::move(source));
}

std::string CrashFingerprint(const std::string& type, const std::string& stack, const std::string& message) {
  std::string subject;
  size_t start = 0;
  while (start <= stack.size()) {
    size_t end = stack.find('\n', start);
    if (end == std::string::npos) end = stack.size();
    std::string_view line(stack.data() + start, end - start);
    size_t a = line.find_first_not_of(" \t\r");
    if (a != std::string_view::npos) {
      size_t b = line.find_last_not_of(" \t\r");
      std::string_view trimmed = line.substr(a, b - a + 1);
      // The first line that starts with a slash once trimmed becomes the subject: "abc\n\t/x/y"
      // gives "/x/y". Without one, the message takes its place.
      if (!trimmed.empty() && trimmed.front() == '/') {
        subject = std::string(trimmed);
        break;
      }
    }
    start = end + 1;
  }
  if (subject.empty()) subject = message;
  const std::string key = type + "|" + core::TruncateUTF8(subject, 200);
  // Eight bytes of the digest make a fingerprint of 16 hex digits.
  return Sha256(key, 8);
}

}  // namespace norla::telemetry
