/*
 * Encrypts short secrets for storage as marked Base64 text and decrypts them again, using
 * AES-256-GCM under one 32-byte key. The key comes from hexadecimal text, either given directly or
 * kept in a file that is created on first use. Sealing and opening must agree on one byte layout:
 * nonce, ciphertext, tag. Failures come back as internal errors.
 */
#include "service/openapi/secret_box.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/text.h"

namespace norla::service::openapi {
namespace {

using core::Error;
using core::Result;

// Prefix that tells sealed text from plain text; changing it would make Open return already sealed
// values undecrypted.
constexpr std::string_view kMark = "v1:";
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Base64(const unsigned char* data, size_t n) {
  // The extra byte holds the terminating NUL that EVP_EncodeBlock writes; the resize drops it. For
  // 33 bytes the buffer is 45 and the result 44 characters.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

bool Unbase64(std::string_view text, std::string& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  out.assign(3 * text.size() / 4, '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (len < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "TQ==" decodes
  // to 3 bytes, has 2 pads and leaves 1.
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(len) - pad);
  return true;
}

Result<std::string> ReadKeyText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::Internal("read " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  // Trimming lets a key file end with a newline, which would otherwise fail the exact length check
  // in FromHex.
  return std::string(core::TrimSpace(ss.str()));
}

}  // namespace

Result<std::shared_ptr<SecretBox>> SecretBox::FromHex(std::string_view hex) {
  if (hex.size() != 64) return Error::Internal("secret key: expected 64 hexadecimal characters");
  std::string key(32, '\0');
  for (size_t i = 0; i < 32; ++i) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error::Internal("secret key: expected 64 hexadecimal characters");
    // Two digits make one byte, high digit first: "1f" gives 1 * 16 + 15 = 31.
    key[i] = static_cast<char>(hi * 16 + lo);
  }
  return std::shared_ptr<SecretBox>(new SecretBox(std::move(key)));
}

// Creates the key file if it is absent, then reads the key back from the file in either case. A
// starter that loses the race therefore uses the winner's key, not the one it generated.
Result<std::shared_ptr<SecretBox>> SecretBox::LoadOrCreate(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::string hex;
    try {
      hex = core::RandomHex(32);
    } catch (const std::exception& e) {
      return Error::Internal(e.what());
    }
    // A name of its own per attempt: two starters (threads or programs) never write one file.
    const std::string tmp = path + ".tmp." + core::RandomHex(8);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Error::Internal("create " + tmp + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);
    // A short write counts as failure, and the data is synced before the link below, so the final
    // name is not given to a partly written key.
    bool written = ::write(fd, hex.data(), hex.size()) == static_cast<ssize_t>(hex.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // link() refuses an existing name, so a second program that raced us keeps the first key.
    int linked = written ? ::link(tmp.c_str(), path.c_str()) : -1;
    // Saved at once because the unlink below may overwrite errno.
    int link_errno = errno;
    ::unlink(tmp.c_str());
    if (!written) return Error::Internal("write " + tmp + ": " + std::strerror(errno));
    // EEXIST is not an error: another starter has put its key in place, and that one is read
    // below.
    if (linked != 0 && link_errno != EEXIST) return Error::Internal("link " + path + ": " + std::strerror(link_errno));
  }
  NORLA_ASSIGN_OR_RETURN(std::string text, ReadKeyText(path));
  auto box = FromHex(text);
  if (!box.ok()) return box.error().Context(path);
  return box;
}

Result<std::string> SecretBox::Seal(std::string_view plain) const {
  // One buffer holds all three parts: a 5-byte secret takes 12 + 5 + 16 = 33 bytes, which become
  // 44 Base64 characters after the mark.
  std::vector<unsigned char> buf(kNonce + plain.size() + kTag);
  // A fresh nonce for each call: reusing one under the same key breaks GCM. It also makes equal
  // secrets seal to different texts.
  if (RAND_bytes(buf.data(), kNonce) != 1) return Error::Internal("RAND_bytes failed");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  auto* key = reinterpret_cast<const unsigned char*>(key_.data());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, buf.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), buf.data() + kNonce, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), buf.data() + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, buf.data() + kNonce + plain.size()) != 1) {
    return Error::Internal("seal secret failed");
  }
  return std::string(kMark) + Base64(buf.data(), buf.size());
}

Result<std::string> SecretBox::Open(std::string_view stored) const {
  // Unmarked text is returned as it stands, without using the key.
  if (stored.substr(0, kMark.size()) != kMark) return std::string(stored);
  std::string raw;
  // The length check also keeps the subtraction below from wrapping around; exactly 28 bytes is
  // valid and opens to an empty secret.
  if (!Unbase64(stored.substr(kMark.size()), raw) || raw.size() < kNonce + kTag)
    return Error::Internal("open secret: malformed sealed text");
  const size_t n = raw.size() - kNonce - kTag;
  auto* bytes = reinterpret_cast<unsigned char*>(raw.data());
  std::string plain(n, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  auto* key = reinterpret_cast<const unsigned char*>(key_.data());
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The tag must be set before the final call, which is where GCM verifies it. Until that succeeds
  // the decrypted bytes are unverified, so on failure only the error is returned.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, bytes) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, bytes + kNonce, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, bytes + kNonce + n) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
    return Error::Internal("open secret: sealed under another key or altered");
  }
  return plain;
}

}  // namespace norla::service::openapi
