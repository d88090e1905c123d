// Fernet against the published vector, bcrypt hashes and the password-change window.
#include <gtest/gtest.h>

#include <chrono>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "platform/fernet.hpp"
#include "platform/passwords.hpp"

namespace kav::platform {
namespace {

// The Fernet specification's generate.json / verify.json vector.
constexpr const char* VECTOR_TOKEN =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr const char* VECTOR_SECRET = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr int64_t VECTOR_NOW = 499162800;  // 1985-10-26T01:20:00-07:00

std::string vector_key() {
  std::string key;
  EXPECT_TRUE(base64_decode(VECTOR_SECRET, key));
  return key;
}

std::string vector_iv() {
  std::string iv;
  for (char c = 0; c < 16; ++c) iv += c;
  return iv;
}

TEST(Fernet, PublishedVector) {
  EXPECT_EQ(fernet_encrypt_at(vector_key(), "hello", VECTOR_NOW, vector_iv()), VECTOR_TOKEN);
  EXPECT_EQ(fernet_decrypt(vector_key(), VECTOR_TOKEN, 60, VECTOR_NOW + 1), "hello");
  EXPECT_EQ(fernet_decrypt(vector_key(), VECTOR_TOKEN), "hello");  // no time limit unless asked
}

TEST(Fernet, RefusesWhatItDidNotMake) {
  const std::string key = vector_key();
  std::string raw;
  ASSERT_TRUE(base64_decode(VECTOR_TOKEN, raw));
  auto tampered = [&](size_t at) {
    std::string t = raw;
    t[at] ^= 0x01;
    return base64_encode(t, true, true);
  };
  std::string other_key = key;
  other_key[0] ^= 0x01;
  struct Case {
    const char* name;
    std::string key;
    std::string token;
    std::optional<int64_t> ttl;
    int64_t now;
  };
  const Case cases[] = {
      {"flipped ciphertext byte", key, tampered(30), std::nullopt, VECTOR_NOW},
      {"flipped MAC byte", key, tampered(raw.size() - 1), std::nullopt, VECTOR_NOW},
      {"other version byte", key, tampered(0), std::nullopt, VECTOR_NOW},
      {"other signing key", other_key, VECTOR_TOKEN, std::nullopt, VECTOR_NOW},
      {"truncated", key, std::string(VECTOR_TOKEN).substr(0, 60), std::nullopt, VECTOR_NOW},
      {"not base64", key, "%%%%" + std::string(VECTOR_TOKEN).substr(4), std::nullopt, VECTOR_NOW},
      {"empty", key, "", std::nullopt, VECTOR_NOW},
      {"expired", key, VECTOR_TOKEN, 60, VECTOR_NOW + 61},
      {"dated too far ahead", key, VECTOR_TOKEN, 60, VECTOR_NOW - 61},
  };
  for (const auto& c : cases) EXPECT_FALSE(fernet_decrypt(c.key, c.token, c.ttl, c.now)) << c.name;
}

TEST(Fernet, FreshTokensDifferAndRoundTrip) {
  const std::string key = sha256("some secret");
  const std::string a = fernet_encrypt(key, "ghp_0123456789abcdef");
  EXPECT_NE(a, fernet_encrypt(key, "ghp_0123456789abcdef"));  // fresh IV each time
  EXPECT_EQ(fernet_decrypt(key, a), "ghp_0123456789abcdef");
  EXPECT_EQ(fernet_decrypt(key, fernet_encrypt(key, "")), "");
}

// Cost 4 keeps the suite quick; the scheme is the same.
TEST(Passwords, HashAndVerify) {
  const std::string h = hash_password("correct horse", 4);
  EXPECT_TRUE(h.starts_with("$2b$04$"));
  EXPECT_EQ(h.size(), 60u);
  EXPECT_TRUE(verify_password("correct horse", h));
  EXPECT_FALSE(verify_password("correct horsE", h));
  EXPECT_NE(h, hash_password("correct horse", 4));  // fresh salt
  EXPECT_TRUE(hash_password("x", BCRYPT_COST).starts_with("$2b$12$"));
}

TEST(Passwords, OnlyBcryptHashesEverMatch) {
  const std::string h = hash_password("pw", 4);
  // crypt() itself would happily check these other schemes.
  const std::string others[] = {
      "",
      "$6$saltsalt$" + std::string(86, 'a'),
      "$1$saltsalt$abcdefghijklmnopqrstuv",
      "ab01FAX.bQRSU",  // traditional DES
      "$2x$04$" + h.substr(7),
      h.substr(0, 59),
  };
  for (const auto& other : others) EXPECT_FALSE(verify_password("pw", other)) << other;
  for (const char* variant : {"$2a$", "$2y$"}) EXPECT_TRUE(verify_password("pw", variant + h.substr(4))) << variant;
  EXPECT_FALSE(verify_password(std::string("pw\0x", 4), h));
  EXPECT_THROW(hash_password(std::string("a\0b", 3), 4), std::invalid_argument);
}

class WindowTest : public ::testing::Test {
 protected:
  SysTime t = std::chrono::system_clock::now();
  void SetUp() override {
    set_clock_for_tests([this] { return t; });
  }
  void TearDown() override { set_clock_for_tests(nullptr); }
};

TEST_F(WindowTest, FiveAttemptsPerFifteenMinutes) {
  AttemptWindow w;
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(w.try_attempt(7)) << i;
    t += std::chrono::seconds(10);
  }
  // The oldest attempt leaves the window 900 s after it was made: 850 s from now.
  EXPECT_EQ(w.try_attempt(7), 851);
  EXPECT_FALSE(w.try_attempt(8));  // per user
  t += std::chrono::seconds(850);
  EXPECT_FALSE(w.try_attempt(7));  // the first attempt has left the window
  EXPECT_TRUE(w.try_attempt(7));
  w.clear(7);
  EXPECT_FALSE(w.try_attempt(7));
}

}  // namespace
}  // namespace kav::platform
