#pragma once
// A private installation for one test: profile, data folders, secrets and a
// fresh provider registry; platform.db opened in a temporary folder.
#include <string>

#include "platform/db/platform_db.hpp"
#include "platform/providers/registry.hpp"
#include "runtime/profile.hpp"
#include "support/support.hpp"

namespace kav::test {

inline constexpr const char* TEST_JWT_SECRET = "unit-jwt-secret-0123456789abcdef";

class PlatformEnv {
 public:
  explicit PlatformEnv(const std::string& profile = "saas")
      : env_({{"DEPLOY_PROFILE", profile},
              {"KAV_INSTALL_ROOT", tmp_.path().string()},
              {"KAV_DB_DIR", (tmp_.path() / "db").string()},
              {"HOME", (tmp_.path() / "home").string()},
              {"KAV_CONTEXT", std::nullopt},
              {"PLATFORM_DB", std::nullopt},
              {"JWT_SECRET", TEST_JWT_SECRET},
              {"API_KEYS_SECRET", std::nullopt}}) {
    reset_profile_for_tests();
    providers::ProviderRegistry::instance().clear();
    db_ = platform::get_platform_connection();
  }
  ~PlatformEnv() {
    db_.reset();
    providers::ProviderRegistry::instance().clear();
    reset_profile_for_tests();
  }
  Db& db() { return *db_; }
  const TempDir& dir() const { return tmp_; }
  EnvGuard& env() { return env_; }
  int64_t add_user(const std::string& email, const std::string& role = "member", const std::string& hash = "") {
    exec_sql(*db_, "INSERT INTO users (email, hashed_password, role, created_at) VALUES (?, ?, ?, '2024-01-01T00:00:00Z')",
             {email, hash, role});
    return last_insert_id(*db_);
  }

 private:
  TempDir tmp_;
  EnvGuard env_;
  DbPtr db_;
};

}  // namespace kav::test
