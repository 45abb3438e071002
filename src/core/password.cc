#include "core/password.h"

#include <crypt.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <memory>

#include "core/bounds.h"
#include "core/text.h"

namespace norla::core {

namespace {

// crypt_r's work area is ~32 KiB: keep it off the stack of request threads.
std::string Crypt(const std::string& phrase, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  // libxcrypt signals failure with nullptr or a "*" token that can never be a valid hash.
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

bool IsBcryptPrefix(std::string_view hash) {
  return hash.size() > 4 && hash[0] == '$' && hash[1] == '2' && hash[3] == '$' &&
         (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y');
}

}  // namespace

Result<std::string> HashPassword(std::string_view plain, int cost) {
  NORLA_TRY(CheckPassword(plain, "password"));
  if (cost < 4 || cost > 31) return Error::Internal(fmt::format("bcrypt: cost {} is outside 4..31", cost));

  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) return Error::Internal("bcrypt: random source failed");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(salt),
                       sizeof salt, setting, sizeof setting) == nullptr)
    return Error::Internal("bcrypt: cannot make a salt");
  std::string hash = Crypt(std::string(plain), setting);
  if (hash.empty()) return Error::Internal("bcrypt: hashing failed");
  return hash;
}

bool VerifyPassword(std::string_view plain, std::string_view hash) {
  if (!IsBcryptPrefix(hash) || hash.find('\0') != std::string_view::npos) return false;
  if (plain.find('\0') != std::string_view::npos) return false;
  // bcrypt only ever reads the first 72 bytes; cutting here keeps long inputs within crypt_r's limit
  // while matching what every bcrypt implementation computes.
  if (plain.size() > kMaxPasswordBytes) plain = plain.substr(0, kMaxPasswordBytes);
  std::string computed = Crypt(std::string(plain), std::string(hash));
  if (computed.empty()) return false;
  return ConstantTimeEquals(computed, hash);
}

}  // namespace norla::core
