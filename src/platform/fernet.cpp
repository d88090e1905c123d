/*
 * Builds and opens Fernet tokens on top of OpenSSL's AES. Before Base64 a token is the version
 * byte, an 8-byte big-endian time, the IV, the ciphertext and a MAC over all that precedes it.
 * Encryption signs last, and decryption checks the signature before it reads the time or decrypts.
 */
#include "platform/fernet.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "common/clock.hpp"
#include "common/crypto.hpp"

namespace kav::platform {
namespace {

constexpr unsigned char VERSION = 0x80;
constexpr size_t IV_SIZE = 16;
constexpr size_t MAC_SIZE = 32;
// Version, time and IV: 1 + 8 + 16 = 25 bytes.
constexpr size_t HEADER_SIZE = 1 + 8 + IV_SIZE;
constexpr int64_t MAX_CLOCK_SKEW = 60;

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL reads 16 bytes from both key and IV without seeing their lengths, so callers must pass
// views of that size.
std::optional<std::string> aes128_cbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view in) {
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1)
    return std::nullopt;
  // Padding adds 1 to 16 bytes, so one extra block is enough: 16 bytes in give 32 out.
  std::string out(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1)
    return std::nullopt;  // a padding error on decryption lands here
  // Cuts the buffer to the bytes really written; encrypting 5 bytes gives n1 = 0 and n2 = 16.
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

int64_t now_seconds_of_clock() {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

}  // namespace

std::string fernet_encrypt_at(std::string_view key, std::string_view plaintext, int64_t timestamp,
                              std::string_view iv) {
  if (key.size() != 32 || iv.size() != IV_SIZE) throw std::invalid_argument("fernet: bad key or IV size");
  std::string data(1, static_cast<char>(VERSION));
  // Highest byte first: a time of 258 ends in the bytes 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) data += static_cast<char>((static_cast<uint64_t>(timestamp) >> shift) & 0xFF);
  data += iv;
  auto cipher = aes128_cbc(true, key.substr(16), iv, plaintext);
  if (!cipher) throw std::runtime_error("fernet: encryption failed");
  data += *cipher;
  // The MAC must be computed while data holds everything except the MAC itself.
  data += hmac_sha256(key.substr(0, 16), data);
  return base64_encode(data, /*url_safe=*/true, /*pad=*/true);
}

std::string fernet_encrypt(std::string_view key, std::string_view plaintext) {
  // A new IV each time makes equal plaintexts give different tokens.
  return fernet_encrypt_at(key, plaintext, now_seconds_of_clock(), random_bytes(IV_SIZE));
}

std::optional<std::string> fernet_decrypt(std::string_view key, std::string_view token,
                                          std::optional<int64_t> ttl_seconds, std::optional<int64_t> now_seconds) {
  if (key.size() != 32) return std::nullopt;
  std::string data;
  if (token.empty() || !base64_decode(token, data)) return std::nullopt;
  // The least possible is 25 + 16 + 32 = 73 bytes, since even an empty plaintext is padded to a
  // full block.
  if (data.size() < HEADER_SIZE + 16 + MAC_SIZE || static_cast<unsigned char>(data[0]) != VERSION) return std::nullopt;
  const size_t body = data.size() - MAC_SIZE;
  if ((body - HEADER_SIZE) % 16 != 0) return std::nullopt;
  if (!constant_time_equals(hmac_sha256(key.substr(0, 16), std::string_view(data).substr(0, body)),
                            std::string_view(data).substr(body)))
    return std::nullopt;
  // Without a lifetime the time stamp is not looked at, neither for age nor for lying ahead.
  if (ttl_seconds) {
    int64_t stamp = 0;
    for (size_t i = 1; i <= 8; ++i) stamp = (stamp << 8) | static_cast<unsigned char>(data[i]);
    const int64_t t = now_seconds.value_or(now_seconds_of_clock());
    // With stamp 1000 and a lifetime of 60, the token is accepted from time 940 to 1060 inclusive.
    if (stamp + *ttl_seconds < t || t + MAX_CLOCK_SKEW < stamp) return std::nullopt;
  }
  return aes128_cbc(false, key.substr(16), std::string_view(data).substr(9, IV_SIZE),
                    std::string_view(data).substr(HEADER_SIZE, body - HEADER_SIZE));
}

}  // namespace kav::platform
