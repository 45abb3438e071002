#pragma once

// Seals the secrets of API keys and webhooks before they are stored: AES-256-GCM under a key kept in a
// file of its own beside the token signing secret, so a copy of the database (backup, export) holds no
// usable secret.

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace norla::service::openapi {

class SecretBox {
 public:
  // The key of the file at `path`, created (mode 0600, 64 hexadecimal characters) when it does not exist
  // yet. Two programs starting at once agree on one key: the file is linked into place only when absent.
  static core::Result<std::shared_ptr<SecretBox>> LoadOrCreate(const std::string& path);
  // A box over 32 key bytes given as 64 hexadecimal characters (tests).
  static core::Result<std::shared_ptr<SecretBox>> FromHex(std::string_view hex);

  // "v1:" followed by base64 of nonce, ciphertext and tag.
  core::Result<std::string> Seal(std::string_view plain) const;
  // The plain secret of a sealed text. A text without the "v1:" mark was stored before secrets were
  // sealed (or imported) and is its own plain value.
  core::Result<std::string> Open(std::string_view stored) const;

 private:
  explicit SecretBox(std::string key) : key_(std::move(key)) {}
  std::string key_;  // 32 raw bytes
};

}  // namespace norla::service::openapi
