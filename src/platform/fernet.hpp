#pragma once
// Fernet tokens (version 0x80): AES-128-CBC with PKCS#7 padding, authenticated
// with HMAC-SHA256, as URL-safe Base64. The 32-byte key is the signing half
// followed by the encryption half.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kav::platform {

// A fresh IV and the current time.
std::string fernet_encrypt(std::string_view key, std::string_view plaintext);
// Deterministic form: the given time stamp (seconds) and 16-byte IV.
std::string fernet_encrypt_at(std::string_view key, std::string_view plaintext, int64_t timestamp,
                              std::string_view iv);

// The plaintext, or nullopt for a token that is malformed, forged, made with
// another key, or (when ttl_seconds is given) expired or dated too far ahead.
std::optional<std::string> fernet_decrypt(std::string_view key, std::string_view token,
                                          std::optional<int64_t> ttl_seconds = std::nullopt,
                                          std::optional<int64_t> now_seconds = std::nullopt);

}  // namespace kav::platform
