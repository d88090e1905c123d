#pragma once
// Hashes, MACs, random tokens and constant-time comparison (OpenSSL).
#include <cstdint>
#include <string>
#include <string_view>

namespace kav {

std::string sha256_hex(std::string_view data);
std::string sha256(std::string_view data);  // raw 32 bytes
std::string md5_hex(std::string_view data);
// SHA-256 over data given in pieces (files read a block at a time).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view data);
  std::string hex_digest();  // ends the stream
 private:
  void* ctx_;
};
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string random_bytes(size_t n);                                     // from the OS CSPRNG
std::string random_hex(size_t n_bytes);
std::string hex_encode(std::string_view bytes);
std::string random_uuid();  // version 4, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"

std::string base64_encode(std::string_view bytes, bool url_safe = false, bool pad = true);
// Accepts both alphabets, with or without padding; nullopt-like empty + false on bad input.
bool base64_decode(std::string_view text, std::string& out);

// Equal length and content, in time independent of where they differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace kav
